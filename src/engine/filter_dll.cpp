/*
 * Loads proxy.dll and binds its eleven exports into the typed function pointers of one FilterDll,
 * which owns the loaded library. The methods wrap the calls that pass text or return values
 * through buffers and out-parameters. LoadDll stores the instance in state.filter, writes the
 * firewall rules and starts a detached thread running ProtectFireWall. InitFunc encodes the last
 * login's application list and hands it to Init together with the current ports, controller
 * address and token. GetRealIp forwards to QueryRealIP.
 */
#include "engine/filter_dll.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log.h"
#include "engine/state.h"
#include "platform/program.h"

namespace maro::engine {

namespace {

template <class Fn>
Status Bind(const platform::DynamicLibrary& library, const char* name, Fn& out) {
  // Looks up the export by name. On failure the error names both the export and the library.
  auto symbol = library.Symbol(name);
  if (!symbol) {
    return Fail("Failed to find " + std::string(name) + " procedure in " + kFilterLibraryName +
                ": " + symbol.error().message());
  }
  // The address is cast to the pointer type of the output field, so that field's type must match
  // the export's real signature.
  out = reinterpret_cast<Fn>(*symbol);
  return {};
}

// A text the library wrote into a buffer: up to the first zero byte, or the whole buffer.
std::string TextUpToZero(const char* buffer, std::size_t size) {
  // Without a zero byte the text stops at the buffer's end, never past it.
  const char* end = std::find(buffer, buffer + size, '\0');
  return std::string(buffer, end);
}

}  // namespace

Result<std::shared_ptr<FilterDll>> FilterDll::Load(const std::string& path) {
  auto library = platform::LoadLibraryAt(path);
  if (!library) {
    return Fail("Failed to load " + std::string(kFilterLibraryName) + ": " +
                library.error().message());
  }
  // new is used because the constructor is private and make_shared could not reach it.
  std::shared_ptr<FilterDll> dll(new FilterDll());
  dll->library_ = std::move(*library);
  const auto& lib = *dll->library_;
  // The braced list is built in order before the loop runs, so all eleven Bind calls happen first.
  // The loop then returns the first failure in the listed order.
  for (Status bound :
       {Bind(lib, "Ban", dll->ban_), Bind(lib, "StopBan", dll->stop_ban_),
        Bind(lib, "Global", dll->global_), Bind(lib, "StopGlobal", dll->stop_global_),
        Bind(lib, "Dns", dll->dns_), Bind(lib, "StopDns", dll->stop_dns_),
        Bind(lib, "Init", dll->init_), Bind(lib, "QueryRealIP", dll->query_real_ip_),
        Bind(lib, "WriteFireWall", dll->write_fire_wall_),
        Bind(lib, "ProtectFireWall", dll->protect_fire_wall_),
        Bind(lib, "GetPatch", dll->get_patch_)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  return dll;
}

void FilterDll::Init(const std::string& app_list_json, std::int32_t view_port,
                     const std::string& controller_ip, std::int32_t controller_port,
                     const std::string& local_token) const {
  init_(app_list_json.c_str(), view_port, controller_ip.c_str(), controller_port,
        local_token.c_str());
}

bool FilterDll::WriteFireWall() const {
  std::int32_t result = 0;
  write_fire_wall_(&result);
  return result == 0;
}

std::pair<std::string, std::int32_t> FilterDll::QueryRealIP(const std::string& src_ip,
                                                            std::int32_t src_port) const {
  // The buffer starts zeroed, so a library that writes nothing yields an empty address.
  char buffer[filter::kRealIpBufferSize] = {};
  std::int32_t port = 0;
  query_real_ip_(src_ip.c_str(), src_port, buffer, &port);
  return {TextUpToZero(buffer, sizeof buffer), port};
}

std::string FilterDll::GetPatch() const {
  // A heap buffer of kPatchBufferSize zero bytes, read back up to the first zero.
  std::vector<char> buffer(filter::kPatchBufferSize, '\0');
  get_patch_(buffer.data());
  return TextUpToZero(buffer.data(), buffer.size());
}

Status LoadDll(EngineState& state, const std::string& program_directory) {
  const std::string path = program_directory + platform::PathSeparator() + kFilterLibraryName;
  auto dll = FilterDll::Load(path);
  if (!dll) return std::unexpected(dll.error());
  state.filter = *dll;
  // IsFireWallOn is set once here, from the outcome of the first write.
  state.IsFireWallOn = state.filter->WriteFireWall();
  // The library keeps its rules in place for the process's life; nobody waits for this task.
  std::thread([filter = state.filter] { filter->ProtectFireWall(); }).detach();
  return {};
}

Result<std::string> AppListJson(const EngineState& state) {
  // One snapshot keeps the login fixed while its list is encoded.
  const auto login = state.login.Snapshot();
  const auto* apps = &login->AppList;
  JsonWriter writer;
  if (!apps->has_value()) {
    // Before any login the text is the JSON null.
    writer.Null();
    return writer.Take();
  }
  writer.BeginObject();
  for (const auto& [client_id, app] : **apps) {  // std::map: ascending byte order
    writer.Key(client_id);
    // The first application that fails to encode fails the whole text. No partial object is
    // returned.
    if (auto written = WriteJson(writer, app); !written) return std::unexpected(written.error());
  }
  writer.EndObject();
  return writer.Take();
}

void InitFunc(EngineState& state) {
  auto json = AppListJson(state);
  if (!json) {
    logging::Error(json.error());
    return;
  }
  // The ports, controller address and token are read at the moment of the call, and state.filter
  // must already be loaded.
  state.filter->Init(*json, state.ViewPort.load(), state.SAGCIP(), state.SAGCPort.load(),
                     state.LocalToken.Get());
}

std::pair<std::string, std::int32_t> GetRealIp(const EngineState& state, const std::string& src_ip,
                                               std::int32_t src_port) {
  return state.filter->QueryRealIP(src_ip, src_port);
}

}  // namespace maro::engine
