// Opening the TAP-Windows adapter as far as it goes without the driver: the registry lookup
// (by component and connection name), the device path it leads to, and the errors on the way.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/adapter.h"
#include "platform/registry.h"
#include "platform/win32/win_util.h"
#include "platform/win32/wintun_adapter.h"
#include "tun/tap_registry.h"

namespace maro::platform {
namespace {

// A registry in memory: text values only, keys listed in the order they were added.
class MemoryRegistry final : public Registry {
 public:
  // Set makes the key and each missing ancestor first (through Touch), then stores one text value.
  // A second Set of the same name overwrites the earlier value.
  void Set(const std::string& path, const std::string& name, const std::string& value) {
    Touch(path);
    keys_[path][name] = value;
  }

  // Opening succeeds for any path Touch has recorded, including ancestors that hold no values, and
  // the access mode is ignored. The returned Key reads this registry's maps directly, so it must
  // not outlive the registry.
  Result<std::unique_ptr<RegistryKey>> OpenKey(const std::string& path,
                                               KeyAccess) const override {
    if (!keys_.contains(path)) return Fail("open " + path + ": key not found");
    return std::unique_ptr<RegistryKey>(new Key(*this, path));
  }
  // Key creation always fails, so the adapter lookup can only read from this registry.
  Result<std::unique_ptr<RegistryKey>> CreateKey(const std::string& path, bool,
                                                 bool*) override {
    return Fail("create " + path + ": not in this test");
  }

 private:
  class Key final : public RegistryKey {
   public:
    Key(const MemoryRegistry& registry, std::string path)
        : registry_(registry), path_(std::move(path)) {}
    // at() finds the path here because a Key is only made by OpenKey after the path was found.
    Result<std::string> GetString(const std::string& name) const override {
      const auto& values = registry_.keys_.at(path_);
      const auto it = values.find(name);
      if (it == values.end()) return Fail(path_ + "\\" + name + ": value not found");
      return it->second;
    }
    // Only text values exist in this registry, so a DWORD or binary read reports a type mismatch
    // rather than a missing value.
    Result<std::uint32_t> GetDword(const std::string& name) const override {
      return Fail(name + ": wrong type");
    }
    Result<std::vector<std::uint8_t>> GetBinary(const std::string& name) const override {
      return Fail(name + ": wrong type");
    }
    // Builds a RegValue that holds only the name and the text, and passes GetString's error
    // through unchanged.
    Result<RegValue> GetValue(const std::string& name) const override {
      auto text = GetString(name);
      if (!text) return std::unexpected(text.error());
      RegValue value;
      value.name = name;
      value.text = *text;
      return value;
    }
    Status SetString(const std::string&, const std::string&) override { return Fail("read only"); }
    Status SetDword(const std::string&, std::uint32_t) override { return Fail("read only"); }
    Status SetBinary(const std::string&, const std::vector<std::uint8_t>&) override {
      return Fail("read only");
    }
    Status DeleteValue(const std::string&) override { return Fail("read only"); }
    // Lists direct children in insertion order. For path "A", "A\B" matches, "A\B\C" is skipped
    // because a backslash follows the prefix, and "AB" is skipped because the prefix includes the
    // separator. Insertion order lets each test decide which adapter the lookup meets first.
    Result<std::vector<std::string>> SubkeyNames() const override {
      std::vector<std::string> names;
      const std::string prefix = path_ + "\\";
      for (const std::string& key : registry_.order_) {
        if (key.rfind(prefix, 0) == 0 && key.find('\\', prefix.size()) == std::string::npos) {
          names.push_back(key.substr(prefix.size()));
        }
      }
      return names;
    }
    // Names come from a std::map, so they are sorted rather than listed in the order Set added
    // them.
    Result<std::vector<std::string>> ValueNames() const override {
      std::vector<std::string> names;
      for (const auto& [name, value] : registry_.keys_.at(path_)) names.push_back(name);
      return names;
    }

   private:
    const MemoryRegistry& registry_;
    std::string path_;
  };

  // Registers ancestors before the key itself, so order_ always lists a parent before its
  // children. For "X\Y\Z" on an empty registry the order becomes "X", "X\Y", "X\Y\Z". A path
  // already present stops the recursion.
  void Touch(const std::string& path) {
    if (keys_.contains(path)) return;
    const std::size_t separator = path.find_last_of('\\');
    if (separator != std::string::npos) Touch(path.substr(0, separator));
    keys_[path];
    order_.push_back(path);
  }

