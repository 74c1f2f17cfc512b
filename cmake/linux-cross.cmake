# SPDX-License-Identifier: MIT
# Cross-builds for Linux on another machine with Debian's cross compilers
# (g++-TRIPLET), the machine named by its Debian architecture in
# IMGSTRIP_ARCH, one of those in cmake/linux-targets, which gives its GNU
# triplet and its runner. The presets linux-ARCH set it.
#
# IMGSTRIP_DEB_ARCH is the Debian architecture of the target, for the
# package; CMAKE_CROSSCOMPILING_EMULATOR the qemu-user program that runs its
# programs here, when one is needed and installed.
set(IMGSTRIP_ARCH "" CACHE STRING "Debian architecture of the target, one of cmake/linux-targets")
# Handed on to the compiler checks, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IMGSTRIP_ARCH)

# The target's line of the list, its columns found by the list's header.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/linux-targets lines REGEX "^[^#]*[^# \t]")
set(header)
set(known)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  if(NOT header)
    set(header ${fields})
    list(FIND header arch arch_column)
    continue()
  endif()
  list(GET fields ${arch_column} arch)
  list(APPEND known ${arch})
  if(arch STREQUAL IMGSTRIP_ARCH)
    foreach(name IN LISTS header)
      list(FIND header ${name} index)
      list(GET fields ${index} target_${name})
    endforeach()
  endif()
endforeach()
if(NOT DEFINED target_triplet)
  list(JOIN known ", " known)
  message(FATAL_ERROR "IMGSTRIP_ARCH is '${IMGSTRIP_ARCH}', not one of cmake/linux-targets: ${known}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${target_triplet})
set(CMAKE_CXX_COMPILER ${target_triplet}-g++)
set(IMGSTRIP_DEB_ARCH ${IMGSTRIP_ARCH})

set(CMAKE_FIND_ROOT_PATH /usr/${target_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT target_runner STREQUAL "-")
  find_program(IMGSTRIP_EMULATOR ${target_runner})
  if(IMGSTRIP_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${IMGSTRIP_EMULATOR})
  endif()
endif()
