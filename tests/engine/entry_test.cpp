/*
 * Tests the engine's entry: ReadPortArgument's parsing of port texts, and RunEngine's start-up run
 * in-process. That run uses a fake process runner and the recording filter library. The tests also
 * cover GetCurrentDirectory's resolution of the program path, and a quit while network requests
 * are still in flight. The fixture copies the recorder into a temporary directory as proxy.dll and
 * points the record file there. It can also replace engine operations with closures that note
 * their names, so tests can compare the order of calls. Its destructor resets logging, so each
 * test starts from a fresh log setup.
 */
#include "engine/entry.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "http/http_client.h"
#include "knock/knock.h"
#include "engine/state.h"
#include "support/fake_process_runner.h"
#include "support/scoped_env.h"
#include "support/system.h"
#include "support/temp_dir.h"
#include "support/udp_peer.h"

// <windows.h> (through Asio) names a macro after its own GetCurrentDirectory function.
#undef GetCurrentDirectory

namespace maro::engine {
namespace {

using maro::testing::FakeProcessRunner;
using maro::testing::ReadFile;
using maro::testing::ScopedEnv;
using maro::testing::TempDir;

// Only a whole decimal text with one optional leading sign counts. Spaces, hex, separators and
// stray characters give 0. Values beyond 32 bits clamp, so 2147483648 reads as INT32_MAX.
TEST(ReadPortArgumentTest, DecimalIntegersOnlyEverythingElseIsZero) {
  const std::pair<std::string, std::int32_t> cases[] = {{"5000", 5000},
                                                        {"0", 0},
                                                        {"+7", 7},
                                                        {"-1", -1},
                                                        {"x", 0},
                                                        {"", 0},
                                                        {" 5000", 0},
                                                        {"5000 ", 0},
                                                        {"50x", 0},
                                                        {"+-5", 0},
                                                        {"0x10", 0},
                                                        {"1_000", 0},
                                                        {"2147483647", INT32_MAX},
                                                        {"2147483648", INT32_MAX},
                                                        {"-2147483648", INT32_MIN},
                                                        {"-99999999999999999999", INT32_MIN}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ReadPortArgument(text), expected) << text;
}

// Runs the entry in-process with a fake `sc`, the recording filter library in the program's
// directory, and operations that record when they run.
class RunEngineTest : public ::testing::Test {
 protected:
  // The recorder reads MARO_FILTER_RECORD once, when it is loaded, so the variable must be set
  // before RunEngine loads the library. dir_ is declared before record_env_, so it already exists
  // here.
  RunEngineTest() : record_env_("MARO_FILTER_RECORD", (dir_ / "filter.log").string()) {
    // RunEngine looks for proxy.dll in the program's directory, which Run makes dir_.
    std::filesystem::copy_file(MARO_RECORDER_DLL, dir_ / "proxy.dll");
    env_.runner = &runner_;
  }
  ~RunEngineTest() override { logging::ResetForTesting(); }

  int Run(std::vector<std::string> args) {
    // Prepends an argv[0] inside dir_, so the common path, the log and the library all resolve to
    // the temporary directory.
    args.insert(args.begin(), (dir_ / "engine").string());
    return RunEngine(args, state_, env_);
  }

  void RecordOperations() {
    // Only these three operations are replaced. Any left unset are logged as missing, which is
    // what the MissingSubsystems test relies on.
    env_.operations.SetBridge = [this](EngineState&) { Note("SetBridge"); };
    env_.operations.GetDeviceID = [this](EngineState&) -> Status {
      Note("GetDeviceID");
      return {};
    };
    env_.operations.MainTun = [this](EngineState& s) {
      // Start-up is complete by the time the adapter runs.
      Note("MainTun level=" + s.LOG_LEVEL.Get());
    };
  }

  // Operations may run on other threads, so order_ is guarded by mutex_, and Order hands back a
  // copy.
  void Note(const std::string& what) {
    const std::lock_guard lock(mutex_);
    order_.push_back(what);
  }
  std::vector<std::string> Order() {
    const std::lock_guard lock(mutex_);
    return order_;
  }

