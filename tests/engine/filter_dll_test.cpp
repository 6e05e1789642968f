/*
 * Tests loading and calling the filter library through FilterDll and the engine helpers around it.
 * They use the recording library, copied into a temporary directory as proxy.dll. Each export call
 * appears as one tab-separated line in calls.log, so tests compare that file with the calls they
 * expect. The values the library hands back are set through environment variables before each
 * call. The firewall protection call comes from a separate thread, so tests that need it poll the
 * record file.
 */
#include "engine/filter_dll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/state.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace maro::engine {
namespace {

using maro::testing::ReadFile;
using maro::testing::ScopedEnv;
using maro::testing::TempDir;

// An installation directory with the recording filter library, whose calls land in a file.
class FilterDllTest : public ::testing::Test {
 protected:
  // The recorder reads the record path once, when it is loaded, so the variable must be set before
  // any test loads the library.
  FilterDllTest() : record_env_("MARO_FILTER_RECORD", (dir_ / "calls.log").string()) {
    std::filesystem::copy_file(MARO_RECORDER_DLL, dir_ / "proxy.dll");
  }

  std::string Calls() const { return ReadFile(dir_ / "calls.log"); }

  // The firewall task runs on its own thread: wait (bounded) until its call is recorded.
  std::string CallsOnceProtected() const {
    // Polls every 10 ms for up to about 2 s, then returns whatever is there so the failing
    // comparison shows it.
    for (int i = 0; i < 200; ++i) {
      const std::string calls = Calls();
      if (calls.find("ProtectFireWall\n") != std::string::npos) return calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Calls();
  }

  TempDir dir_;
  ScopedEnv record_env_;
  EngineState state_;
};

TEST_F(FilterDllTest, LoadDllInstallsRulesThenStartsTheProtectionTask) {
  ASSERT_TRUE(LoadDll(state_, dir_.str()));
  EXPECT_TRUE(state_.IsFireWallOn);
  // The rule call records the result value it was passed, 0, before the protection task records
  // its own call.
  EXPECT_EQ(CallsOnceProtected(), "WriteFireWall\t0\nProtectFireWall\n");
}

TEST_F(FilterDllTest, FirewallIsOffWhenTheLibraryReportsFailure) {
  // With the recorder leaving 5 as the result, IsFireWallOn ends up false.
  const ScopedEnv failing("MARO_FILTER_FIREWALL_RESULT", "5");
  ASSERT_TRUE(LoadDll(state_, dir_.str()));
  EXPECT_FALSE(state_.IsFireWallOn);
}

TEST_F(FilterDllTest, MissingLibraryOrExportAbortsWithTheLoaderText) {
  TempDir empty;
  const auto missing = LoadDll(state_, empty.str());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Failed to load proxy.dll: "))
      << missing.error().message();
  // The message names the full path the loader tried.
  EXPECT_NE(missing.error().message().find((empty / "proxy.dll").string()), std::string::npos);

  TempDir partial;
  // The partial library has the mode exports but no Init. Binding stops there, and no filter is
  // kept in the state.
  std::filesystem::copy_file(MARO_PARTIAL_DLL, partial / "proxy.dll");
  const auto lacking = LoadDll(state_, partial.str());
  ASSERT_FALSE(lacking);
  // Ban to StopDns are there; Init is the first export bound that is not.
  EXPECT_TRUE(lacking.error().message().starts_with("Failed to find Init procedure in proxy.dll: "))
      << lacking.error().message();
  EXPECT_EQ(state_.filter, nullptr);
}

TEST_F(FilterDllTest, ExportsReceiveTheirArgumentsInOrder) {
  auto dll = FilterDll::Load((dir_ / "proxy.dll").string());
  ASSERT_TRUE(dll) << dll.error().message();
  (*dll)->Ban(3);
  (*dll)->StopBan();
  (*dll)->Global(9);
  (*dll)->StopGlobal();
  (*dll)->Dns(0);
  (*dll)->StopDns();
  (*dll)->Init("{\"a\":1}", 5000, "203.0.113.5", 443, "tok");
  // Each call must produce exactly its own line with its own arguments, so a swapped binding or
  // argument order shows up here.
  EXPECT_EQ(Calls(),
            "Ban\t3\nStopBan\nGlobal\t9\nStopGlobal\nDns\t0\nStopDns\n"
            "Init\t{\"a\":1}\t5000\t203.0.113.5\t443\ttok\n");
}

TEST_F(FilterDllTest, OutputTextsStopAtTheFirstZeroByte) {
  auto dll = FilterDll::Load((dir_ / "proxy.dll").string());
  ASSERT_TRUE(dll);
  {
    const ScopedEnv ip("MARO_FILTER_REAL_IP", "10.1.2.3");
    const ScopedEnv port("MARO_FILTER_REAL_PORT", "443");
    // The recorder copies the configured address into the buffer. The result is the text up to the
    // first zero byte, paired with the port written through the out parameter.
    EXPECT_EQ((*dll)->QueryRealIP("192.0.2.10", 51000),
              std::make_pair(std::string("10.1.2.3"), 443));
  }
  EXPECT_NE(Calls().find("QueryRealIP\t192.0.2.10\t51000\n"), std::string::npos);
  const ScopedEnv patch("MARO_FILTER_PATCH", "[{\"title\":\"t\",\"kb\":\"KB1\"}]");
  EXPECT_EQ((*dll)->GetPatch(), "[{\"title\":\"t\",\"kb\":\"KB1\"}]");
}

TEST_F(FilterDllTest, QueryRealIpReadsAFullBufferWithoutTerminator) {
  ASSERT_TRUE(LoadDll(state_, dir_.str()));
  // 64 characters fill the buffer with no terminator. The recorder copies at most the buffer size,
  // so the extra text never arrives, and the result must stop at exactly 64.
  const std::string full(64, 'f');
  const ScopedEnv ip("MARO_FILTER_REAL_IP", full + "overflow");
  EXPECT_EQ(GetRealIp(state_, "2001:db8::1", 1).first, full);
}

// Builds an app with one server range, one port range and one gateway, so each field shows in the
// JSON sent to Init.
policy::AppInfo App(const std::string& id, const std::string& name) {
  policy::AppInfo app;
  app.ClientID = id;
  app.Name = name;
  app.Proto = "TCP";
  policy::Server server;
  server.IpRange = {"10.1.0.0/16", ""};
  server.PortRange.push_back({80, 443});
  app.Servers.push_back(server);
  app.Gateway.push_back({"198.51.100.7", 443, "10.9.0.1"});
  return app;
}

TEST_F(FilterDllTest, InitFuncSendsNullBeforeLoginThenAppsByClientId) {
  ASSERT_TRUE(LoadDll(state_, dir_.str()));
  state_.ViewPort = 5000;
  state_.controller.Set(knock::ControllerAddress{"203.0.113.5", "", false, false});
  state_.SAGCPort = 8443;
  state_.LocalToken.Set("local");
  // No login values yet, so Init receives the text null, along with the view port, controller
  // host, SAGC port and local token.
  InitFunc(state_);

  // The std::map orders the apps by client id, so a comes before b in the JSON. The names hold
  // characters the JSON output escapes.
  std::map<std::string, policy::AppInfo> apps{{"b", App("b", "B & co")}, {"a", App("a", "<A>")}};
  policy::LoginValues login;
  login.AppList = apps;
  state_.login.Set(login);
  InitFunc(state_);

  // The record file doubles every backslash.
  const std::string app_a =
      "{\"client_id\":\"a\",\"servers\":[{\"ip_range\":{\"start\":\"10.1.0.0/16\",\"end\":\"\"},"
      "\"port_ranges\":[{\"start\":80,\"end\":443}]}],\"gateway\":[{\"ip\":\"198.51.100.7\","
      "\"port\":443,\"private_ip\":\"10.9.0.1\"}],\"protocol\":\"TCP\",\"name\":"
      "\"\\\\u003cA\\\\u003e\"}";
  const std::string calls = CallsOnceProtected();
  EXPECT_NE(calls.find("Init\tnull\t5000\t203.0.113.5\t8443\tlocal\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("Init\t{\"a\":" + app_a + ",\"b\":"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"name\":\"B \\\\u0026 co\"}}\t5000\t"), std::string::npos) << calls;
}

}  // namespace
}  // namespace maro::engine
