// One posture collection cycle. Every query stands alone: a failure is logged where the report's
// reader would want to know, and the other queries go on. A cycle always starts from a fresh
// report, so nothing of an earlier cycle's lists can pile up in a later one; only the host facts
// (kept when a query fails) and the update list (asked for until the library gives one) live
// between cycles, in PostureState.
#include "posture/collection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/address.h"
#include "common/log.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "posture/device_identity.h"

namespace maro::posture {

namespace {

constexpr const char* kFirewallKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
    "StandardProfile";
constexpr const char* kSharesKey = "SYSTEM\\ControlSet001\\Services\\LanmanServer\\Shares";
constexpr const char* kServicesKey = "SYSTEM\\ControlSet001\\Services";
constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The endpoint security agent marks its service's configuration with these four bytes.
constexpr std::array<std::uint8_t, 4> kUesMark = {0xDE, 0xAD, 0xC0, 0xDE};

// Bytes to GiB: 2^-30, exact in a 32-bit float (9.313226e-10).
constexpr float kBytesToGiB = 1.0f / 1073741824.0f;

// The Windows TCP table's state names by state number.
std::string TcpStateName(std::int32_t state) {
  static constexpr std::array<const char*, 12> kNames = {
      "CLOSED",     "LISTEN",     "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "FIN_WAIT_1",
      "FIN_WAIT_2", "CLOSE_WAIT", "CLOSING",  "LAST_ACK",     "TIME_WAIT",   "DELETE"};
  // Valid states are 1 to 12 and map to kNames[state - 1], so 1 gives "CLOSED" and 12 gives
  // "DELETE"; 0, negatives and anything above 12 give an empty name.
  if (state < 1 || state > static_cast<std::int32_t>(kNames.size())) return {};
  return kNames[static_cast<std::size_t>(state - 1)];
}

// Each byte becomes two lowercase hex digits, and a colon separates the bytes, so {0x00, 0x1A,
// 0xFF} gives "00:1a:ff". An empty address gives an empty string.
std::string MacText(const std::vector<std::uint8_t>& address) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : address) {
    if (!text.empty()) text += ':';
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

// An address that converts to IPv4 counts as loopback when its first byte is 127. Any other
// address counts only when its 16 bytes equal ::1.
bool IsLoopback(const IpAddress& ip) {
  if (const auto v4 = ip.To4()) return (*v4)[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes16() == kV6Loopback;
}

// A used share of a total in percent; a zero total is 0 %, never NaN.
float RatePercent32(float used, float total) {
  // Written as !(total > 0) so that a NaN total also returns 0, along with zero and negative
  // totals. Otherwise 3 used of 4 gives 75.
  if (!(total > 0)) return 0;
  return used / total * 100.0f;
}

// Go's encoding/json matches a key to a field without regard to case; the last match wins.
bool KeyIs(std::string_view key, std::string_view field) {
  // The two-range std::ranges::equal also compares lengths, so "KB" matches "kb" but "kbs" does
  // not. Case folding covers ASCII letters only.
  return std::ranges::equal(key, field, [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

// "Windows 10" becomes "Windows 11" from build 22000 on (Windows 11 kept the old product name),
// "Microsoft " goes in front, and a service pack is appended.
std::string ProductText(const platform::Registry& registry) {
  // A missing key or a missing ProductName gives an empty product text. CurrentBuildNumber and
  // CSDVersion are optional.
  auto key = registry.OpenKey(kCurrentVersionKey, platform::KeyAccess::Read);
  if (!key) return {};
  auto product = (*key)->GetString("ProductName");
  if (!product) return {};
  std::string text = std::move(*product);
  if (const auto at = text.find("Windows 10"); at != std::string::npos) {
    if (const auto build = (*key)->GetString("CurrentBuildNumber")) {
      unsigned long number = 0;
      const auto [end, error] = std::from_chars(build->data(), build->data() + build->size(), number);
      // The whole build text must be a number. "22631" turns "Windows 10 Pro" into "Windows 11
      // Pro", "19045" leaves it unchanged, and "22000.1" fails the end check and leaves it
      // unchanged. Only the first occurrence is replaced.
      if (error == std::errc() && end == build->data() + build->size() && number >= 22000) {
        text.replace(at, 10, "Windows 11");
      }
    }
  }
  if (!text.starts_with("Microsoft")) text = "Microsoft " + text;
  if (const auto csd = (*key)->GetString("CSDVersion")) text += " " + *csd;
  return text;
}

// For major 10, minor 0 and build 19045 this gives "10.0.19045 Build 19045".
std::string VersionText(const platform::HostFacts& host) {
  const std::string build = std::to_string(host.build);
  return std::to_string(host.major) + "." + std::to_string(host.minor) + "." + build + " Build " +
         build;
}

}  // namespace

// Any element or value of the wrong type fails the whole list, so a partly bad answer yields
// nothing. Keys other than title and kb are skipped.
Result<JsonList<PatchInfo>> ParsePatchList(std::string_view text) {
  // The library writes into a zeroed buffer: its text ends at the first zero byte.
  text = text.substr(0, text.find('\0'));
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return Fail("update list: not JSON");
  }
  JsonList<PatchInfo> list;
  // A JSON null gives a list that has not been marked filled, unlike an array, which is marked
  // filled even when it is empty.
  if (doc.is_null()) return list;
  if (!doc.is_array()) return Fail("update list: not an array");
  list.mark_filled();
  for (const auto& item : doc) {
    PatchInfo patch;
    // A null element still adds an empty PatchInfo, so the list keeps one entry per array element.
    if (!item.is_null()) {
      if (!item.is_object()) return Fail("update list: an element is not an object");
      for (const auto& [key, value] : item.items()) {
        std::string* field = KeyIs(key, "title") ? &patch.Title : KeyIs(key, "kb") ? &patch.Kb : nullptr;
        if (field == nullptr || value.is_null()) continue;
        if (!value.is_string()) return Fail("update list: \"" + key + "\" is not a text");
        *field = value.get<std::string>();
      }
    }
    list.push_back(std::move(patch));
  }
  return list;
}

void CheckFirewall(PostureState& state, const CollectionEnvironment& env,
                   PcComplianceInfo& comInfo) {
  // The report's flag is cleared first, so a failed registry read reports the firewall as off for
  // this cycle.
  comInfo.IsEnableFirewalld = false;
  auto key = env.registry->OpenKey(kFirewallKey, platform::KeyAccess::Read);
  if (!key) return;  // the flag of the last successful check stays
  const auto enabled = (*key)->GetDword("EnableFirewall");
  // A missing EnableFirewall value, or any value other than 1, counts as off.
  const bool on = enabled && *enabled == 1;
  comInfo.IsEnableFirewalld = on;
  state.IsEnableFirewalld.store(on);
}

void CheckShareFile(PostureState& state, const CollectionEnvironment& env,
                    PcComplianceInfo& comInfo) {
  comInfo.IsEnableShareFolder = false;
  auto key = env.registry->OpenKey(kSharesKey, platform::KeyAccess::Read);
  if (!key) return;
  const auto names = (*key)->ValueNames();
  if (!names) return;
  // Any value at all under the Shares key counts as a shared folder. A key that is missing or
  // cannot be listed reports none.
  comInfo.IsEnableShareFolder = !names->empty();

  bool ask = false;
  {
    const std::lock_guard lock(state.patchMutex);
    ask = state.patch.empty();
  }
  // The library is asked without the lock held: it may take its time.
  // A list that is not JSON leaves it as it was; an empty one ("[]") is kept, and asked for
  // again next cycle all the same.
  if (ask && env.GetPatch) {
    // This runs only when the cached list was empty at the check above. The library call happens
    // outside the lock, so two cycles may both ask.
    if (auto list = ParsePatchList(env.GetPatch())) {
      const std::lock_guard lock(state.patchMutex);
      // The list is checked again under the lock so that a list another caller stored in the
      // meantime is not overwritten.
      if (state.patch.empty()) state.patch = std::move(*list);
    }
  }
  // The report gets a copy taken under the lock, so later changes to state.patch do not reach it.
  const std::lock_guard lock(state.patchMutex);
  comInfo.Patch = state.patch;
}

void CheckUes(const CollectionEnvironment& env, PcComplianceInfo& comInfo) {
  comInfo.IsQrvUesInstalled = false;
  const platform::Registry& registry = *env.registry;
  // Every service under the services key is opened in turn, and the first one whose
  // Parameters\Config data begins with kUesMark sets the flag.
  auto services = registry.OpenKey(kServicesKey, platform::KeyAccess::Read);
  if (!services) return;
  const auto names = (*services)->SubkeyNames();
  if (!names) return;
  for (const auto& service : *names) {
    const std::string path = std::string(kServicesKey) + "\\" + service;
    auto key = registry.OpenKey(path, platform::KeyAccess::Read);
    if (!key) continue;
    const auto subkeys = (*key)->SubkeyNames();
    if (!subkeys) continue;
    // Exactly "Parameters": the store compares names without case, the check does not.
    if (std::ranges::find(*subkeys, std::string("Parameters")) == subkeys->end()) continue;
    auto parameters = registry.OpenKey(path + "\\Parameters", platform::KeyAccess::Read);
    if (!parameters) continue;
    const auto config = (*parameters)->GetBinary("Config");
    // Only the leading bytes of Config are compared. Data shorter than the mark is skipped rather
    // than read past its end.
    if (!config || config->size() < kUesMark.size()) continue;
    if (std::equal(kUesMark.begin(), kUesMark.end(), config->begin())) {
      comInfo.IsQrvUesInstalled = true;
      return;
    }
  }
}

// Each check clears its own flag before reading, so a flag is true only when this cycle's read
// confirms it.
void GetComplianceInfo(PostureState& state, const CollectionEnvironment& env,
                       PcComplianceInfo& comInfo) {
  CheckFirewall(state, env, comInfo);
  CheckShareFile(state, env, comInfo);
  CheckUes(env, comInfo);
}

void GetProcessInfo(const CollectionEnvironment& env, PcAgentInfo& report) {
  const auto processes = env.system->Processes();
  if (!processes) {
    logging::Error(processes.error());
    return;
  }
  // The map holds pointers into *processes, so it is only valid while that vector lives. For a
  // repeated pid, emplace keeps the first process.
  std::unordered_map<std::uint32_t, const platform::ProcessFacts*> by_pid;
  for (const auto& process : *processes) by_pid.emplace(process.pid, &process);
  for (const auto& process : *processes) {
    PcProcessInfo info;
    info.Username = process.username;
    info.Process = process.image;
    info.Pid = static_cast<std::int32_t>(process.pid);
    info.Cmdline = process.cmdline;
    // A parent that is gone (or was never known) is reported as none.
    if (const auto parent = by_pid.find(process.ppid);
        process.ppid != 0 && parent != by_pid.end()) {
      info.PProcess = parent->second->image;
      info.PPid = static_cast<std::int32_t>(process.ppid);
    }
    report.Process.push_back(std::move(info));
  }
}

// Each name is opened as a subkey of path. Entries without a DisplayName value are skipped.
std::vector<SoftwareDetails> getSoftwareDetails(const platform::Registry& registry,
                                                const std::vector<std::string>& appName,
                                                const std::string& path) {
  std::vector<SoftwareDetails> details;
  for (const auto& name : appName) {
    auto key = registry.OpenKey(path + "\\" + name, platform::KeyAccess::Read);
    if (!key) continue;
    const platform::RegistryKey& k = **key;
    const auto display_name = k.GetValue("DisplayName");
    if (!display_name) continue;  // not something installed for the user to see
    const auto text = [&k](const char* value) { return k.GetString(value).value_or(""); };
    SoftwareDetails entry;
    entry.DisplayIcon = text("DisplayIcon");
    // A DisplayName of a non-text type still yields an entry, but with an empty name. Any other
    // missing value becomes "".
    entry.DisplayName =
        display_name->type == platform::RegType::String ? display_name->text : std::string();
    entry.DisplayVersion = text("DisplayVersion");
    entry.InstallLocation = text("InstallLocation");
    entry.Publisher = text("Publisher");
    entry.UninstallString = text("UninstallString");
    details.push_back(std::move(entry));
  }
  return details;
}

std::vector<SoftwareDetails> QueryWindowsExe(const platform::Registry& registry) {
  auto key = registry.OpenKey(kUninstallKey, platform::KeyAccess::Read);
  if (!key) return {};
  const auto names = (*key)->SubkeyNames();
  if (!names) return {};
  return getSoftwareDetails(registry, *names, kUninstallKey);
}

void SetApp(const CollectionEnvironment& env, PcAgentInfo& report) {
  // Only publisher, version and name reach the report. The icon, install location and uninstall
  // string are dropped.
  for (auto& entry : QueryWindowsExe(*env.registry)) {
    report.Apps.push_back(PcAppInfo{std::move(entry.Publisher), std::move(entry.DisplayVersion),
                                    std::move(entry.DisplayName)});
  }
}

void GetNetInfo(const CollectionEnvironment& env, PcAgentInfo& report) {
  const auto endpoints = env.system->Endpoints();
  if (!endpoints) {
    logging::Error(endpoints.error());
    return;
  }
  for (const auto& endpoint : *endpoints) {
    // Local addresses that contain a slash are left out of the report.
    if (endpoint.local_ip.find('/') != std::string::npos) continue;
    const bool tcp = endpoint.transport == platform::Transport::Tcp;
    PcNetStatInfo info;
    // Only TCP endpoints carry a state name; UDP entries get an empty State.
    info.State = tcp ? TcpStateName(endpoint.state) : std::string();
    info.LocalIP = endpoint.local_ip;
    info.Pid = static_cast<std::int32_t>(endpoint.pid);
    info.Proto = tcp ? "tcp" : "udp";
    info.LocalPort = endpoint.local_port;
    report.Netstat.push_back(std::move(info));
  }
}

void GetNicInfo(PostureState& state, const CollectionEnvironment& env, PcAgentInfo& report) {
  const auto interfaces = env.system->Interfaces();
  if (!interfaces) {
    logging::Error(interfaces.error());
    return;  // the addresses published last time stay
  }
  std::vector<std::string> v4s;
  std::vector<std::string> v6s;
  for (const auto& nic : *interfaces) {
    PcNicInfo info;
    info.Mac = MacText(nic.hardware_address);
    info.NicName = nic.name;
    for (const auto& address : nic.addresses) {
      const std::string text = address.substr(0, address.find('/'));
      const auto ip = ParseIp(text);
      if (!ip || IsLoopback(*ip)) continue;
      // A colon in the text decides the family, which places the address both in the NIC's own
      // list and in the published list.
      if (text.find(':') != std::string::npos) {
        info.V6Address.push_back(text);
        v6s.push_back(text);
      } else {
        info.Address.push_back(text);
        v4s.push_back(text);
      }
    }
    // Every interface is reported, including one left with no addresses.
    report.Nic.push_back(std::move(info));
  }
  // The published lists are replaced whole, and only after a successful enumeration.
  state.nicipv4s.Set(std::move(v4s));
  state.nicipv6s.Set(std::move(v6s));
}

void GetHostInfo(PostureState& state, const CollectionEnvironment& env, PcAgentInfo& report) {
  PcHostInfo host;
  {
    const std::lock_guard lock(state.hostInfoMutex);
    // The report starts from the last saved host facts, so any query that fails below leaves its
    // earlier values in place.
    host = state.hostInfo;
  }
  platform::SystemInfo& system = *env.system;

  if (const auto processors = system.Processors(); !processors) {
    logging::Error(processors.error());
  } else if (const auto use = system.ProcessorUse(env.cpu_sample);
             use && !processors->empty() && std::isfinite(*use)) {
    host.CpuId = processors->front().processor_id;
    host.CpuType = processors->front().name;
    host.CpuRate = static_cast<float>(*use);
  }

  if (const auto facts = system.Host(); !facts) {
    logging::Error(facts.error());
  } else {
    host.Hostname = facts->hostname;
    host.OS = ProductText(*env.registry);
    host.OsKernel = VersionText(*facts);
    host.PlatformVersion = host.OsKernel;
  }

  if (const auto memory = system.Memory(); !memory) {
    logging::Error(memory.error());
  } else {
    // Used memory is total minus available, floored at 0. A total of 17179869184 bytes with
    // 4294967296 available gives 75 %, 16 GiB total and 12 GiB used.
    const std::uint64_t used_bytes =
        memory->total > memory->available ? memory->total - memory->available : 0;
    const auto used = static_cast<float>(used_bytes);
    const auto total = static_cast<float>(memory->total);
    host.Memory = PcMemoryInfo{RatePercent32(used, total), total * kBytesToGiB, used * kBytesToGiB};
  }

  // Drives are rebuilt each cycle rather than kept from the saved facts. A drive whose usage query
  // fails is simply left out.
  host.Disk.reset();
  if (const auto drives = system.Drives(); !drives) {
    logging::Error(drives.error());
  } else {
    for (const auto& drive : *drives) {
      const auto usage = system.Usage(drive);
      if (!usage) continue;
      const std::uint64_t used = usage->total > usage->free ? usage->total - usage->free : 0;
      PcDiskInfo disk;
      disk.Name = drive.name;
      // The rate is computed in double before narrowing, and a zero total gives 0. For example,
      // 250 of 1000 bytes gives 25.
      disk.Rate = usage->total == 0 ? 0.0f
                                    : static_cast<float>(static_cast<double>(used) /
                                                         static_cast<double>(usage->total) * 100.0);
      disk.Total = static_cast<float>(usage->total) * kBytesToGiB;
      disk.Use = static_cast<float>(used) * kBytesToGiB;
      host.Disk.push_back(std::move(disk));
    }
  }

  // Without a runner the BIOS and board ids are cleared rather than kept from the last cycle.
  if (env.runner != nullptr) {
    std::tie(host.BiosId, host.BoardId) = GetBaseId(*env.runner, env.tool_timeout);
  } else {
    host.BiosId.clear();
    host.BoardId.clear();
  }
  host.Ip = GetLocalIp(env);

  {
    const std::lock_guard lock(state.hostInfoMutex);
    // The facts are saved before the report takes them, so the next cycle starts from this cycle's
    // values.
    state.hostInfo = host;
  }
  report.Host = std::move(host);
}

std::string GetLocalIp(const CollectionEnvironment& env) {
  const auto local = env.system->LocalAddressToward(env.public_resolver);
  if (!local) {
    logging::Error(local.error());
    return {};
  }
  return local->substr(0, local->find(':'));
}

// The report is new on each call. Compliance runs first and host facts last, and each part writes
// its own fields or lists into the report.
PcAgentInfo GetAppInfo(PostureState& state, const CollectionEnvironment& env) {
  PcAgentInfo report;
  GetComplianceInfo(state, env, report.Compliance);
  GetProcessInfo(env, report);
  SetApp(env, report);
  GetNetInfo(env, report);
  GetNicInfo(state, env, report);
  GetHostInfo(state, env, report);
  return report;
}

}  // namespace maro::posture