  TempDir dir_;
  ScopedEnv record_env_;
  FakeProcessRunner runner_;
  EntryEnvironment env_;
  EngineState state_;
  std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST_F(RunEngineTest, StartsUpInOrderAndEndsWithStatus0WhenTheAdapterReturns) {
  RecordOperations();
  // The positional arguments are the view port, the engine port and the local token.
  ASSERT_EQ(Run({"5000", "5001", "TOKEN"}), 0);

  // UpLoad and UIRun are not replaced, so only the three noted operations appear, with MainTun
  // last; the log level it sees has already been set to error.
  EXPECT_EQ(Order(), (std::vector<std::string>{"SetBridge", "GetDeviceID", "MainTun level=error"}));
  EXPECT_EQ(state_.ViewPort, 5000);
  EXPECT_EQ(state_.EnginePort, 5001);
  EXPECT_EQ(state_.LocalToken.Get(), "TOKEN");
  EXPECT_EQ(state_.CommonPath.Get(), dir_.str());
  EXPECT_EQ(state_.LOG_PATH.Get(), (dir_ / "proxy.log").string());
  EXPECT_EQ(state_.TUN_NAME.Get(), "QVTUN");
  EXPECT_EQ(state_.PROXY_TYPE.Get(), "PROXY");
  EXPECT_EQ(logging::CurrentLevel(), logging::Level::Error);
  // Start-up runs sc to start the service exactly once.
  EXPECT_EQ(runner_.CallTexts(), (std::vector<std::string>{"sc start MarovendiService"}));
  EXPECT_NE(state_.filter, nullptr);
  // The recorder's default firewall result, 0, leaves the firewall on.
  EXPECT_TRUE(state_.IsFireWallOn);
}

TEST_F(RunEngineTest, OptionsInFrontShiftThePositionalArguments) {
  RecordOperations();
  ASSERT_EQ(Run({"-proxy_type", "SOCKS5", "-proxy_server", "192.0.2.1:1080", "5000", "5001", "T"}),
            0);
  // Positions are counted from the front whatever the options are, so option words fill the port
  // and token slots. Texts that are not numbers read as 0.
  EXPECT_EQ(state_.ViewPort, 0);    // "-proxy_type"
  EXPECT_EQ(state_.EnginePort, 0);  // "SOCKS5"
  EXPECT_EQ(state_.LocalToken.Get(), "-proxy_server");
  EXPECT_EQ(state_.PROXY_TYPE.Get(), "PROXY");             // always PROXY after start-up
  EXPECT_EQ(state_.PROXY_SERVER.Get(), "192.0.2.1:1080");  // keeps its option value
}

TEST_F(RunEngineTest, FailedDeviceIdentityEndsTheEngineBeforeAnyTaskStarts) {
  RecordOperations();
  env_.operations.GetDeviceID = [this](EngineState&) -> Status {
    Note("GetDeviceID");
    return Fail("registry unavailable");
  };
  env_.operations.UIRun = [this](EngineState&) { Note("UIRun"); };
  // The status is still 0, even though start-up stopped after GetDeviceID. UIRun never ran, and
  // the failure is logged with its context.
  ASSERT_EQ(Run({"5000", "5001", "T"}), 0);
  EXPECT_EQ(Order(), (std::vector<std::string>{"SetBridge", "GetDeviceID"}));
  EXPECT_NE(ReadFile(dir_ / "proxy.log").find("GetDeviceID: registry unavailable"),
            std::string::npos);
}

TEST_F(RunEngineTest, MissingSubsystemsAreNamedInTheLogAndStartUpGoesOn) {
  ASSERT_EQ(Run({"5000", "5001", "T"}), 0);
  const std::string log = ReadFile(dir_ / "proxy.log");
  // With no operations set, each missing one is logged as an error under its own name and a colon,
  // and start-up still reaches the info line.
  EXPECT_NE(log.find("[ERROR] (default[entry.cpp:"), std::string::npos);
  for (const char* name : {"SetBridge", "GetDeviceID", "UpLoad", "UIRun", "MainTun"}) {
    EXPECT_NE(log.find(std::string(name) + ": "), std::string::npos) << name;
  }
  EXPECT_NE(log.find("[INFO ] (default[entry.cpp:"), std::string::npos);
  // The text T followed by a newline would mean the token had ended a log line.
  EXPECT_EQ(log.find("T\n"), std::string::npos) << "the local token is never logged";
}

TEST_F(RunEngineTest, ServiceFailureIsIgnored) {
  // Neither of these sc answers changes RunEngine's status.
  runner_.SetAnswer("sc", FakeProcessRunner::Answer{1060, "", false});
  RecordOperations();
  EXPECT_EQ(Run({"5000", "5001", "T"}), 0);
  runner_.SetAnswer("sc", FakeProcessRunner::Answer{0, "", true});
  EXPECT_EQ(Run({"5000", "5001", "T"}), 0);
}

TEST(GetCurrentDirectoryTest, DirectoryOfTheProgramMadeAbsolute) {
  // On Windows either separator is accepted and backslashes come back; a program at the root gives
  // the root itself.
  const std::vector<std::pair<std::string, std::string>> absolute =
      maro::testing::WindowsBuild()
          ? std::vector<std::pair<std::string, std::string>>{{"C:\\opt\\maro\\engine.exe",
                                                              "C:\\opt\\maro"},
                                                             {"C:/opt/maro/engine.exe",
                                                              "C:\\opt\\maro"},
                                                             {"C:\\engine.exe", "C:\\"}}
          : std::vector<std::pair<std::string, std::string>>{{"/opt/maro/engine", "/opt/maro"},
                                                             {"/engine", "/"}};
  for (const auto& [argv0, directory] : absolute) {
    EXPECT_EQ(*GetCurrentDirectory(argv0), directory) << argv0;
  }
  // Relative paths resolve against the working directory, with .. collapsed.
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(*GetCurrentDirectory("./bin/../engine"), cwd.string());
  EXPECT_EQ(*GetCurrentDirectory("bin/engine"), (cwd / "bin").string());
  // Found through the search path: the directory of the running executable itself.
  EXPECT_EQ(*GetCurrentDirectory("engine"),
            std::filesystem::path(maro::testing::TestProgramPath()).parent_path().string());
}

// Quit while a knock waits for a silent controller and an HTTPS request for a stalled server:
// the engine ends with status 0 at once, not after their deadlines, without crashing beneath
// them, and its log keeps every line written before.
TEST_F(RunEngineTest, EndsAtOnceWithAKnockAndAnHttpsRequestInFlight) {
  using namespace std::chrono_literals;
  // The child runs in a fresh process (a child forked from this one, which has threads, could
  // hang on a lock another thread held at the fork). It runs this test again from the start
  // with a fixture of its own, so it is told this fixture's directory, where the log is read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent's directory is handed down so that the re-run child writes its log where the parent
  // reads it; in the child the variable is already set.
  const char* inherited = std::getenv("MARO_DEATH_TEST_DIR");
  const std::filesystem::path run_dir = inherited != nullptr ? inherited : dir_.path();
  const ScopedEnv share_dir("MARO_DEATH_TEST_DIR", run_dir.string());
  const std::vector<std::string> args{(run_dir / "engine").string(), "5000", "5001", "TOKEN"};
  const auto started = std::chrono::steady_clock::now();
  // The block runs only in the child; the parent checks that the child exits with status 0, then
  // inspects timing and the log.
  EXPECT_EXIT(
      {
        maro::testing::LoopbackPeer silent(asio::ip::make_address("127.0.0.1"));
        silent.Answer(std::nullopt);
        // Listening but never accepting: the connection is made, the TLS handshake never ends.
        asio::io_context io;
        asio::ip::tcp::acceptor stalled(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto https_port = stalled.local_endpoint().port();
        RecordOperations();
        env_.operations.MainTun = [&](EngineState& state) {
          // This knock goes to a peer that never answers and has a 5 s deadline. It runs on a
          // detached thread, which the engine must not wait for.
          std::thread([&state, port = silent.port()] {
            const Bytes knock(64, 0x5a);
            (void)knock::SendUDP(state, state, knock, "127.0.0.1", 0, {}, {port, std::chrono::seconds(5)});
          }).detach();
          // The acceptor never accepts, so this request's handshake never completes.
          std::thread([https_port] {
            (void)http::HttpsGet("https://127.0.0.1:" + std::to_string(https_port) + "/sag/agent/");
          }).detach();
          // Waits up to about a second for the knock to reach the peer, then a little longer, so
          // both requests are in flight before MainTun returns.
          for (int i = 0; i < 100 && silent.Received().empty(); ++i) std::this_thread::sleep_for(10ms);
          std::this_thread::sleep_for(100ms);
          // Written last, so finding this line in the log shows that lines written just before the
          // exit are kept.
          logging::Error("quit with a knock and an HTTPS request in flight");
        };
        ExitEngine(RunEngine(args, state_, env_));
      },
      ::testing::ExitedWithCode(0), "");
  // This is measured in the parent across the whole child run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s)
      << "the engine waited for its tasks (the knock waits 5 s, the request 10 s)";
  const std::string log = ReadFile(run_dir / "proxy.log");
  EXPECT_NE(log.find("quit with a knock and an HTTPS request in flight"), std::string::npos) << log;
  EXPECT_NE(log.find("engine starting in"), std::string::npos) << log;
}

}  // namespace
}  // namespace maro::engine
