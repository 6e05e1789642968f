/*
 * Finds TAP adapters by walking the subkeys of the adapter class key in registry order. Each
 * subkey must match on ComponentId and have a NetCfgInstanceId, and the scan may also consult that
 * instance's connection key. The three public functions share one scan and differ only in the
 * connection step they pass: getdeviceid reads the "TunName" marker, setdevice writes it, and
 * FindTapAdapter compares the visible "Name". When the requested name is empty the step is never
 * called, and the first ComponentId match wins with an empty devicename.
 */
#include "tun/tap_registry.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/log.h"

namespace maro::tunmain {
namespace {

using platform::KeyAccess;
using platform::Registry;

// Builds an error text with the log formatter's placeholders, taking the values as a braced list.
std::string Format(std::string_view format, std::initializer_list<logging::Value> args) {
  return logging::FormatText(format, std::span<const logging::Value>(args.begin(), args.size()));
}

// The connection key sits under the network key, not the class key: for an instance "{X}" it is
// kNetworkKey followed by "\{X}\Connection".
std::string ConnectionKey(const std::string& instanceId) {
  return Format("%s\\%s\\Connection", {kNetworkKey, instanceId});
}

// Two texts, so that an empty name never yields a message quoting an empty InterfaceName.
Error NotFound(const std::string& componentID, const std::string& interfaceName) {
  if (interfaceName.empty()) {
    return Error(Format(
        "Failed to find the tap device in registry with specified ComponentId '%s', TAP driver "
        "may be not installed",
        {componentID}));
  }
  return Error(
      Format("Failed to find the tap device in registry with specified ComponentId '%s' and "
             "InterfaceName '%s', TAP driver may be not installed or you may have specified an "
             "interface name that doesn't exist",
             {componentID, interfaceName}));
}

// The connection step of the scan for one adapter instance: its devicename, or nothing to skip
// the adapter.
using ConnectionStep = std::function<std::optional<std::string>(const std::string& instanceId)>;

// Stops at the first instance that passes and never looks at later ones. It fails in three ways:
// the class key can't be opened (wrapped with a hint), the subkey list can't be read (error passed
// through unchanged), or no subkey passes (NotFound).
Result<TapDevice> Scan(const Registry& registry, const std::string& componentID,
                       const std::string& interfaceName, const ConnectionStep& connection) {
  auto classKey = registry.OpenKey(kAdapterClassKey, KeyAccess::Read);
  if (!classKey) {
    return Fail(Format("Failed to open the adapter registry, TAP driver may be not installed, %v",
                       {classKey.error()}));
  }
  auto names = (*classKey)->SubkeyNames();
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    auto key = registry.OpenKey(std::string(kAdapterClassKey) + "\\" + name, KeyAccess::Read);
    // A subkey that can't be opened or lacks a value is skipped silently, so one broken instance
    // doesn't end the scan.
    if (!key) continue;
    auto component = (*key)->GetString("ComponentId");
    if (!component || *component != componentID) continue;
    auto instanceId = (*key)->GetString("NetCfgInstanceId");
    if (!instanceId) continue;
    std::string devicename;
    // The connection step runs only when a name was asked for; its nullopt moves on to the next
    // instance instead of failing the scan.
    if (!interfaceName.empty()) {
      auto found = connection(*instanceId);
      if (!found) continue;
      devicename = std::move(*found);
    }
    // deviceid is the instance GUID from NetCfgInstanceId; devicename is whatever the connection
    // step returned.
    return TapDevice{std::move(*instanceId), std::move(devicename)};
  }
  return std::unexpected(NotFound(componentID, interfaceName));
}

}  // namespace

Result<TapDevice> getdeviceid(const Registry& registry, const std::string& componentID,
                              const std::string& interfaceName) {
  return Scan(registry, componentID, interfaceName,
              [&](const std::string& instanceId) -> std::optional<std::string> {
                auto key = registry.OpenKey(ConnectionKey(instanceId), KeyAccess::Read);
                if (!key) return std::nullopt;
                auto marker = (*key)->GetString("TunName");
                if (!marker || *marker != interfaceName) return std::nullopt;
                auto name = (*key)->GetString("Name");
                if (!name) return std::nullopt;
                return std::move(*name);
              });
}

Result<TapDevice> setdevice(const Registry& registry, const std::string& componentID,
                            const std::string& interfaceName) {
  return Scan(registry, componentID, interfaceName,
              [&](const std::string& instanceId) -> std::optional<std::string> {
                // Opened for writing, so an instance whose connection key refuses write access is
                // skipped and the claim falls to the next writable one.
                auto key = registry.OpenKey(ConnectionKey(instanceId), KeyAccess::ReadWrite);
                if (!key) return std::nullopt;
                auto name = (*key)->GetString("Name");
                if (!name) {
                  logging::Error(name.error());
                  return std::nullopt;
                }
                // Overwrites any earlier marker, so a later claim under another name means
                // getdeviceid with the old name no longer finds this adapter.
                if (auto written = (*key)->SetString("TunName", interfaceName); !written) {
                  logging::Error(written.error());
                  return std::nullopt;
                }
                // The instance counts as claimed only after the write succeeded; read and write
                // failures are logged and the scan goes on.
                return std::move(*name);
              });
}

Result<TapDevice> FindTapAdapter(const Registry& registry, const std::string& componentID,
                                 const std::string& connectionName) {
  return Scan(registry, componentID, connectionName,
              [&](const std::string& instanceId) -> std::optional<std::string> {
                auto key = registry.OpenKey(ConnectionKey(instanceId), KeyAccess::Read);
                if (!key) return std::nullopt;
                auto name = (*key)->GetString("Name");
                if (!name || *name != connectionName) return std::nullopt;
                // Only an exact match reaches here, so the returned devicename always equals
                // connectionName.
                return std::move(*name);
              });
}

}  // namespace maro::tunmain
