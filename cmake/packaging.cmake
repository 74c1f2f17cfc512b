# SPDX-License-Identifier: MIT
# What the packages carry beside the program (the licence, the manual page,
# the Debian package's documents, the Windows zip's documents and version
# resource) and CPack's settings for both packages. Included by the top
# CMakeLists.txt after the imgstrip target.

# The copyright line is read from LICENSE, the one place it is written.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE IMGSTRIP_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT IMGSTRIP_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no Copyright line")
endif()
# The version: cmake/version.cmake (IMGSTRIP_VERSION), its one source. A
# value of that name in the cache, given by hand or left by an older
# configure, is dropped, saying so.
if(DEFINED CACHE{IMGSTRIP_VERSION})
  message(WARNING "IMGSTRIP_VERSION=${IMGSTRIP_VERSION} is ignored: the version is the commit's (scripts/version.sh) "
    "or the source tarball's (VERSION)")
  unset(IMGSTRIP_VERSION CACHE)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
set(IMGSTRIP_MAINTAINER "imgstrip maintainers <maintainers@users.noreply.c-seed-40c7889d.example>"
  CACHE STRING "Maintainer of the Debian package, as: Name <address>")

# Text files for the Windows zip: lines ended by CR LF, as Windows' own
# tools expect.
function(imgstrip_crlf source target)
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${target} "${text}")
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# The manual page, docs/imgstrip.1 with this build's version in its footer:
# the page's .TH line names the program as "imgstrip", which becomes
# "imgstrip VERSION" (the page in the source reads as it is, with no
# placeholder).
file(READ ${PROJECT_SOURCE_DIR}/docs/imgstrip.1 page)
if(NOT page MATCHES "\n\\.TH [^\n]*\"imgstrip\"")
  message(FATAL_ERROR "docs/imgstrip.1: the .TH line does not name the program as \"imgstrip\"")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*)\"imgstrip\"" "\\1\"imgstrip ${IMGSTRIP_VERSION}\"" page "${page}")
file(WRITE ${PROJECT_BINARY_DIR}/imgstrip.1 "${page}")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/imgstrip.1)

if(WIN32)
  # The zip: the program, a README written for it, the manual page as plain
  # text and the licence, all readable offline with nothing but Notepad.
  # The manual is the Windows user's rendering of the manual page
  # (-rwindows=1 leaves out what only Linux has). Only the zip needs groff:
  # without it the build and its tests go on, and installing (what CPack
  # does to make the zip) stops with the reason.
  find_program(IMGSTRIP_GROFF groff)
  if(IMGSTRIP_GROFF)
    # Lines of 78 characters, wider only when the footer's left part, the
    # version, is too long to leave room for the middle one (the page has
    # none now; up to 16 characters were a date's).
    string(LENGTH "imgstrip ${IMGSTRIP_VERSION}" length)
    math(EXPR width "2 * ${length} + 20")
    if(width LESS 78)
      set(width 78)
    endif()
    execute_process(COMMAND ${IMGSTRIP_GROFF} -man -Tascii -P-cbou -rLL=${width}n -rwindows=1 ${PROJECT_BINARY_DIR}/imgstrip.1
      OUTPUT_FILE ${PROJECT_BINARY_DIR}/imgstrip.man.txt RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "groff could not render docs/imgstrip.1")
    endif()
    imgstrip_crlf(${PROJECT_BINARY_DIR}/imgstrip.man.txt ${PROJECT_BINARY_DIR}/zip/imgstrip.txt)
  else()
    message(STATUS "groff not found: the zip cannot be made (Debian: apt-get install groff-base); the program builds")
    install(CODE "message(FATAL_ERROR \"groff is missing (Debian: groff-base): the zip carries the manual page as text\")")
  endif()
  # The README's heading is underlined to its length, whatever the version's.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in README.lf.txt @ONLY)
  file(READ ${PROJECT_BINARY_DIR}/README.lf.txt readme)
  string(REGEX MATCH "^[^\n]*" heading "${readme}")
  string(LENGTH "${heading}" length)
  string(REPEAT "=" ${length} rule)
  string(REGEX REPLACE "^([^\n]*\n)=+\n" "\\1${rule}\n" readme "${readme}")
  file(WRITE ${PROJECT_BINARY_DIR}/README.lf.txt "${readme}")
  imgstrip_crlf(${PROJECT_BINARY_DIR}/README.lf.txt ${PROJECT_BINARY_DIR}/zip/README.txt)
  imgstrip_crlf(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/zip/LICENSE.txt)
  # The folder recipe, beside the program.
  imgstrip_crlf(${PROJECT_SOURCE_DIR}/examples/convert-all.bat ${PROJECT_BINARY_DIR}/zip/convert-all.bat)
  install(FILES ${PROJECT_BINARY_DIR}/zip/README.txt ${PROJECT_BINARY_DIR}/zip/imgstrip.txt
    ${PROJECT_BINARY_DIR}/zip/LICENSE.txt ${PROJECT_BINARY_DIR}/zip/convert-all.bat DESTINATION .)

  # The version resource, compiled by the cross toolchain's windres, which
  # takes none of the C++ options.
  enable_language(RC)
  set(CMAKE_RC_COMPILE_OBJECT "<CMAKE_RC_COMPILER> -O coff <DEFINES> <INCLUDES> <SOURCE> <OBJECT>")
  string(REPLACE "." "," IMGSTRIP_VERSION_COMMAS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  # The numbers stay the project's; the strings carry the whole version.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/imgstrip.rc.in imgstrip.rc @ONLY)
  target_sources(imgstrip PRIVATE ${PROJECT_BINARY_DIR}/imgstrip.rc)

  # CPack: a zip of the Windows build (scripts/release.sh makes the same
  # zip reproducibly).
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_VERSION ${IMGSTRIP_VERSION})
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${IMGSTRIP_VERSION}-win32)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

