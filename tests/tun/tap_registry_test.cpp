/*
 * Tests the tap0901 lookup over an adapter class key built in a file-backed registry. getdeviceid
 * finds an adapter whose connection already carries a TunName marker equal to the requested name.
 * setdevice claims the first eligible adapter in subkey order by writing that marker.
 * FindTapAdapter matches the connection name and never writes. WatchedRegistry counts writes and
 * can refuse opens or value writes on chosen keys. Results are TapDevice pairs of GUID and
 * connection name, and failures are checked by exact message text.
 */
#include "tun/tap_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/adapter_registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/watched_registry.h"

namespace maro::tunmain {
namespace {

using maro::testing::AdapterRecord;
using maro::testing::ConnectionPath;
using maro::testing::ConnectionValue;

// The three GUIDs differ only in their last digit, so a mixed-up adapter is easy to spot in
// failures.
constexpr const char* kGuidA = "{0A1B2C3D-0000-4000-8000-00000000000A}";
constexpr const char* kGuidB = "{0A1B2C3D-0000-4000-8000-00000000000B}";
constexpr const char* kGuidC = "{0A1B2C3D-0000-4000-8000-00000000000C}";

// Message used when an interface name is given; kNotFound is used when the name is empty.
const std::string kNotFoundWithName =
    "Failed to find the tap device in registry with specified ComponentId 'tap0901' and "
    "InterfaceName 'QVTAP', TAP driver may be not installed or you may have specified an "
    "interface name that doesn't exist";
const std::string kNotFound =
    "Failed to find the tap device in registry with specified ComponentId 'tap0901', TAP driver "
    "may be not installed";

class TapRegistryTest : public ::testing::Test {
 protected:
  void Add(const AdapterRecord& record) { maro::testing::AddAdapter(*store_, record); }
  // Reads the TunName marker on the adapter's connection; nullopt when it was never written.
  std::optional<std::string> Marker(const std::string& guid) const {
    return ConnectionValue(*store_, guid, "TunName");
  }

  // dir_ must precede store_, and store_ precede registry_, because members initialise in
  // declaration order.
  maro::testing::TempDir dir_;
  std::unique_ptr<platform::Registry> store_ = platform::OpenFileRegistry(dir_.str());
  maro::testing::WatchedRegistry registry_{*store_};
  maro::testing::LogCapture log_;
};

TEST_F(TapRegistryTest, FirstRunClaimsTheAdapterAndLaterRunsFindItWithoutWriting) {
  Add({"0000", "PCI\\VEN_8086&DEV_15BB", "{11111111-0000-4000-8000-000000000001}", true, "Ethernet",
       std::nullopt});
  Add({"0001", "tap0901", kGuidA, true, "Ethernet 2", std::nullopt});

  // Before any claim there is no marker, so the lookup by name fails with kNotFoundWithName.
  auto before = getdeviceid(registry_, "tap0901", "QVTAP");
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), kNotFoundWithName);

  auto claimed = setdevice(registry_, "tap0901", "QVTAP");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_EQ(*claimed, (TapDevice{kGuidA, "Ethernet 2"}));
  EXPECT_EQ(Marker(kGuidA), "QVTAP");
  // Claiming is exactly one registry write.
  EXPECT_EQ(registry_.changes(), 1);

  auto found = getdeviceid(registry_, "tap0901", "QVTAP");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (TapDevice{kGuidA, "Ethernet 2"}));
  EXPECT_EQ(registry_.changes(), 1) << "finding the marked adapter writes nothing";
}

