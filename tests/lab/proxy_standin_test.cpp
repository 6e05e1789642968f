// The lab's filter library keeps a call log for the end-to-end tests: one whole line per call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynlib.h"
#include "platform/filter_abi.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Keeps the loaded library next to the entry points bound from it, so the function pointers stay
// valid for as long as the Standin exists.
struct Standin {
  std::unique_ptr<maro::platform::DynamicLibrary> library;
  FilterInitFn Init = nullptr;
  FilterModeFn Ban = nullptr, Global = nullptr, Dns = nullptr;
  FilterStopFn StopBan = nullptr, StopGlobal = nullptr, StopDns = nullptr;
  FilterQueryRealIPFn QueryRealIP = nullptr;
};

// Looks a symbol up by name. If it is missing, records a non-fatal test failure naming it and
// returns nullptr. Otherwise it casts the untyped address to the given function type.
template <class Fn>
Fn Bind(const maro::platform::DynamicLibrary& library, const char* name) {
  auto symbol = library.Symbol(name);
  EXPECT_TRUE(symbol) << name;
  return symbol ? reinterpret_cast<Fn>(*symbol) : nullptr;
}

Standin Load() {
  Standin s;
  // MARO_STANDIN_DLL is the library path supplied at build time.
  auto library = maro::platform::LoadLibraryAt(MARO_STANDIN_DLL);
  EXPECT_TRUE(library) << (library ? "" : library.error().message());
  // If loading fails, every pointer stays null, and each test's ASSERT_TRUE on the pointers then
  // stops it.
  if (!library) return s;
  s.library = std::move(*library);
  s.Init = Bind<FilterInitFn>(*s.library, "Init");
  s.Ban = Bind<FilterModeFn>(*s.library, "Ban");
  s.Global = Bind<FilterModeFn>(*s.library, "Global");
  s.Dns = Bind<FilterModeFn>(*s.library, "Dns");
  s.StopBan = Bind<FilterStopFn>(*s.library, "StopBan");
  s.StopGlobal = Bind<FilterStopFn>(*s.library, "StopGlobal");
  s.StopDns = Bind<FilterStopFn>(*s.library, "StopDns");
  s.QueryRealIP = Bind<FilterQueryRealIPFn>(*s.library, "QueryRealIP");
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, and a final newline does not produce an empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs a blocking mode call on a thread and stops it; the stop is repeated until the mode has
// returned, since a stop that comes before the mode runs is (harmlessly) ignored.
bool RunAndStop(FilterModeFn mode, FilterStopFn stop, std::int32_t id) {
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    mode(id);
    returned = true;
  });
  // The loop gives up after 5 s of stops that don't end the mode, and the caller gets false.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!returned && std::chrono::steady_clock::now() < deadline) {
    // The 20 ms sleep between stops keeps the loop from spinning while the mode thread starts.
    std::this_thread::sleep_for(20ms);
    stop();
  }
  if (!returned) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

// Consecutive repeats of a stop line count once (see RunAndStop).
std::vector<std::string> Squeezed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // Only repeated stop lines are merged, so a doubled Init, mode or query line still counts
    // against the expected log.
    if (!out.empty() && out.back() == line && line.starts_with("Stop")) continue;
    out.push_back(line);
  }
  return out;
}

TEST(ProxyStandinLog, OneLinePerCallAndNeverTheLocalToken) {
  maro::testing::TempDir dir;
  const std::string log = (dir / "filter.log").string();
  // The variable names the log file for the library while this test runs.
  const maro::testing::ScopedEnv env("MARO_FILTER_LOG", log);
  const Standin s = Load();
  ASSERT_TRUE(s.Init && s.Ban && s.StopBan && s.Global && s.StopGlobal && s.Dns && s.StopDns &&
              s.QueryRealIP);

  // The expected log writes the first argument as its length: the JSON text here is 25 characters,
  // and "null" is 4. The last argument, the token, never appears.
  s.Init(R"({"c1":{"client_id":"c1"}})", 8000, "198.51.100.1", 443, "local-token-s3cr3t");
  // A controller text can't add a field or a line.
  s.Init("null", 8000, "ctl example\nStopBan", 443, "local-token-s3cr3t");
  ASSERT_TRUE(RunAndStop(s.Ban, s.StopBan, 3));
  ASSERT_TRUE(RunAndStop(s.Global, s.StopGlobal, 4));
  ASSERT_TRUE(RunAndStop(s.Dns, s.StopDns, 9));
  // The answer buffer is sized by the library's own constant, and the test ignores its contents
  // and the port.
  char buffer[maro::filter::kRealIpBufferSize] = {};
  std::int32_t port = 0;
  s.QueryRealIP("13.0.0.1", 50123, buffer, &port);

  const std::string text = maro::testing::ReadFile(log);
  // The token string must be absent from the whole file, not just from the expected lines.
  EXPECT_EQ(text.find("local-token-s3cr3t"), std::string::npos);
  EXPECT_EQ(Squeezed(Lines(text)), (std::vector<std::string>{
                                       "Init 25 8000 198.51.100.1 443",
                                       "Init 4 8000 ctl?example?StopBan 443",
                                       "Ban 3",
                                       "StopBan",
                                       "Global 4",
                                       "StopGlobal",
                                       "Dns 9",
                                       "StopDns",
                                       "QueryRealIP 13.0.0.1 50123",
                                   }));
}

TEST(ProxyStandinLog, CallsFromManyThreadsLeaveWholeLines) {
  maro::testing::TempDir dir;
  const std::string log = (dir / "filter.log").string();
  const maro::testing::ScopedEnv env("MARO_FILTER_LOG", log);
  const Standin s = Load();
  ASSERT_TRUE(s.QueryRealIP);
  constexpr int kThreads = 8;
  // 8 threads × 200 calls = 1600 lines expected, with none lost and none merged.
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&s, t] {
      // Long addresses, so that a line split across writes would show.
      const std::string address = "2001:db8:" + std::to_string(t) + ":aaaa:bbbb:cccc:dddd:eeee";
      for (int i = 0; i < kCalls; ++i) {
        char buffer[maro::filter::kRealIpBufferSize] = {};
        std::int32_t port = 0;
        s.QueryRealIP(address.c_str(), 1000 + i, buffer, &port);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = Lines(maro::testing::ReadFile(log));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kCalls));
  // The ports 1000 to 1199 all fit 1\d{3}. regex_match requires the whole line to match, so a
  // fragment or a joined line fails.
  const std::regex whole(R"(QueryRealIP 2001:db8:[0-7]:aaaa:bbbb:cccc:dddd:eeee 1\d{3})");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(ProxyStandinLog, NothingIsWrittenWithoutTheVariable) {
  maro::testing::TempDir dir;
  // Set to an empty value, the variable counts as unset, so the library must create no file in the
  // directory.
  const maro::testing::ScopedEnv env("MARO_FILTER_LOG", "");
  const Standin s = Load();
  ASSERT_TRUE(s.Init);
  s.Init("null", 1, "198.51.100.1", 2, "t");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
