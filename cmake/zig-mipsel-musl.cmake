# Cross build as the board's firmware builds: 32-bit little-endian MIPS32r2,
# soft-float, musl and libc++ (zig 0.11.0), every program linked statically
# against libraries built from Debian's sources by scripts/musl_libs.sh, so
# that qemu-mipsel runs them with no sysroot.
#
#   scripts/musl_libs.sh build/musl
#   cmake -S . -B build/musl -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/zig-mipsel-musl.cmake
#
# QUORIN_MUSL_DEPS (cache or environment) points elsewhere than build/musl/deps.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

if(NOT QUORIN_MUSL_DEPS)
  if(DEFINED ENV{QUORIN_MUSL_DEPS})
    set(QUORIN_MUSL_DEPS "$ENV{QUORIN_MUSL_DEPS}")
  else()
    get_filename_component(QUORIN_MUSL_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/musl/deps" ABSOLUTE)
  endif()
endif()
set(QUORIN_MUSL_DEPS "${QUORIN_MUSL_DEPS}" CACHE PATH "Libraries and compiler wrappers of the musl build (scripts/musl_libs.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORIN_MUSL_DEPS)
if(NOT EXISTS "${QUORIN_MUSL_DEPS}/bin/c++" OR NOT EXISTS "${QUORIN_MUSL_DEPS}/lib/libsqlite3.a")
  message(FATAL_ERROR "No musl libraries at ${QUORIN_MUSL_DEPS}: run scripts/musl_libs.sh first")
endif()

# The wrappers carry the target (mipsel-linux-musl, mips32r2+soft_float) and
# zig's cache directories.
set(CMAKE_C_COMPILER "${QUORIN_MUSL_DEPS}/bin/cc")
set(CMAKE_CXX_COMPILER "${QUORIN_MUSL_DEPS}/bin/c++")
# Named once more for CMake, whose compiler identification then only
# compiles: zig builds a separate copy of its musl and libc++ for a program
# compiled and linked in one step, which no program of the tree is.
set(CMAKE_C_COMPILER_TARGET mipsel-linux-musl)
set(CMAKE_CXX_COMPILER_TARGET mipsel-linux-musl)
set(CMAKE_AR "${QUORIN_MUSL_DEPS}/bin/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${QUORIN_MUSL_DEPS}/bin/ranlib" CACHE FILEPATH "")

# Only the built libraries, never the host's headers or libraries.
set(CMAKE_FIND_ROOT_PATH "${QUORIN_MUSL_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} "${QUORIN_MUSL_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# libmosquitto is built without OpenSSL (scripts/musl_libs.sh).
set(QUORIN_MQTT_TLS OFF CACHE BOOL "The MQTT library can connect over TLS" FORCE)

# Static programs: no loader, no preloading, nothing from a sysroot at run time.
set(QUORIN_STATIC ON CACHE BOOL "Link every program statically" FORCE)
# zig marks a program's stack as 16 MiB (PT_GNU_STACK), which musl takes as
# its default for threads (up to 8 MiB); the SDK's GNU linker leaves the size
# out, and the board's threads get musl's own 128 KiB. The same here, or a
# thread that needs more would pass.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,stack-size=131072")

find_program(QUORIN_QEMU_MIPSEL qemu-mipsel REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORIN_QEMU_MIPSEL}")
set(QUORIN_LAUNCHER "${QUORIN_QEMU_MIPSEL}" CACHE STRING
  "Command prefix that runs target binaries (emulator), space separated")