TEST_F(TapRegistryTest, ScanOrderAndSkipRules) {
  struct Case {
    std::string name;
    std::vector<AdapterRecord> adapters;
    // Expected results; an empty deviceid means the not-found error.
    TapDevice get;
    TapDevice set;
  };
  // Notable rules: subkey "0003" is claimed before "0010" whatever the insertion order;
  // getdeviceid returns the marked adapter while setdevice still claims the first eligible one; a
  // claim replaces a foreign marker; component ids and names compare case-sensitively; adapters
  // lacking a component id, GUID, connection key or connection Name are skipped.
  const std::vector<Case> cases = {
      {"two unmarked: the first in subkey order is claimed",
       {{"0010", "tap0901", kGuidB, true, "Ethernet 4", std::nullopt},
        {"0003", "tap0901", kGuidA, true, "Ethernet 3", std::nullopt}},
       {},
       {kGuidA, "Ethernet 3"}},
      {"the marked one is found though another comes first",
       {{"0001", "tap0901", kGuidA, true, "Ethernet 2", std::nullopt},
        {"0002", "tap0901", kGuidB, true, "Ethernet 3", "QVTAP"}},
       {kGuidB, "Ethernet 3"},
       {kGuidA, "Ethernet 2"}},
      {"a claim overwrites an earlier marker",
       {{"0001", "tap0901", kGuidA, true, "Ethernet 2", "OTHER"}},
       {},
       {kGuidA, "Ethernet 2"}},
      {"component ids compare with case",
       {{"0001", "TAP0901", kGuidA, true, "Ethernet 2", "QVTAP"}},
       {},
       {}},
      {"no ComponentId, no NetCfgInstanceId, no connection key: skipped",
       {{"0001", std::nullopt, kGuidA, true, "Ethernet 2", "QVTAP"},
        {"0002", "tap0901", std::nullopt, false, std::nullopt, std::nullopt},
        {"0003", "tap0901", kGuidB, false, std::nullopt, std::nullopt},
        {"0004", "tap0901", kGuidC, true, "Ethernet 5", std::nullopt}},
       {},
       {kGuidC, "Ethernet 5"}},
      {"a connection without a Name is skipped",
       {{"0001", "tap0901", kGuidA, true, std::nullopt, "QVTAP"},
        {"0002", "tap0901", kGuidB, true, "Ethernet 3", std::nullopt}},
       {},
       {kGuidB, "Ethernet 3"}},
      {"no tap0901 adapter",
       {{"0000", "PCI\\VEN_8086&DEV_15BB", kGuidA, true, "Ethernet", std::nullopt}},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directory and store, so markers written by one case cannot leak into
    // the next.
    maro::testing::TempDir dir;
    auto store = platform::OpenFileRegistry(dir.str());
    for (const AdapterRecord& adapter : c.adapters) maro::testing::AddAdapter(*store, adapter);

    auto got = getdeviceid(*store, "tap0901", "QVTAP");
    if (c.get.deviceid.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), kNotFoundWithName);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.get);
    }

    // setdevice runs after getdeviceid on the same store, which the expectations rely on since
    // getdeviceid writes nothing.
    auto set = setdevice(*store, "tap0901", "QVTAP");
    if (c.set.deviceid.empty()) {
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().message(), kNotFoundWithName);
    } else {
      ASSERT_TRUE(set.has_value()) << set.error().message();
      EXPECT_EQ(*set, c.set);
      EXPECT_EQ(ConnectionValue(*store, c.set.deviceid, "TunName"), "QVTAP");
      // Only the claimed adapter was marked.
      for (const AdapterRecord& adapter : c.adapters) {
        // Adapters without a GUID have no connection to check; every other unclaimed adapter must
        // keep its original marker, whether absent, "QVTAP" or "OTHER".
        if (!adapter.instanceId || *adapter.instanceId == c.set.deviceid) continue;
        EXPECT_EQ(ConnectionValue(*store, *adapter.instanceId, "TunName"), adapter.tunName)
            << adapter.subkey;
      }
    }
  }
}

TEST_F(TapRegistryTest, AConnectionThatCannotBeWrittenIsSkippedWithTheErrorLogged) {
  Add({"0001", "tap0901", kGuidA, true, "Ethernet 2", std::nullopt});
  Add({"0002", "tap0901", kGuidB, true, "Ethernet 3", std::nullopt});
  Add({"0003", "tap0901", kGuidC, true, "Ethernet 4", std::nullopt});
  registry_.DenyWriteOpen(ConnectionPath(kGuidA));    // refused when opened for writing
  registry_.DenyValueWrites(ConnectionPath(kGuidB));  // opens, but the value can't be written

  // A refused open on A and a refused value write on B are logged and skipped, and the scan goes
  // on to claim C.
  auto claimed = setdevice(registry_, "tap0901", "QVTAP");
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_EQ(*claimed, (TapDevice{kGuidC, "Ethernet 4"}));
  EXPECT_EQ(Marker(kGuidA), std::nullopt);
  EXPECT_EQ(Marker(kGuidB), std::nullopt);
  EXPECT_EQ(Marker(kGuidC), "QVTAP");
  const std::string logged = log_.sink().Text();
  EXPECT_NE(logged.find("[ERROR]"), std::string::npos) << logged;
  EXPECT_NE(logged.find("write TunName: Access is denied."), std::string::npos) << logged;
}

