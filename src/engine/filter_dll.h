// The companion filter library, proxy.dll: loaded from the engine's own directory at start-up,
// its eleven exports bound once and called from many tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/result.h"
#include "platform/dynlib.h"
#include "platform/filter_abi.h"

namespace maro::engine {

struct EngineState;

inline constexpr const char* kFilterLibraryName = "proxy.dll";

class FilterDll {
 public:
  // Loads the library at path and binds the exports in the order Ban, StopBan, Global,
  // StopGlobal, Dns, StopDns, Init, QueryRealIP, WriteFireWall, ProtectFireWall, GetPatch.
  // The error is the loader's text for the library or the first missing export.
  static Result<std::shared_ptr<FilterDll>> Load(const std::string& path);

  void Init(const std::string& app_list_json, std::int32_t view_port,
            const std::string& controller_ip, std::int32_t controller_port,
            const std::string& local_token) const;
  void Ban(std::int32_t proxy_id) const { ban_(proxy_id); }
  void StopBan() const { stop_ban_(); }
  void Global(std::int32_t proxy_id) const { global_(proxy_id); }
  void StopGlobal() const { stop_global_(); }
  void Dns(std::int32_t proxy_id) const { dns_(proxy_id); }
  void StopDns() const { stop_dns_(); }
  // True when the library reports the rules installed (it leaves 0).
  bool WriteFireWall() const;
  void ProtectFireWall() const { protect_fire_wall_(); }
  // The destination a diverted connection had before diversion: (address text, port).
  std::pair<std::string, std::int32_t> QueryRealIP(const std::string& src_ip,
                                                   std::int32_t src_port) const;
  // The JSON array of installed updates the library writes.
  std::string GetPatch() const;

 private:
  FilterDll() = default;

  std::unique_ptr<platform::DynamicLibrary> library_;
  FilterModeFn ban_ = nullptr;
  FilterStopFn stop_ban_ = nullptr;
  FilterModeFn global_ = nullptr;
  FilterStopFn stop_global_ = nullptr;
  FilterModeFn dns_ = nullptr;
  FilterStopFn stop_dns_ = nullptr;
  FilterInitFn init_ = nullptr;
  FilterQueryRealIPFn query_real_ip_ = nullptr;
  FilterWriteFireWallFn write_fire_wall_ = nullptr;
  FilterProtectFireWallFn protect_fire_wall_ = nullptr;
  FilterGetPatchFn get_patch_ = nullptr;
};

// Start-up: loads proxy.dll from the program directory into state.filter, installs the firewall
// rules, sets IsFireWallOn and starts the task that keeps the rules in place.
Status LoadDll(EngineState& state, const std::string& program_directory);

// Sends the application list of the last login to the library (null before the first login).
// An encoding failure is logged and Init is not called.
void InitFunc(EngineState& state);

// The original destination of a diverted connection, through QueryRealIP.
std::pair<std::string, std::int32_t> GetRealIp(const EngineState& state, const std::string& src_ip,
                                               std::int32_t src_port);

// The application list as the library receives it: members keyed by client id in ascending
// byte order, or null before the first login.
Result<std::string> AppListJson(const EngineState& state);

}  // namespace maro::engine
