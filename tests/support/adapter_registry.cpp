/*
 * Writes and reads back the registry layout of network adapters for tests. AddAdapter creates an
 * instance subkey under the class key with its ComponentId and NetCfgInstanceId values, then, when
 * the record has both a connection and an instance id, a connection key under the network key with
 * Name and TunName. ConnectionValue reads one text value through ConnectionPath, the same path
 * AddAdapter writes to.
 */
#include "support/adapter_registry.h"

#include <gtest/gtest.h>

namespace maro::testing {
namespace {

constexpr const char* kClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr const char* kNetwork =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

void SetText(platform::RegistryKey& key, const std::string& name,
             const std::optional<std::string>& value) {
  // An absent optional writes nothing, so a record can model a registry that lacks the value.
  if (!value) return;
  const auto set = key.SetString(name, *value);
  EXPECT_TRUE(set.has_value()) << name << ": " << set.error().message();
}

}  // namespace

std::string ConnectionPath(const std::string& instanceId) {
  return std::string(kNetwork) + "\\" + instanceId + "\\Connection";
}

void AddAdapter(platform::Registry& registry, const AdapterRecord& record) {
  auto instance = registry.CreateKey(std::string(kClass) + "\\" + record.subkey, false);
  ASSERT_TRUE(instance.has_value()) << instance.error().message();
  SetText(**instance, "ComponentId", record.componentId);
  SetText(**instance, "NetCfgInstanceId", record.instanceId);
  // The connection key's path is built from the instance id, so without one there is nothing to
  // create; connection=false also stops here, after the instance values.
  if (!record.connection || !record.instanceId) return;
  auto connection = registry.CreateKey(ConnectionPath(*record.instanceId), false);
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  SetText(**connection, "Name", record.name);
  SetText(**connection, "TunName", record.tunName);
}

std::optional<std::string> ConnectionValue(const platform::Registry& registry,
                                           const std::string& instanceId,
                                           const std::string& value) {
  auto key = registry.OpenKey(ConnectionPath(instanceId), platform::KeyAccess::Read);
  if (!key) return std::nullopt;
  auto text = (*key)->GetString(value);
  if (!text) return std::nullopt;
  return *text;
}

}  // namespace maro::testing
