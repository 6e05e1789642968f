/*
 * Tests MainTun's adapter bring-up. It first asks the factory for a preferred adapter at MTU 1500.
 * On any failure it claims a tap0901 adapter in a file-backed registry, opens it with OpenTap and
 * notifies the bridge. MainTunTest::Run passes a RecordingBridge, a WatchedRegistry, a
 * FakeAdapterFactory and a convert callback that plays the data plane: it records which adapter it
 * ran on and returns, or throws, the result the fixture set for that kind. Tests set fixture knobs
 * before Run, then check request lists, ran_on_, bridge calls, log lines, registry writes and
 * tun_name_.
 */
#include "tun/main_tun.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "platform/wintun_loader.h"
#include "support/adapter_registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/watched_registry.h"

namespace maro::tunmain {
namespace {

using maro::testing::AdapterRecord;
using maro::testing::ConnectionValue;

// NetCfgInstanceId of the one tap0901 adapter that AddTapAdapter registers; ConnectionValue reads
// its TunName marker by this GUID.
constexpr const char* kGuidA = "{0A1B2C3D-0000-4000-8000-00000000000A}";

// Records the two notifications bring-up makes; nothing else may be called.
class RecordingBridge final : public bridge::BridgeInf {
 public:
  // Every override except NotifyDriverError and NotifyDriverTapUp goes through Unexpected, so any
  // other bridge call fails the test while still returning a value of the right type.
  bool CallHttpHandler(const nlohmann::json&, std::string&) override { return Unexpected(false); }
  std::unique_ptr<bridge::TokenInfo> GetBaseInfo() override { return Unexpected(nullptr); }
  std::pair<std::unique_ptr<bridge::ProxyInfo>, bool> GetProxyInfo(std::int32_t,
                                                                   const std::string&) override {
    return Unexpected(std::pair<std::unique_ptr<bridge::ProxyInfo>, bool>{});
  }
  std::pair<std::string, std::int32_t> GetTransparentDstAddr(const std::string&,
                                                             std::int32_t) override {
    return Unexpected(std::pair<std::string, std::int32_t>{});
  }
  void NotifyConnectionError(std::int32_t, const std::string&, const std::string&,
                             const std::string&) override {
    Unexpected(0);
  }
  void NotifyConnectionNew(std::int32_t, const std::string&, const std::string&,
                           const std::string&) override {
    Unexpected(0);
  }
  void NotifyConnectionReset(std::int32_t, const std::string&, const std::string&,
                             const std::string&) override {
    Unexpected(0);
  }
  // Both recorded calls land in one vector, and tests compare it whole, so order and count matter.
  void NotifyDriverError() override { calls.push_back("NotifyDriverError"); }
  void NotifyDriverTapUp(const std::string& name) override {
    calls.push_back("NotifyDriverTapUp " + name);
  }
  void NotifyHttpReady() override { Unexpected(0); }

  std::vector<std::string> calls;

 private:
  // ADD_FAILURE is non-fatal, so execution continues and the override can still return the value
  // it was given.
  template <class T>
  T Unexpected(T value) {
    ADD_FAILURE() << "bring-up made an unexpected bridge call";
    return value;
  }
};

// An adapter that only knows who it is; the data plane under test never moves packets.
class FakeAdapter final : public platform::PreferredAdapter {
 public:
  explicit FakeAdapter(std::string which) : kind(std::move(which)) {}
  Status Close() override { return {}; }
  // Reads fail at once with ClosedError, so a data plane reading this adapter would end
  // immediately.
  Result<std::size_t> Read(std::span<std::uint8_t>) override {
    return std::unexpected(ClosedError());
  }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override { return packet.size(); }
  std::string Description() const override { return "fake " + kind + " adapter"; }
  // Index 7 and MTU 1400 are the numbers WrittenEntryKeepsTheIndexAndCarriesMtu1500 expects to see
  // written back with only the MTU raised.
  Result<platform::IpInterfaceEntry> GetIpv4InterfaceEntry() override {
    if (get_entry_error) return Fail(*get_entry_error);
    return platform::IpInterfaceEntry{7, 1400};
  }
  Status SetIpv4InterfaceEntry(const platform::IpInterfaceEntry& entry) override {
    // The entry is recorded before the error check, so a failed write still shows up in
    // written_entries.
    written_entries.push_back(entry);
    if (set_entry_error) return Fail(*set_entry_error);
    return {};
  }

