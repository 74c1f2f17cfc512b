# SPDX-License-Identifier: MIT
# Cross-builds for Linux on another machine with Debian's cross compilers
# (g++-TRIPLE), the target named by its GNU triple in IMGSTRIP_TARGET:
#
#   i686-linux-gnu        i386 (32-bit PC)        runs natively on amd64
#   aarch64-linux-gnu     arm64                   under qemu-aarch64-static
#   arm-linux-gnueabihf   armhf (32-bit ARM)      under qemu-arm-static
#
# IMGSTRIP_DEB_ARCH is the Debian architecture of the target, for the
# package; CMAKE_CROSSCOMPILING_EMULATOR the qemu-user program that runs its
# programs here, when one is needed and installed.
set(IMGSTRIP_TARGET "" CACHE STRING "GNU triple of the target: i686-linux-gnu, aarch64-linux-gnu or arm-linux-gnueabihf")
# Handed on to the compiler checks, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IMGSTRIP_TARGET)

# triple, processor, Debian architecture, qemu-user program (- for none)
set(targets
  i686-linux-gnu i686 i386 -
  aarch64-linux-gnu aarch64 arm64 qemu-aarch64-static
  arm-linux-gnueabihf arm armhf qemu-arm-static)
list(FIND targets "${IMGSTRIP_TARGET}" index)
if(IMGSTRIP_TARGET STREQUAL "" OR index LESS 0)
  message(FATAL_ERROR "IMGSTRIP_TARGET is '${IMGSTRIP_TARGET}', not i686-linux-gnu, aarch64-linux-gnu or arm-linux-gnueabihf")
endif()
math(EXPR index "${index} + 1")
list(SUBLIST targets ${index} 3 target)
list(GET target 0 CMAKE_SYSTEM_PROCESSOR)
list(GET target 1 IMGSTRIP_DEB_ARCH)
list(GET target 2 emulator)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${IMGSTRIP_TARGET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${IMGSTRIP_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT emulator STREQUAL "-")
  find_program(IMGSTRIP_EMULATOR ${emulator})
  if(IMGSTRIP_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${IMGSTRIP_EMULATOR})
  endif()
endif()
