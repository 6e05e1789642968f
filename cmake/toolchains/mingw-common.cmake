# Shared part of the mingw-w64 toolchains; the per-architecture files set MARO_MINGW_TRIPLE and
# MARO_WINDEPS_ARCH, then include this one.
#
# The programs are linked statically (libgcc, libstdc++, winpthread): they need no DLL beyond
# Windows' own and the ones we ship. The libraries Debian does not build for mingw come from the
# prefix scripts/windeps fills, outside the clone: MARO_WINDEPS_DIR (environment or cache
# variable, default /var/cache/maro-windeps) holds one prefix per architecture.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

# The posix-thread variants: std::thread and friends on winpthread.
set(CMAKE_C_COMPILER ${MARO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MARO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MARO_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR NAMES ${MARO_MINGW_TRIPLE}-gcc-ar-posix ${MARO_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB NAMES ${MARO_MINGW_TRIPLE}-gcc-ranlib-posix ${MARO_MINGW_TRIPLE}-ranlib)

if(NOT DEFINED MARO_WINDEPS_DIR)
  if(DEFINED ENV{MARO_WINDEPS_DIR} AND NOT "$ENV{MARO_WINDEPS_DIR}" STREQUAL "")
    set(MARO_WINDEPS_DIR "$ENV{MARO_WINDEPS_DIR}")
  else()
    set(MARO_WINDEPS_DIR /var/cache/maro-windeps)
  endif()
endif()
set(MARO_WINDEPS_DIR "${MARO_WINDEPS_DIR}" CACHE PATH "Root of the mingw dependency prefixes (scripts/windeps)")
set(MARO_WINDEPS_PREFIX "${MARO_WINDEPS_DIR}/${MARO_WINDEPS_ARCH}")
if(NOT EXISTS "${MARO_WINDEPS_PREFIX}/include/openssl/ssl.h")
  message(FATAL_ERROR "No mingw dependencies in ${MARO_WINDEPS_PREFIX}: run scripts/windeps ${MARO_WINDEPS_ARCH}")
endif()

# Look for libraries and headers only in the dependency prefix and the compiler's own sysroot,
# never in the build machine's /usr (whose glibc headers and ELF libraries would be taken
# otherwise); programs are still found on the build machine.
set(CMAKE_FIND_ROOT_PATH "${MARO_WINDEPS_PREFIX}" /usr/${MARO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Only static archives exist in the prefix; say so to the finders that can choose.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)
# pkg-config on the build machine would report the Linux packages: keep it out.
set(PKG_CONFIG_EXECUTABLE "" CACHE FILEPATH "pkg-config is not used for the Windows build")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Wine runs the x86_64 test programs on this machine (try_run, tests).
find_program(MARO_WINE NAMES wine64 wine)
if(MARO_WINE AND MARO_WINDEPS_ARCH STREQUAL "x86_64")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MARO_WINE})
endif()
