// Finding and claiming a TAP-Windows adapter through the registry. Every adapter instance is a
// subkey of the network adapter class key, with its hardware identifier ("ComponentId") and its
// instance GUID ("NetCfgInstanceId"); the instance's connection key holds its visible name
// ("Name") and the engine's marker ("TunName"), which tells later runs which adapter is theirs.
#pragma once

#include <string>

#include "common/result.h"
#include "platform/registry.h"

namespace maro::tunmain {

inline constexpr const char* kAdapterClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr const char* kNetworkKey =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

struct TapDevice {
  std::string deviceid;    // the adapter's NetCfgInstanceId
  std::string devicename;  // its connection's "Name" (empty when no interface name was asked)
  friend bool operator==(const TapDevice&, const TapDevice&) = default;
};

// The first adapter (in the class key's subkey order) whose ComponentId is componentID and, when
// interfaceName is not empty, whose connection carries "TunName" = interfaceName.
Result<TapDevice> getdeviceid(const platform::Registry& registry, const std::string& componentID,
                              const std::string& interfaceName);

// Claims the first adapter whose ComponentId is componentID, that has a NetCfgInstanceId and,
// when interfaceName is not empty, a writable connection key with a "Name": writes "TunName" =
// interfaceName there, whatever it was before.
Result<TapDevice> setdevice(const platform::Registry& registry, const std::string& componentID,
                            const std::string& interfaceName);

// The adapter to open: the first one whose ComponentId is componentID and, when connectionName is
// not empty, whose connection's visible "Name" is connectionName. The errors are those of
// getdeviceid, with connectionName in the place of the interface name.
Result<TapDevice> FindTapAdapter(const platform::Registry& registry,
                                 const std::string& componentID,
                                 const std::string& connectionName);

}  // namespace maro::tunmain