  // Key path to value name to text. A key without values still appears, with an empty map.
  std::map<std::string, std::map<std::string, std::string>> keys_;
  // Each key path once, in the order Touch first saw it.
  std::vector<std::string> order_;
};

// Writes one adapter where the lookup reads it: ComponentId and NetCfgInstanceId under a class
// subkey, and the connection name under the network key's per-instance Connection subkey.
void AddAdapter(MemoryRegistry& registry, const std::string& subkey, const std::string& component,
                const std::string& instanceId, const std::string& connectionName) {
  const std::string instance = std::string(tunmain::kAdapterClassKey) + "\\" + subkey;
  registry.Set(instance, "ComponentId", component);
  registry.Set(instance, "NetCfgInstanceId", instanceId);
  registry.Set(std::string(tunmain::kNetworkKey) + "\\" + instanceId + "\\Connection", "Name",
               connectionName);
}

// The two GUIDs differ only in their last digit, so the device path in an error shows which
// adapter was chosen.
constexpr const char* kGuidA = "{0A1B2C3D-0000-4000-8000-00000000000A}";
constexpr const char* kGuidB = "{0A1B2C3D-0000-4000-8000-00000000000B}";

const std::string kNotFound =
    "Failed to find the tap device in registry with specified ComponentId 'tap0901', TAP driver "
    "may be not installed";

// No driver answers at \\.\Global\{GUID}.tap here, so a found adapter fails at CreateFileW; the
// error names the device path, which shows which adapter was picked.
std::string OpenFailure(const std::string& guid) {
  return "open TAP adapter \\\\.\\Global\\" + guid + ".tap: ";
}

TEST(TapAdapterTest, LooksUpTheAdapterByComponentAndConnectionName) {
  MemoryRegistry registry;
  // A non-TAP adapter listed first, which the lookup must pass over.
  AddAdapter(registry, "0000", "PCI\\VEN_8086", "{11111111-0000-4000-8000-000000000001}",
             "Ethernet");
  AddAdapter(registry, "0001", "tap0901", kGuidA, "Ethernet 2");
  AddAdapter(registry, "0002", "tap0901", kGuidB, "Ethernet 3");
  // This adapter's ComponentId differs from the requested one only in case. The "Ethernet 4" case
  // expects it not to be found, so the component match is case-sensitive.
  AddAdapter(registry, "0003", "TAP0901", "{0A1B2C3D-0000-4000-8000-00000000000C}", "Ethernet 4");
  // Every case expects a failure, and only a prefix of the message is compared, because the
  // system's error text after the device path varies.
  struct Case {
    std::string interfaceName;
    std::string network;
    std::string expectedPrefix;
  } cases[] = {
      {"", "12.0.0.1/24", OpenFailure(kGuidA)},  // the first tap0901 adapter
      {"Ethernet 3", "12.0.0.1/24", OpenFailure(kGuidB)},
      {"Ethernet 2", "12.0.0.1/24", OpenFailure(kGuidA)},
      {"Ethernet 4", "12.0.0.1/24",
       "Failed to find the tap device in registry with specified ComponentId 'tap0901' and "
       "InterfaceName 'Ethernet 4', TAP driver may be not installed or you may have specified an "
       "interface name that doesn't exist"},
      {"", "12.0.0.1", "invalid IPv4 network: 12.0.0.1"},
      {"", "12.0.0.1/33", "invalid IPv4 network: 12.0.0.1/33"},
      {"", "2001:db8::1/64", "invalid IPv4 network: 2001:db8::1/64"},
  };
  for (const Case& c : cases) {
    // The invalid-network cases fail with the network error even though a tap0901 adapter exists,
    // so the network is checked before the device is opened.
    auto opened = win32_impl::OpenTapAdapter(registry, {"tap0901", c.interfaceName, c.network});
    ASSERT_FALSE(opened.has_value()) << c.interfaceName;
    EXPECT_EQ(opened.error().message().substr(0, c.expectedPrefix.size()), c.expectedPrefix)
        << opened.error().message();
  }
}

// Each bad id sits in a fresh registry as the only tap0901 adapter, so the error can only come
// from the GUID check. The ids are a relative path, a GUID with a trailing part, a non-hex digit,
// and an empty string.
TEST(TapAdapterTest, AnInstanceIdThatIsNotAGuidNeverBecomesADevicePath) {
  for (const std::string bad : {"..\\..\\PhysicalDrive0", "{0A1B2C3D-0000-4000-8000-00000000000A}\\x",
                                "{0A1B2C3D-0000-4000-8000-00000000000G}", ""}) {
    MemoryRegistry registry;
    AddAdapter(registry, "0000", "tap0901", bad, "Ethernet 2");
    auto opened = win32_impl::OpenTapAdapter(registry, {"tap0901", "", "12.0.0.1/24"});
    ASSERT_FALSE(opened.has_value());
    // The exact message carries no device path, so the id was refused before any attempt to open a
    // device.
    EXPECT_EQ(opened.error().message(),
              "open TAP adapter: its NetCfgInstanceId is not a GUID: " + bad);
  }
}

TEST(TapAdapterTest, NoTapAdapterAnywhereGivesTheDriverError) {
  MemoryRegistry empty;
  // The class key exists but has no adapter subkeys, so the search ends without a match.
  empty.Set(tunmain::kAdapterClassKey, "Class", "Net");
  auto opened = win32_impl::OpenTapAdapter(empty, {"tap0901", "", "12.0.0.1/24"});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), kNotFound);

  // Without any keys, opening the class key itself fails, and that error is appended to the driver
  // hint.
  MemoryRegistry none;
  opened = win32_impl::OpenTapAdapter(none, {"tap0901", "", "12.0.0.1/24"});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            "Failed to open the adapter registry, TAP driver may be not installed, open " +
                std::string(tunmain::kAdapterClassKey) + ": key not found");

  // The system's own registry, through the factory the engine uses.
  auto system = SystemAdapterFactory().OpenTap({"tap0901", "", "12.0.0.1/24"});
  ASSERT_FALSE(system.has_value());
  const std::string& text = system.error().message();
  // A message with this prefix means the real registry held a tap0901 adapter. The outcome then
  // depends on the host, so the test skips instead of failing.
  if (text.rfind("open TAP adapter ", 0) == 0) GTEST_SKIP() << "a TAP adapter is installed: " << text;
  // Otherwise either no tap0901 adapter was listed or the class key could not be opened.
  EXPECT_TRUE(text == kNotFound ||
              text.rfind("Failed to open the adapter registry, TAP driver may be not installed, ",
                         0) == 0)
      << text;
}

}  // namespace
}  // namespace maro::platform
