# 32-bit Windows (the deliverable), mingw-w64 with posix threads. See mingw-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(MARO_MINGW_TRIPLE i686-w64-mingw32)
set(MARO_WINDEPS_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
