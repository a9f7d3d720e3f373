# Cross build for the board: 32-bit little-endian MIPS (o32), Debian's
# mipsel-linux-gnu toolchain, libraries from the sysroot that
# scripts/mips_sysroot.sh unpacks, tests run under qemu-user.
#
#   scripts/mips_sysroot.sh build/mips
#   cmake -S . -B build/mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake
#
# QUORIN_MIPS_SYSROOT (cache or environment) points elsewhere than build/mips/sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT QUORIN_MIPS_SYSROOT)
  if(DEFINED ENV{QUORIN_MIPS_SYSROOT})
    set(QUORIN_MIPS_SYSROOT "$ENV{QUORIN_MIPS_SYSROOT}")
  else()
    get_filename_component(QUORIN_MIPS_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/mips/sysroot" ABSOLUTE)
  endif()
endif()
set(QUORIN_MIPS_SYSROOT "${QUORIN_MIPS_SYSROOT}" CACHE PATH "Sysroot of the MIPS build (scripts/mips_sysroot.sh)")
# try_compile projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORIN_MIPS_SYSROOT)

if(NOT EXISTS "${QUORIN_MIPS_SYSROOT}/lib/ld.so.1")
  message(FATAL_ERROR "No MIPS sysroot at ${QUORIN_MIPS_SYSROOT}: run scripts/mips_sysroot.sh first")
endif()
# The launcher below is split on spaces by the tests.
if(QUORIN_MIPS_SYSROOT MATCHES " ")
  message(FATAL_ERROR "The MIPS sysroot path must not contain spaces: ${QUORIN_MIPS_SYSROOT}")
endif()

# Headers and libraries come from the sysroot only, never from the host's
# /usr/include or /usr/lib; the toolchain's own libc and libstdc++ are found by
# the compiler relative to itself.
set(CMAKE_SYSROOT "${QUORIN_MIPS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${QUORIN_MIPS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs every target executable under the emulator, and the system tests
# start the daemons behind the same command line.
find_program(QUORIN_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORIN_QEMU_MIPSEL};-L;${QUORIN_MIPS_SYSROOT}")
set(QUORIN_LAUNCHER "${QUORIN_QEMU_MIPSEL} -L ${QUORIN_MIPS_SYSROOT}" CACHE STRING
  "Command prefix that runs target binaries (emulator), space separated")