# gzip -9n: the most compression, and no name or time in the header, so the
# bytes depend on the text alone. Done at configure time; a change of the
# text configures again.
function(imgstrip_gzip source target)
  execute_process(COMMAND gzip -9n INPUT_FILE ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9n ${source} failed")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# The manual page, gzipped as Debian installs manual pages.
imgstrip_gzip(${PROJECT_BINARY_DIR}/imgstrip.1 ${PROJECT_BINARY_DIR}/imgstrip.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/imgstrip.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# /usr/share/doc/imgstrip: copyright in Debian's machine-readable format,
# with the licence text from LICENSE, and the changelog, whose newest entry
# must be this version.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" start)
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " IMGSTRIP_LICENCE_TEXT " ${licence}")
string(REGEX REPLACE "^Copyright \\(c\\) " "" IMGSTRIP_COPYRIGHT_HOLDERS "${IMGSTRIP_COPYRIGHT}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in debian/copyright @ONLY)

file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^imgstrip \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version ${PROJECT_VERSION}: ${newest}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog debian/changelog @ONLY)
# A build that is not the release says so in a newest entry of its own
# version, dated by the commit (SOURCE_DATE_EPOCH) when that is given, and
# always later than the entry before it, as Debian requires.
if(NOT IMGSTRIP_VERSION STREQUAL PROJECT_VERSION)
  file(READ ${PROJECT_BINARY_DIR}/debian/changelog entries)
  string(REGEX MATCH "\n -- [^\n]*  ([^\n]+)" trailer "${entries}")
  execute_process(COMMAND date -u -d "${CMAKE_MATCH_1}" +%s OUTPUT_VARIABLE previous
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(TIMESTAMP now %s UTC)
  if(now LESS_EQUAL previous)
    math(EXPR now "${previous} + 1")
  endif()
  execute_process(COMMAND date -u -R -d @${now} OUTPUT_VARIABLE date
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(what "Not a release: a build of the commit its version names.")
  if(IMGSTRIP_VERSION MATCHES "^${PROJECT_VERSION}~([A-Za-z0-9][^~+]*)$" AND NOT CMAKE_MATCH_1 MATCHES "^(git|unknown)")
    set(what "Pre-release ${CMAKE_MATCH_1} of ${PROJECT_VERSION}.")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/debian/changelog "imgstrip (${IMGSTRIP_VERSION}) unstable; urgency=medium

  * ${what}

 -- ${IMGSTRIP_MAINTAINER}  ${date}

${entries}")
endif()
imgstrip_gzip(${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The recipes, where Debian keeps a package's examples; the manual page
# names them there.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/picture-to-wbmp ${PROJECT_SOURCE_DIR}/examples/convert-all
  ${PROJECT_SOURCE_DIR}/examples/screen-to-png DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The static link is deliberate; the override says why. Only the Debian
# package carries it: `cmake --install` leaves it out (its component is not
# installed by default) and CPack installs it beside the rest below.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME imgstrip
  COMPONENT debian EXCLUDE_FROM_ALL)

# CPack: a Debian package of the Linux build, with everything installed by
# default and the Debian component.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${IMGSTRIP_VERSION})
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME imgstrip)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${IMGSTRIP_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_STRIP_FILES ON)
# The first line of the description is the project's DESCRIPTION.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "imgstrip turns a WBMP image (type 0, one bit per pixel) into a screen
image file: the width in one byte, then the rest of the image unchanged.
Images 8 to 120 pixels wide in steps of 8 convert, since WBMP stores only
widths below 128 in that one byte, while the width check, as its message
says, passes any byte that is a multiple of 8 up to 240. It answers with a
message line on standard output and a numbered exit status.")
# The machine's architecture, or the target's (cmake/linux-cross.cmake).
if(IMGSTRIP_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${IMGSTRIP_DEB_ARCH})
else()
  execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
# A static program needs no library; otherwise the C library it links.
if(NOT IMGSTRIP_STATIC)
  find_program(IMGSTRIP_SHLIBDEPS dpkg-shlibdeps)
  if(IMGSTRIP_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS libc6)
  endif()
endif()
include(CPack)
