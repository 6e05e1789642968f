#include "posture/collection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "support/fake_process_runner.h"
#include "support/fake_system_info.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/system.h"
#include "support/temp_dir.h"

namespace maro::posture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSystemInfo;
using Query = FakeSystemInfo::Query;

constexpr std::uint64_t kGiB = 1ull << 30;
const std::string kWmicBios = "SerialNumber  \r\r\nABC123  \r\r\n\r\r\n";
const std::string kPatchText =
    "[{\"title\":\"2023-10 Cumulative Update\",\"kb\":\"KB5031356\"},"
    "{\"Title\":\"Other\",\"KB\":\"KB1\",\"extra\":5},null]";

std::string ReadTestData(const std::string& name) {
  // The source tree's path, not __FILE__: the build hands the compiler relative paths, which
  // would depend on where the test runs from.
  std::ifstream in(fs::path(MARO_TESTS_SOURCE_DIR) / "posture" / "testdata" / name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A Windows machine as the seams see it: registry keys, system facts, wmic and the filter
// library's update list.
class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Configure("stdout", "", "debug", false);
    capture_.Reattach();
    FillRegistry();
    FillSystem();
    runner_.SetAnswer("wmic", {"bios", "get", "serialnumber"}, {0, kWmicBios, false});
    runner_.SetAnswer("wmic", {"baseboard", "get", "serialnumber"}, {1, "No Instance(s)", false});
    env_.system = &system_;
    env_.registry = registry_.get();
    env_.runner = &runner_;
    env_.public_resolver = "203.0.113.53";
    env_.GetPatch = [this] {
      ++patch_calls_;
      return patch_text_;
    };
  }

  platform::RegistryKey& Key(const std::string& path) {
    auto key = registry_->CreateKey(path, false);
    EXPECT_TRUE(key) << key.error().message();
    keys_.push_back(std::move(*key));
    return *keys_.back();
  }

  void FillRegistry() {
    Key("SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
        "StandardProfile")
        .SetDword("EnableFirewall", 1);
    ASSERT_TRUE(Key(kShares).SetString("Users", "Path=C:\\Users"));
    const std::string services = "SYSTEM\\ControlSet001\\Services";
    Key(services + "\\Aaa");
    // A "parameters" key in another case, a short mark and a string "Config" don't count.
    Key(services + "\\Bbb\\parameters").SetBinary("Config", {0xDE, 0xAD, 0xC0, 0xDE});
    Key(services + "\\Ccc\\Parameters").SetBinary("Config", {0xDE, 0xAD});
    Key(services + "\\Ddd\\Parameters").SetString("Config", "\xDE\xAD\xC0\xDE");
    Key(services + "\\Eee\\Parameters").SetBinary("Config", {0xDE, 0xAD, 0xC0, 0xDE, 0x01});
    const std::string uninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    auto& app1 = Key(uninstall + "\\App1");
    app1.SetString("DisplayName", "Zip\tPro");
    app1.SetString("Publisher", "Acme \"Tools\" <Ltd> & Co");
    app1.SetString("DisplayVersion", "1.0.2");
    Key(uninstall + "\\App2").SetString("Publisher", "no display name, not listed");
    Key(uninstall + "\\App3").SetString("DisplayName", "");
    auto& app4 = Key(uninstall + "\\App4");
    app4.SetDword("DisplayName", 7);  // not a text: listed with an empty name
    ASSERT_TRUE(app4.SetString("Publisher", "M\xC3\xBCller & S\xC3\xB6hne"));
    app4.SetString("DisplayVersion", "2");
    auto& version = Key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    version.SetString("ProductName", "Windows 10 Pro");
    version.SetString("CurrentBuildNumber", "22631");
  }

  void FillSystem() {
    system_.SetProcessors({{"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "BFEBFBFF000906EA"},
                           {"second package", "ignored"}});
    system_.SetProcessorUse(12.5);
    system_.SetHost({"pc-01", 10, 0, 22631});
    system_.SetMemory({16 * kGiB, 4 * kGiB});
    system_.SetDrives({{"C:", platform::DriveKind::Fixed},
                       {"D:", platform::DriveKind::Optical},
                       {"E:", platform::DriveKind::Removable},
                       {"F:", platform::DriveKind::Network}});
    system_.SetUsage("C:", {500107862016, 123456789012});
    system_.SetUsage("D:", {0, 0});  // an empty drive: 0 %, not NaN
    system_.FailUsage("E:", "GetDiskFreeSpaceExW E:: The device is not ready.");
    system_.SetUsage("F:", {1000, 0});
    system_.SetInterfaces({
        {"Ethernet",
         {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
         {"192.0.2.10/24", "fe80::1/64", "not-an-ip/8", "2001:db8::5/64", "198.51.100.7",
          "fe80::2%eth0/64", "::ffff:127.0.0.1/128"}},
        {"Loopback Pseudo-Interface 1", {}, {"127.0.0.1/8", "::1/128"}},
    });
    using platform::Transport;
    system_.SetEndpoints({
        {Transport::Tcp, false, "0.0.0.0", 135, 2, 4},
        {Transport::Tcp, true, "2001:db8::5", 49703, 5, 100},
        {Transport::Udp, false, "192.0.2.10", 53, 0, 100},
        {Transport::Tcp, false, "10.0.0.1/8", 1, 2, 1},
        {Transport::Tcp, true, "::", 5355, 99, 0},
    });
    system_.SetProcesses({
        {4, 0, "", "", ""},
        {100, 4, "C:\\Windows\\System32\\svchost.exe", "svchost.exe -k \"net svc\"\x01",
         "NT AUTHORITY\\SYSTEM"},
        {200, 100, "C:\\Apps\\tool.exe", "tool.exe", "PC-01\\alice"},
        // Bytes that are no UTF-8 (a lone surrogate among them) reach the report as U+FFFD.
        {300, 999, "C:\\Apps\\orphan.exe",
         "orphan.exe \xE2\x80\xA8\xE2\x80\xA9 \xFF \xED\xA0\x80", "PC-01\\alice"},
    });
    system_.SetLocalAddress("192.0.2.10");
  }

  std::string Encode(const PcAgentInfo& report) {
    PcInfoReq request{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                      "AbCdEfGh", 1700000000, report};
    auto text = ToJson(request);
    EXPECT_TRUE(text) << text.error().message();
    return text.value_or("");
  }

  static constexpr const char* kShares = "SYSTEM\\ControlSet001\\Services\\LanmanServer\\Shares";

  testing::TempDir dir_;
  std::unique_ptr<platform::Registry> registry_ = platform::OpenFileRegistry(dir_.str());
  std::vector<std::unique_ptr<platform::RegistryKey>> keys_;
  FakeSystemInfo system_;
  testing::FakeProcessRunner runner_;
  std::string patch_text_ = kPatchText + std::string(1, '\0') + "junk after the end";
  int patch_calls_ = 0;
  CollectionEnvironment env_;
  PostureState state_;
  testing::LogCapture capture_;
};

// The whole report of the fixture machine, byte for byte as the controller receives it.
TEST_F(CollectionTest, FixtureMachineGivesTheExpectedReport) {
  const PcAgentInfo report = GetAppInfo(state_, env_);
  const std::string expected = ReadTestData("report.json");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(Encode(report), expected);

  // The by-products other subsystems read.
  EXPECT_EQ(*state_.nicipv4s.Snapshot(), (std::vector<std::string>{"192.0.2.10", "198.51.100.7"}));
  EXPECT_EQ(*state_.nicipv6s.Snapshot(), (std::vector<std::string>{"fe80::1", "2001:db8::5"}));
  EXPECT_TRUE(state_.IsEnableFirewalld.load());
  // One processor sample of the configured length, one resolver asked, wmic for both serials.
  EXPECT_EQ(system_.SampleIntervals(), std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_EQ(system_.ResolversAsked(), std::vector<std::string>{"203.0.113.53"});
  EXPECT_EQ(runner_.CallTexts(), (std::vector<std::string>{"wmic bios get serialnumber",
                                                           "wmic baseboard get serialnumber"}));
  // Only the failed drive is an error line, and only through its absence: nothing logged.
  EXPECT_EQ(capture_.Lines().size(), 0u) << capture_.sink().Text();
}

// Each cycle starts from empty lists: the second report is the first one again, not twice it.
TEST_F(CollectionTest, EveryCycleCollectsIntoFreshLists) {
  const std::string first = Encode(GetAppInfo(state_, env_));
  const std::string second = Encode(GetAppInfo(state_, env_));
  EXPECT_EQ(first, second);
  EXPECT_EQ(patch_calls_, 1);  // the update list is kept once the library gave one
}

// A query that fails is logged and keeps the previous cycle's host facts; the rest goes on.
TEST_F(CollectionTest, FailedQueriesKeepTheLastHostFactsAndLeaveTheirListsEmpty) {
  const PcAgentInfo first = GetAppInfo(state_, env_);
  system_.Fail(Query::Processors, "wmi: Win32_Processor: access denied");
  system_.Fail(Query::Host, "host: access denied");
  system_.Fail(Query::Memory, "GlobalMemoryStatusEx: failed");
  system_.Fail(Query::Drives, "GetVolumeInformationW C:: failed");
  system_.Fail(Query::Interfaces, "GetAdaptersAddresses: failed");
  system_.Fail(Query::Endpoints, "GetExtendedTcpTable: failed");
  system_.Fail(Query::Processes, "EnumProcesses: failed");
  system_.Fail(Query::LocalAddressToward, "dial udp 203.0.113.53:53: network is unreachable");
  capture_.sink().Clear();

  const PcAgentInfo second = GetAppInfo(state_, env_);
  for (const char* line :
       {"wmi: Win32_Processor: access denied", "host: access denied", "GlobalMemoryStatusEx: failed",
        "GetVolumeInformationW C:: failed", "GetAdaptersAddresses: failed",
        "GetExtendedTcpTable: failed", "EnumProcesses: failed", "network is unreachable"}) {
    EXPECT_EQ(capture_.Count(line), 1u) << line << "\n" << capture_.sink().Text();
  }
  EXPECT_EQ(capture_.Count("[ERROR]"), 8u) << capture_.sink().Text();
  const PcHostInfo& host = second.Host;
  EXPECT_EQ(host.CpuType, first.Host.CpuType);
  EXPECT_EQ(host.CpuRate, 12.5f);
  EXPECT_EQ(host.Hostname, "pc-01");
  EXPECT_EQ(host.OsKernel, "10.0.22631 Build 22631");
  EXPECT_EQ(host.Memory.Total, 16.0f);
  EXPECT_FALSE(host.Disk.filled());  // no drives this cycle: null
  EXPECT_EQ(host.Ip, "");
  EXPECT_EQ(host.BiosId, first.Host.BiosId);  // asked again, same answer
  EXPECT_FALSE(second.Netstat.filled());
  EXPECT_FALSE(second.Nic.filled());
  EXPECT_FALSE(second.Process.filled());
  EXPECT_TRUE(second.Apps.filled());
  // The published addresses stay as the last successful listing left them.
  EXPECT_EQ(state_.nicipv4s.Snapshot()->size(), 2u);
  const auto json = ToJson(second);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_NE(json->find("\"netstat\":null,\"nic\":null,\"process\":null"), std::string::npos);
}

// A failed processor sample, or one that is not a number, changes nothing and logs nothing.
TEST_F(CollectionTest, ProcessorSampleThatIsNoNumberChangesNothing) {
  GetAppInfo(state_, env_);
  system_.SetProcessorUse(std::numeric_limits<double>::quiet_NaN());
  system_.SetProcessors({{"other model", "other id"}});
  const PcAgentInfo report = GetAppInfo(state_, env_);
  EXPECT_EQ(report.Host.CpuRate, 12.5f);
  EXPECT_EQ(report.Host.CpuType, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_TRUE(ToJson(report)) << "a NaN must never reach the report";
  system_.Fail(Query::ProcessorUse, "PdhCollectQueryData: failed");
  capture_.sink().Clear();
  EXPECT_EQ(GetAppInfo(state_, env_).Host.CpuId, "BFEBFBFF000906EA");
  EXPECT_EQ(capture_.Count("PdhCollectQueryData"), 0u);
}

// Zero totals (memory, a disk) give 0 %, and the report still encodes.
TEST_F(CollectionTest, ZeroTotalsGiveZeroRatesNotNaN) {
  system_.SetMemory({0, 0});
  system_.SetDrives({{"D:", platform::DriveKind::Optical}});
  system_.SetUsage("D:", {0, 0});
  const PcAgentInfo report = GetAppInfo(state_, env_);
  EXPECT_EQ(report.Host.Memory.Rate, 0.0f);
  ASSERT_EQ(report.Host.Disk.size(), 1u);
  EXPECT_EQ(report.Host.Disk[0].Rate, 0.0f);
  const auto json = ToJson(report);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_NE(json->find("\"memory\":{\"rate\":0,\"total\":0,\"use\":0}"), std::string::npos);
}

// The update list: fetched while empty, kept once had; asked for only when the Shares key can
// be read; "null" and text that is not a list of updates leave it empty and null.
TEST_F(CollectionTest, UpdateListIsAskedWhileEmptyAndOnlyWithReadableShares) {
  struct Case {
    std::string name;
    std::string library_text;
    bool shares_key;
    bool shares_value;
    int calls_in_two_cycles;
    const char* patch_json;  // in the second report
    bool share_flag;
  };
  const std::vector<Case> cases = {
      {"a list", kPatchText, true, true, 1, "[{\"title\":\"2023-10", true},
      {"no shares but the key", kPatchText, true, false, 1, "[{\"title\":\"2023-10", false},
      {"no Shares key", kPatchText, false, false, 0, "null", false},
      {"not JSON", "[{\"title\":", true, true, 2, "null", true},
      {"null", "null", true, true, 2, "null", true},
      {"an empty list", "[]", true, true, 2, "[]", true},
      {"not a list", "{\"title\":\"x\"}", true, true, 2, "null", true},
      {"a number as title", "[{\"title\":5,\"kb\":\"KB1\"}]", true, true, 2, "null", true},
      {"nothing", "", true, true, 2, "null", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto registry = platform::OpenFileRegistry(dir.str());
    if (c.shares_key) {
      auto key = registry->CreateKey(kShares, false);
      ASSERT_TRUE(key);
      if (c.shares_value) {
        ASSERT_TRUE((*key)->SetString("Users", "Path=C:\\Users"));
      }
    }
    int calls = 0;
    CollectionEnvironment env = env_;
    env.registry = registry.get();
    env.GetPatch = [&] {
      ++calls;
      return c.library_text;
    };
    PostureState state;
    PcComplianceInfo first;
    GetComplianceInfo(state, env, first);
    PcComplianceInfo second;
    GetComplianceInfo(state, env, second);
    EXPECT_EQ(calls, c.calls_in_two_cycles);
    EXPECT_EQ(second.IsEnableShareFolder, c.share_flag);
    const auto json = ToJson(second);
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(std::string("\"patch\":") + c.patch_json), std::string::npos) << *json;
  }
}

// The firewall flag: true only for EnableFirewall 1; a key that can't be opened keeps the last
// successful check's answer for the readers, while the report says false.
TEST_F(CollectionTest, FirewallFlagFollowsTheLastSuccessfulCheck) {
  const std::string path =
      "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\"
      "StandardProfile";
  struct Step {
    std::optional<std::uint32_t> value;  // nothing: the value is missing
    bool key;
    bool report;
    bool published;
  };
  const std::vector<Step> steps = {
      {1, true, true, true},           {std::nullopt, false, false, true},
      {2, true, false, false},         {1, true, true, true},
      {std::nullopt, true, false, false},
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    testing::TempDir dir;
    auto registry = platform::OpenFileRegistry(dir.str());
    if (step.key) {
      auto key = registry->CreateKey(path, false);
      ASSERT_TRUE(key);
      if (step.value) {
        ASSERT_TRUE((*key)->SetDword("EnableFirewall", *step.value));
      }
    }
    CollectionEnvironment env = env_;
    env.registry = registry.get();
    PcComplianceInfo info;
    info.IsEnableFirewalld = true;
    CheckFirewall(state_, env, info);
    EXPECT_EQ(info.IsEnableFirewalld, step.report);
    EXPECT_EQ(state_.IsEnableFirewalld.load(), step.published);
  }
}

// Product names as the version text says: Windows 11 keeps "Windows 10" in its product name.
TEST_F(CollectionTest, ProductNameFromTheRegistry) {
  struct Case {
    std::string product;
    std::optional<std::string> build;
    std::optional<std::string> csd;
    std::string os;
  };
  const std::vector<Case> cases = {
      {"Windows 10 Pro", "22000", std::nullopt, "Microsoft Windows 11 Pro"},
      {"Windows 10 Pro", "21999", std::nullopt, "Microsoft Windows 10 Pro"},
      {"Windows 10 Enterprise", std::nullopt, std::nullopt, "Microsoft Windows 10 Enterprise"},
      {"Microsoft Windows Server 2008 R2", "7601", "Service Pack 1",
       "Microsoft Windows Server 2008 R2 Service Pack 1"},
      {"Windows 7 Ultimate", "7601", "", "Microsoft Windows 7 Ultimate "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    auto& key = Key("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    key.SetString("ProductName", c.product);
    if (c.build) {
      key.SetString("CurrentBuildNumber", *c.build);
    } else {
      key.DeleteValue("CurrentBuildNumber");
    }
    if (c.csd) {
      key.SetString("CSDVersion", *c.csd);
    } else {
      key.DeleteValue("CSDVersion");
    }
    PcAgentInfo report;
    GetHostInfo(state_, env_, report);
    EXPECT_EQ(report.Host.OS, c.os);
  }
}

// One hung wmic never stops posture: it is killed at the time-out, its serial numbers are
// empty, the cycle ends and says why.
TEST_F(CollectionTest, HungWmicIsKilledAtTheTimeOut) {
  if (testing::WindowsBuild()) {
    GTEST_SKIP() << "the stand-in wmic is a shell script found through PATH; on Windows system "
                    "tools run from the system directory only";
  }
  testing::TempDir bin;
  const fs::path wmic = bin / "wmic";
  const fs::path started = bin / "started";
  testing::WriteFile(wmic, "#!/bin/sh\necho $$ >> " + started.string() +
                               "\necho SerialNumber\nexec sleep 30\n");
  fs::permissions(wmic, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  testing::ScopedEnv search_path("PATH", bin.str() + ":" + (path != nullptr ? path : ""));
  env_.runner = &platform::SystemProcessRunner();
  env_.tool_timeout = 300ms;

  const auto begin = std::chrono::steady_clock::now();
  PcAgentInfo report;
  GetHostInfo(state_, env_, report);
  const auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_EQ(report.Host.BiosId, "");
  EXPECT_EQ(report.Host.BoardId, "");
  EXPECT_EQ(report.Host.Hostname, "pc-01");  // the rest of the cycle went on
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(capture_.Count("run wmic: timed out after 300 ms"), 2u) << capture_.sink().Text();
  // Both runs' processes are gone.
  std::istringstream pids(testing::ReadFile(started));
  int count = 0;
  for (int pid = 0; pids >> pid; ++count) {
    EXPECT_FALSE(testing::ProcessRuns(pid)) << "wmic " << pid << " still runs";
  }
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace maro::posture
