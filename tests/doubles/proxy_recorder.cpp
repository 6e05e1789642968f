// Recording filter library for tests. Each export appends one line to the file named by
// MARO_FILTER_RECORD when the library was loaded: the export's name and its arguments, separated by
// tabs; texts are written with \t, \n and \\ escaped so one call stays one line. Answers come from
// the environment:
//   MARO_FILTER_FIREWALL_RESULT  value WriteFireWall leaves (default 0)
//   MARO_FILTER_REAL_IP / MARO_FILTER_REAL_PORT  what QueryRealIP writes (default: nothing)
//   MARO_FILTER_PATCH            text GetPatch writes (default "[]")

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/filter_abi.h"

namespace {

std::mutex record_mutex;

std::string Escape(const char* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += *p;
    }
  }
  return out;
}

// Fixed when the library is loaded, so a call that arrives late from an earlier user of another
// copy of the library never lands in this copy's record.
// A plain buffer: it is filled by the load-time constructor, before or after the C++ static
// initialisers of this file, and must not be reset by them.
char record_path[4096];

__attribute__((constructor)) void ReadRecordPath() {
  const char* path = std::getenv("MARO_FILTER_RECORD");
  if (path != nullptr) std::snprintf(record_path, sizeof record_path, "%s", path);
}

void Record(const std::string& line) {
  if (record_path[0] == '\0') return;
  const std::lock_guard lock(record_mutex);
  if (FILE* f = std::fopen(record_path, "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void Init(const char* app_list_json, std::int32_t view_port,
                                                 const char* controller_ip,
                                                 std::int32_t controller_port,
                                                 const char* local_token) {
  Record("Init\t" + Escape(app_list_json) + "\t" + std::to_string(view_port) + "\t" +
         Escape(controller_ip) + "\t" + std::to_string(controller_port) + "\t" +
         Escape(local_token));
}

__attribute__((visibility("default"))) void Ban(std::int32_t id) {
  Record("Ban\t" + std::to_string(id));
}
__attribute__((visibility("default"))) void StopBan() {
  Record("StopBan");
}
__attribute__((visibility("default"))) void Global(std::int32_t id) {
  Record("Global\t" + std::to_string(id));
}
__attribute__((visibility("default"))) void StopGlobal() {
  Record("StopGlobal");
}
__attribute__((visibility("default"))) void Dns(std::int32_t id) {
  Record("Dns\t" + std::to_string(id));
}
__attribute__((visibility("default"))) void StopDns() {
  Record("StopDns");
}

__attribute__((visibility("default"))) void QueryRealIP(const char* src_ip, std::int32_t src_port,
                                                        char* ip_buffer, std::int32_t* port) {
  Record("QueryRealIP\t" + Escape(src_ip) + "\t" + std::to_string(src_port));
  const std::string ip = EnvOr("MARO_FILTER_REAL_IP", "");
  // Deliberately no terminating zero when the text fills the buffer: the engine must stop at 64.
  std::memcpy(ip_buffer, ip.data(),
              std::min<std::size_t>(ip.size(), maro::filter::kRealIpBufferSize));
  *port = static_cast<std::int32_t>(std::atoi(EnvOr("MARO_FILTER_REAL_PORT", "0").c_str()));
}

__attribute__((visibility("default"))) void WriteFireWall(std::int32_t* result) {
  Record(std::string("WriteFireWall\t") + std::to_string(*result));
  *result = static_cast<std::int32_t>(std::atoi(EnvOr("MARO_FILTER_FIREWALL_RESULT", "0").c_str()));
}

__attribute__((visibility("default"))) void ProtectFireWall() {
  Record("ProtectFireWall");
}

__attribute__((visibility("default"))) void GetPatch(char* buffer) {
  Record("GetPatch");
  const std::string patch = EnvOr("MARO_FILTER_PATCH", "[]");
  std::memcpy(buffer, patch.data(),
              std::min<std::size_t>(patch.size(), maro::filter::kPatchBufferSize));
}

}  // extern "C"