  const std::string kind;
  std::optional<std::string> get_entry_error;
  std::optional<std::string> set_entry_error;
  std::vector<platform::IpInterfaceEntry> written_entries;
};

class FakeAdapterFactory final : public platform::AdapterFactory {
 public:
  Result<std::unique_ptr<platform::PreferredAdapter>> CreatePreferred(const std::string& name,
                                                                      std::int32_t mtu) override {
    // Records e.g. "QVTUN 1500"; this happens first, so failing or throwing requests are still
    // counted.
    preferred_requests.push_back(name + " " + std::to_string(mtu));
    // The hook runs before preferred_error is checked, so a throwing hook (WintunUnavailable, or a
    // bare int) takes precedence.
    if (create_preferred) create_preferred();  // may throw or fail
    if (preferred_error) return Fail(*preferred_error);
    auto adapter = std::make_unique<FakeAdapter>("preferred");
    // Entry errors are copied from the factory because tests configure the factory before the
    // adapter exists.
    adapter->get_entry_error = get_entry_error;
    adapter->set_entry_error = set_entry_error;
    // Kept only for identity comparison in convert; bring-up owns and destroys the adapter.
    preferred = adapter.get();
    return adapter;
  }
  Result<std::unique_ptr<tun::ReadWriterTun>> OpenTap(
      const platform::TapSettings& settings) override {
    // Settings are recorded even when tap_error makes the open fail, so the interface name used
    // can still be checked.
    tap_requests.push_back(settings);
    if (tap_error) return Fail(*tap_error);
    auto adapter = std::make_unique<FakeAdapter>("tap");
    tap = adapter.get();
    return adapter;
  }

  std::function<void()> create_preferred;
  std::optional<std::string> preferred_error;
  std::optional<std::string> get_entry_error;
  std::optional<std::string> set_entry_error;
  std::optional<std::string> tap_error;

  std::vector<std::string> preferred_requests;
  std::vector<platform::TapSettings> tap_requests;
  // The adapters handed out; valid only while bring-up holds them (compared, never used after).
  const FakeAdapter* preferred = nullptr;
  const FakeAdapter* tap = nullptr;
};

// Fields shared by Run and the tests; looping tests must reset them between cases because Run
// mutates tun_name_ and the registry.
class MainTunTest : public ::testing::Test {
 public:
  // Runs MainTun; the data plane records each adapter it ran on ("preferred", "tap") and
  // answers with the result given for that kind.
  void Run() {
    MainTun(MainTunDeps{.TUN_NAME = tun_name_,
                        .bridgefn = &bridge_,
                        .registry = registry_,
                        .adapters = factory_,
                        .convert = [this](tun::ReadWriterTun& adapter) -> Status {
                          // A reference dynamic_cast throws std::bad_cast if bring-up passes
                          // anything other than a FakeAdapter.
                          const auto& fake = dynamic_cast<FakeAdapter&>(adapter);
                          ran_on_.push_back(fake.kind);
                          // Identity as well as kind must match, so only the exact object the
                          // factory handed out is treated as the preferred adapter; anything else
                          // falls through to the tap branch and its EXPECT_EQ.
                          if (fake.kind == "preferred" && &fake == factory_.preferred) {
                            if (preferred_throws_) throw std::runtime_error("wiring failed");
                            return preferred_result_;
                          }
                          EXPECT_EQ(&fake, factory_.tap);
                          if (tap_throws_) throw std::bad_alloc();
                          return tap_result_;
                        }});
  }