TEST_F(TapRegistryTest, WithoutAnInterfaceNameTheFirstAdapterIsTakenAndNothingWritten) {
  Add({"0000", "PCI\\VEN_8086&DEV_15BB", kGuidC, true, "Ethernet", std::nullopt});
  Add({"0001", "tap0901", kGuidA, false, std::nullopt, std::nullopt});
  Add({"0002", "tap0901", kGuidB, true, "Ethernet 3", "QVTAP"});
  // Both functions are taken by pointer in one list, which requires them to share a signature.
  for (auto* scan : {&getdeviceid, &setdevice}) {
    auto found = (*scan)(registry_, "tap0901", "");
    ASSERT_TRUE(found.has_value()) << found.error().message();
    // With an empty name the adapter in subkey 0001 is returned with an empty connection name,
    // even though it has no connection key, and setdevice writes nothing.
    EXPECT_EQ(*found, (TapDevice{kGuidA, ""}));
  }
  EXPECT_EQ(registry_.changes(), 0);

  maro::testing::TempDir empty_dir;
  auto empty = platform::OpenFileRegistry(empty_dir.str());
  // Only the class key exists, so opening succeeds but no adapter is found, which yields kNotFound
  // rather than the open error.
  ASSERT_TRUE(empty->CreateKey(kAdapterClassKey, false).has_value());
  for (auto* scan : {&getdeviceid, &setdevice}) {
    auto missing = (*scan)(*empty, "tap0901", "");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), kNotFound);
  }
}

TEST_F(TapRegistryTest, TheAdapterToOpenIsFoundByItsConnectionNameWithoutWriting) {
  Add({"0000", "PCI\\VEN_8086&DEV_15BB", kGuidC, true, "Ethernet", std::nullopt});
  Add({"0001", "tap0901", kGuidA, true, "Ethernet 2", "QVTAP"});
  Add({"0002", "tap0901", kGuidB, true, "Ethernet 3", std::nullopt});
  struct Case {
    std::string connectionName;
    std::optional<TapDevice> expected;  // none: the not-found error
  } cases[] = {
      {"Ethernet 3", TapDevice{kGuidB, "Ethernet 3"}},
      {"Ethernet 2", TapDevice{kGuidA, "Ethernet 2"}},
      {"", TapDevice{kGuidA, ""}},  // the first tap0901 adapter
      {"Ethernet", std::nullopt},   // not a tap0901 adapter
      {"QVTAP", std::nullopt},      // the marker is not the name
      {"ethernet 3", std::nullopt},  // names compare with case
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connectionName);
    auto found = FindTapAdapter(registry_, "tap0901", c.connectionName);
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << found.error().message();
      EXPECT_EQ(*found, *c.expected);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message(),
                "Failed to find the tap device in registry with specified ComponentId 'tap0901' "
                "and InterfaceName '" + c.connectionName +
                    "', TAP driver may be not installed or you may have specified an interface "
                    "name that doesn't exist");
    }
  }
  // None of the lookups above, successful or not, changed the registry.
  EXPECT_EQ(registry_.changes(), 0) << "looking up writes nothing";
}

TEST_F(TapRegistryTest, WithoutTheClassKeyTheDriverMayBeMissing) {
  // Nothing was added, so the adapter class key is absent; both scans report the open failure
  // followed by its cause.
  for (auto* scan : {&getdeviceid, &setdevice}) {
    auto result = (*scan)(registry_, "tap0901", "QVTAP");
    ASSERT_FALSE(result.has_value());
    const std::string prefix =
        "Failed to open the adapter registry, TAP driver may be not installed, ";
    const std::string& message = result.error().message();
    EXPECT_EQ(message.substr(0, prefix.size()), prefix);
    EXPECT_GT(message.size(), prefix.size()) << "the cause follows";
  }
}

}  // namespace
}  // namespace maro::tunmain
