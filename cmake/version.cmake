# SPDX-License-Identifier: MIT
# IMGSTRIP_VERSION: the version this build carries in every package name,
# package field, document and version resource. Included by
# cmake/packaging.cmake.
#
#   a source tarball       its VERSION file, written by scripts/release.sh
#   a git checkout         scripts/version.sh of the commit checked out: the
#                          rule scripts/release.sh follows
#   anything else          PROJECT_VERSION~unknown, which dpkg never takes
#                          for the release
#
# A checkout configures again when HEAD moves or a tag is made, so that a
# build tree never packs one commit under another's version.

set(version_file ${PROJECT_SOURCE_DIR}/VERSION)
if(EXISTS ${version_file})
  file(STRINGS ${version_file} IMGSTRIP_VERSION LIMIT_COUNT 1)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${version_file})
  set(origin "${version_file}")
else()
  find_package(Git QUIET)
  set(top)
  if(GIT_EXECUTABLE)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel --absolute-git-dir --git-common-dir
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE places RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed)
      string(REPLACE "\n" ";" places "${places}")
      list(GET places 0 top)
      file(REAL_PATH ${top} top)
      file(REAL_PATH ${PROJECT_SOURCE_DIR} source)
      # A tree unpacked inside another repository is not that repository's commit.
      if(NOT top STREQUAL source)
        set(top)
      endif()
    endif()
  endif()
  if(top)
    execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/version.sh
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE IMGSTRIP_VERSION ERROR_VARIABLE problem
      RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(failed)
      message(FATAL_ERROR "scripts/version.sh: ${problem}")
    endif()
    set(origin "the commit checked out")
    # HEAD and the reflog move with every commit and checkout, the tags'
    # directory and packed-refs with every tag.
    list(GET places 1 git_dir)
    list(GET places 2 common_dir)
    file(REAL_PATH ${common_dir} common_dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    foreach(file ${git_dir}/HEAD ${git_dir}/logs/HEAD ${common_dir}/refs/tags ${common_dir}/packed-refs)
      if(EXISTS ${file})
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      endif()
    endforeach()
  else()
    set(IMGSTRIP_VERSION ${PROJECT_VERSION}~unknown)
    set(origin "neither a VERSION file nor a git checkout: not known to be the release")
  endif()
endif()

# The version must be the project's, or the project's followed by ~ or + and more.
string(LENGTH "${PROJECT_VERSION}" length)
string(SUBSTRING "${IMGSTRIP_VERSION}" 0 ${length} start)
string(SUBSTRING "${IMGSTRIP_VERSION}" ${length} -1 suffix)
if(NOT start STREQUAL PROJECT_VERSION OR NOT suffix MATCHES "^([+~][A-Za-z0-9.+~]+)?$")
  message(FATAL_ERROR "version ${IMGSTRIP_VERSION} (${origin}) is not ${PROJECT_VERSION}, "
    "${PROJECT_VERSION}+SUFFIX or ${PROJECT_VERSION}~SUFFIX: is a change of the project's version not committed yet?")
endif()
message(STATUS "imgstrip version ${IMGSTRIP_VERSION} (${origin})")
