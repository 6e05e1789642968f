// Posture collection: one cycle gathers a fresh report from the system-information seam, the
// registry, the filter library's update list and `wmic`; the by-products other subsystems read
// (the machine's own addresses, the firewall flag) are published as snapshots and atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
  // The public resolver whose route gives the local address (no datagram is sent).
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

}  // namespace maro::posture