  // A line matches when it contains "[" + level and the message anywhere, e.g. "[ERROR] failed to
  // set MTU: ..." matches ("ERROR", "failed to set MTU").
  bool Logged(const std::string& level, const std::string& message) {
    for (const std::string& line : log_.Lines()) {
      if (line.find("[" + level) != std::string::npos && line.find(message) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  std::string Log() { return log_.sink().Text(); }

  void AddTapAdapter() {
    // Subkey "0001", component id tap0901, GUID kGuidA, with a connection key named "Ethernet 2"
    // and no TunName marker, so setdevice can claim it.
    maro::testing::AddAdapter(*store_,
                              {"0001", "tap0901", kGuidA, true, "Ethernet 2", std::nullopt});
  }

  maro::testing::LogCapture log_;
  // Declaration order matters: members initialise top to bottom, and store_ needs dir_.str() while
  // registry_ wraps *store_.
  maro::testing::TempDir dir_;
  std::unique_ptr<platform::Registry> store_ = platform::OpenFileRegistry(dir_.str());
  maro::testing::WatchedRegistry registry_{*store_};
  // Starts as "QVTUN"; a TAP fallback changes it to "QVTAP", so looping tests set it back.
  SharedValue<std::string> tun_name_{"QVTUN"};
  RecordingBridge bridge_;
  FakeAdapterFactory factory_;
  // Default Status is success, so the preferred data plane ends normally unless a test sets an
  // error.
  Status preferred_result_;
  bool preferred_throws_ = false;
  bool tap_throws_ = false;
  Status tap_result_;
  std::vector<std::string> ran_on_;
};

// On success no registry is opened, no bridge notification is sent and the name is left alone.
TEST_F(MainTunTest, PreferredAdapterRunsTheDataPlaneWithMtu1500AndTouchesNothingElse) {
  Run();
  EXPECT_EQ(factory_.preferred_requests, std::vector<std::string>{"QVTUN 1500"});
  EXPECT_EQ(ran_on_, std::vector<std::string>{"preferred"});
  EXPECT_TRUE(factory_.tap_requests.empty());
  EXPECT_EQ(registry_.opens(), 0);
  EXPECT_TRUE(bridge_.calls.empty());
  EXPECT_EQ(tun_name_.Get(), "QVTUN");
  EXPECT_TRUE(Logged("INFO", "creating device: QVTUN")) << Log();
  EXPECT_TRUE(Logged("INFO", "created device: fake preferred adapter")) << Log();
}

TEST_F(MainTunTest, FailingToSetTheMtuIsLoggedAndThePreferredAdapterStillRuns) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "set fails" : "set works");
    // Assigning a fresh factory clears both the knobs and the request lists from the previous
    // iteration.
    factory_ = {};
    ran_on_.clear();
    if (fails) factory_.set_entry_error = "The parameter is incorrect.";
    Run();
    EXPECT_EQ(ran_on_, std::vector<std::string>{"preferred"});
    EXPECT_TRUE(factory_.tap_requests.empty());
    EXPECT_EQ(Logged("ERROR", "failed to set MTU: The parameter is incorrect."), fails) << Log();
  }
}

TEST_F(MainTunTest, WrittenEntryKeepsTheIndexAndCarriesMtu1500) {
  // The entry read (index 7, MTU 1400) goes back with only its MTU changed. The data plane
  // copies the adapter's record, as bring-up drops the adapter when it returns.
  std::vector<platform::IpInterfaceEntry> written;
  MainTun(MainTunDeps{.TUN_NAME = tun_name_,
                      .bridgefn = &bridge_,
                      .registry = registry_,
                      .adapters = factory_,
                      .convert = [&](tun::ReadWriterTun& adapter) -> Status {
                        written = dynamic_cast<FakeAdapter&>(adapter).written_entries;
                        return {};
                      }});
  // Exactly one write: index 7 kept from the read entry, MTU raised from 1400 to 1500.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].InterfaceIndex, 7u);
  EXPECT_EQ(written[0].NlMtu, 1500u);
}

TEST_F(MainTunTest, WithoutWintunTheTapAdapterIsClaimedAndRun) {
  AddTapAdapter();
  // Simulates the Wintun library failing to load, which must route to the TAP path.
  factory_.create_preferred = [] {
    throw platform::WintunUnavailable("Unable to load library wintun.dll");
  };
  Run();

  EXPECT_TRUE(Logged("ERROR", "Unable to load library wintun.dll")) << Log();
  EXPECT_TRUE(Logged("INFO", "set QVTAP")) << Log();
  const std::string log = Log();
  // A missing "wintun.dll" makes find return npos, the largest value, so the check also fails when
  // the first line is absent.
  EXPECT_LT(log.find("wintun.dll"), log.find("set QVTAP")) << "the failure comes first";
  EXPECT_EQ(ConnectionValue(*store_, kGuidA, "TunName"), "QVTAP");
  EXPECT_EQ(tun_name_.Get(), "QVTAP");
  ASSERT_EQ(factory_.tap_requests.size(), 1u);
  EXPECT_EQ(factory_.tap_requests[0].componentId, "tap0901");
  EXPECT_EQ(factory_.tap_requests[0].interfaceName, "Ethernet 2");
  EXPECT_EQ(factory_.tap_requests[0].network, "12.0.0.1/24");
  EXPECT_EQ(bridge_.calls, std::vector<std::string>{"NotifyDriverTapUp Ethernet 2"});
  EXPECT_EQ(ran_on_, std::vector<std::string>{"tap"});

  // The next run finds the marked adapter and writes nothing.
  const int changes = registry_.changes();
  log_.sink().Clear();
  bridge_.calls.clear();
  ran_on_.clear();
  Run();
  EXPECT_EQ(registry_.changes(), changes);
  EXPECT_FALSE(Logged("INFO", "set QVTAP")) << Log();
  EXPECT_EQ(bridge_.calls, std::vector<std::string>{"NotifyDriverTapUp Ethernet 2"});
  EXPECT_EQ(ran_on_, std::vector<std::string>{"tap"});
}

// Each case breaks one step of the preferred path; in every case the TAP adapter is claimed,
// notified and run, and the name becomes "QVTAP".
TEST_F(MainTunTest, EveryFailureOfThePreferredPathFallsBackToTap) {
  struct Case {
    const char* name;
    std::function<void(MainTunTest&)> arrange;
    const char* logged;  // an error line that must be there
    std::vector<std::string> ran_on;
  };
  const std::vector<Case> cases = {
      {"creation fails",
       [](MainTunTest& t) {
         t.factory_.preferred_error = "Error creating interface: Access is denied.";
       },
       "new err:Error creating interface: Access is denied., name:QVTUN",
       {"tap"}},
      {"creation throws something that is not an exception",
       [](MainTunTest& t) { t.factory_.create_preferred = [] { throw 42; }; },
       "unknown exception",
       {"tap"}},
      {"the interface entry can't be read",
       [](MainTunTest& t) { t.factory_.get_entry_error = "Element not found."; },
       "Element not found.",
       {"tap"}},
      {"the data plane ends with the driver error",
       [](MainTunTest& t) {
         // Here the preferred data plane ran first, so ran_on_ expects both kinds in order.
         t.preferred_result_ = std::unexpected(NewTunDriverError("driver error"));
       },
       nullptr,
       {"preferred", "tap"}},
      {"the data plane's wiring throws",
       [](MainTunTest& t) { t.preferred_throws_ = true; },
       "wiring failed",
       {"preferred", "tap"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every knob Run reads is reset, and the tap adapter is re-registered, so each case starts
    // from the same state.
    factory_ = {};
    preferred_result_ = {};
    preferred_throws_ = false;
    ran_on_.clear();
    bridge_.calls.clear();
    log_.sink().Clear();
    tun_name_.Set("QVTUN");
    AddTapAdapter();
    c.arrange(*this);
    Run();
    // A null logged pointer means the case has no required error line.
    if (c.logged) {
      EXPECT_TRUE(Logged("ERROR", c.logged)) << Log();
    }
    EXPECT_EQ(ran_on_, c.ran_on);
    EXPECT_EQ(bridge_.calls, std::vector<std::string>{"NotifyDriverTapUp Ethernet 2"});
    EXPECT_EQ(tun_name_.Get(), "QVTAP");
  }
}

// Even a driver error from the TAP data plane ends bring-up; the preferred adapter is not tried
// again.
TEST_F(MainTunTest, TheTapDataPlaneEndsTheEngineWhateverItsResult) {
  AddTapAdapter();
  factory_.preferred_error = "Error creating interface: Access is denied.";
  tap_result_ = std::unexpected(NewTunDriverError("driver error"));
  Run();
  EXPECT_EQ(ran_on_, std::vector<std::string>{"tap"});
  EXPECT_EQ(bridge_.calls, std::vector<std::string>{"NotifyDriverTapUp Ethernet 2"});
  EXPECT_EQ(factory_.preferred_requests.size(), 1u) << "no second try of the preferred adapter";
}

// An exception from the TAP data plane ends it like any other result: logged, and MainTun
// returns, so the engine ends normally instead of aborting.
TEST_F(MainTunTest, AnExceptionFromTheTapDataPlaneIsLoggedAndEndsItNormally) {
  AddTapAdapter();
  factory_.preferred_error = "Error creating interface: Access is denied.";
  tap_throws_ = true;
  Run();
  EXPECT_EQ(ran_on_, std::vector<std::string>{"tap"});
  EXPECT_TRUE(Logged("ERROR", "std::bad_alloc")) << Log();
}

// No tap adapter is registered, so the registry scan fails with the adapter-registry error,
// OpenTap is still attempted with an empty interface name and fails, and the bridge gets
// NotifyDriverError exactly once.
TEST_F(MainTunTest, NeitherAdapterNotifiesTheDriverErrorOnce) {
  factory_.create_preferred = [] {
    throw platform::WintunUnavailable("Unable to load library wintun.dll");
  };
  factory_.tap_error = "create TUN device tap0901: No such device";
  Run();
  EXPECT_TRUE(Logged("INFO", "set QVTAP")) << Log();
  EXPECT_TRUE(Logged("ERROR", "Failed to open the adapter registry")) << Log();
  ASSERT_EQ(factory_.tap_requests.size(), 1u);
  EXPECT_EQ(factory_.tap_requests[0].interfaceName, "") << "opened with an empty name";
  EXPECT_EQ(bridge_.calls, std::vector<std::string>{"NotifyDriverError"});
  EXPECT_TRUE(ran_on_.empty());
}

}  // namespace
}  // namespace maro::tunmain
