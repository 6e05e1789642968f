# 64-bit Windows, mingw-w64 with posix threads: the same code as the deliverable, built so that
# the tests run under wine64 (this kind of machine cannot execute 32-bit code). See
# mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MARO_MINGW_TRIPLE x86_64-w64-mingw32)
set(MARO_WINDEPS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
