// Posture collection: one cycle gathers a fresh report from the system-information seam, the
// registry, the filter library's update list and `wmic`; the by-products other subsystems read
// (the machine's own addresses, the firewall flag) are published as snapshots and atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/shared_value.h"
#include "posture/posture_records.h"

namespace maro::platform {
class ProcessRunner;
class Registry;
class SystemInfo;
}  // namespace maro::platform

namespace maro::posture {

// What other subsystems read of the posture, and what lives between cycles.
struct PostureState {
  // Every interface's IPv4 and IPv6 addresses (loopback left out), rebuilt each cycle; read by
  // the data plane's base information.
  SharedValue<std::vector<std::string>> nicipv4s;
  SharedValue<std::vector<std::string>> nicipv6s;
  // The firewall flag of the last successful check; read at proxy start.
  std::atomic<bool> IsEnableFirewalld{false};
  // The host facts of the last cycle: a query that fails keeps the previous values.
  std::mutex hostInfoMutex;
  PcHostInfo hostInfo;  // guarded by hostInfoMutex
  // The filter library's installed updates, fetched while empty, then kept.
  std::mutex patchMutex;
  JsonList<PatchInfo> patch;  // guarded by patchMutex
};

struct CollectionEnvironment {
  platform::SystemInfo* system = nullptr;
  platform::Registry* registry = nullptr;
  platform::ProcessRunner* runner = nullptr;  // `wmic`, each run bounded by tool_timeout
  // The filter library's GetPatch: the update list's text (empty when there is no library).
  std::function<std::string()> GetPatch;
  // The public resolver whose route gives the local address (no datagram is sent). A setting:
  // the engine takes the identity key's "public_resolver" when it is there.
  std::string public_resolver = "8.8.8.8";
  std::chrono::milliseconds cpu_sample{1000};
  std::chrono::milliseconds tool_timeout{30000};
};

// One collection cycle into a fresh report (GetAppInfo: compliance, processes, installed
// software, endpoints, interfaces, host facts, in this order). Never fails as a whole: every query
// fails alone, is logged, and leaves its part as the previous cycle had it (host facts) or empty.
PcAgentInfo GetAppInfo(PostureState& state, const CollectionEnvironment& env);

// The local IPv4 address towards the Internet, or empty text.
std::string GetLocalIp(const CollectionEnvironment& env);

// The parts of a cycle, in the order GetAppInfo runs them. Each fills its part of `report` (a
// fresh one) and fails alone.

// CheckFirewall, CheckShareFile (with the update list) and CheckUes.
void GetComplianceInfo(PostureState& state, const CollectionEnvironment& env,
                       PcComplianceInfo& comInfo);
void CheckFirewall(PostureState& state, const CollectionEnvironment& env,
                   PcComplianceInfo& comInfo);
void CheckShareFile(PostureState& state, const CollectionEnvironment& env,
                    PcComplianceInfo& comInfo);
void CheckUes(const CollectionEnvironment& env, PcComplianceInfo& comInfo);
void GetProcessInfo(const CollectionEnvironment& env, PcAgentInfo& report);
void SetApp(const CollectionEnvironment& env, PcAgentInfo& report);
void GetNetInfo(const CollectionEnvironment& env, PcAgentInfo& report);
// Also publishes the machine's own addresses (nicipv4s, nicipv6s).
void GetNicInfo(PostureState& state, const CollectionEnvironment& env, PcAgentInfo& report);
// Updates the kept host facts with what could be read this time and copies them into the report.
void GetHostInfo(PostureState& state, const CollectionEnvironment& env, PcAgentInfo& report);

// One entry of the system's uninstall list (read, not reported as such).
struct SoftwareDetails {
  std::string DisplayIcon;
  std::string DisplayName;
  std::string DisplayVersion;
  std::string InstallLocation;
  std::string Publisher;
  std::string UninstallString;
  friend bool operator==(const SoftwareDetails&, const SoftwareDetails&) = default;
};

// The uninstall list's entries that have a "DisplayName" value, in the registry's order.
std::vector<SoftwareDetails> QueryWindowsExe(const platform::Registry& registry);
// The entries named in appName under path (HKEY_LOCAL_MACHINE); an entry that can't be opened
// or has no "DisplayName" is left out.
std::vector<SoftwareDetails> getSoftwareDetails(const platform::Registry& registry,
                                                const std::vector<std::string>& appName,
                                                const std::string& path);

// The filter library's update list (a JSON array of {"title", "kb"}) as records; nothing when
// the text is not such an array. "null" gives a list never filled, "[]" an empty one.
Result<JsonList<PatchInfo>> ParsePatchList(std::string_view text);

}  // namespace maro::posture
