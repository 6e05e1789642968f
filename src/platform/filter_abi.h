// The eleven exports of the companion filter library (proxy.dll), as the engine calls them.
// Every argument is one 32-bit word on the deliverable's platform; texts are zero-terminated
// UTF-8; no return value is read.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define MARO_FILTER_CALL __stdcall
#else
#define MARO_FILTER_CALL
#endif

extern "C" {
using FilterInitFn = void(MARO_FILTER_CALL*)(const char* app_list_json, std::int32_t view_port,
                                             const char* controller_ip,
                                             std::int32_t controller_port, const char* local_token);
using FilterModeFn = void(MARO_FILTER_CALL*)(std::int32_t proxy_id);  // Ban, Global, Dns
using FilterStopFn = void(MARO_FILTER_CALL*)();  // StopBan, StopGlobal, StopDns
using FilterQueryRealIPFn = void(MARO_FILTER_CALL*)(const char* src_ip, std::int32_t src_port,
                                                    char* ip_buffer_64, std::int32_t* port);
using FilterWriteFireWallFn = void(MARO_FILTER_CALL*)(std::int32_t* result);
using FilterProtectFireWallFn = void(MARO_FILTER_CALL*)();
using FilterGetPatchFn = void(MARO_FILTER_CALL*)(char* buffer_1mib);
}

namespace maro::filter {
inline constexpr int kRealIpBufferSize = 64;
inline constexpr int kPatchBufferSize = 1048576;
}  // namespace maro::filter
