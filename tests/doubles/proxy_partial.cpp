// A broken filter library: the mode exports exist, Init and the rest do not.
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT void Ban(std::int32_t) {}
EXPORT void StopBan() {}
EXPORT void Global(std::int32_t) {}
EXPORT void StopGlobal() {}
EXPORT void Dns(std::int32_t) {}
EXPORT void StopDns() {}
