// Network adapters as the registry lists them, for tests of the TAP adapter scan: an instance
// subkey under the adapter class key and, when it has one, its connection key.
#pragma once

#include <optional>
#include <string>

#include "platform/registry.h"

namespace maro::testing {

struct AdapterRecord {
  std::string subkey;                      // "0001"
  std::optional<std::string> componentId;  // "tap0901"; none: no such value
  std::optional<std::string> instanceId;   // NetCfgInstanceId
  bool connection = true;                  // whether the connection key exists
  std::optional<std::string> name;         // the connection's "Name"
  std::optional<std::string> tunName;      // the connection's "TunName"
};

// Writes the record's keys and values; a failure fails the calling test.
void AddAdapter(platform::Registry& registry, const AdapterRecord& record);

// A text value of an instance's connection key; none when the key or value is missing.
std::optional<std::string> ConnectionValue(const platform::Registry& registry,
                                           const std::string& instanceId, const std::string& value);

// The connection key's path of an instance.
std::string ConnectionPath(const std::string& instanceId);

}  // namespace maro::testing
