// Runs bounded in time: a tool that hangs, in any of the ways a tool can hang, is killed with
// what it started, and the caller gets its answer in about the time-out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace maro::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProcessTimeoutTest, HungToolsAreKilledAtTheTimeOut) {
  testing::TempDir dir;
  const std::string pids = (dir / "pids").string();
  struct Case {
    const char* name;
    std::string script;
  };
  // Each script records the process ids that must be gone afterwards.
  const std::vector<Case> cases = {
      {"sleeps", "echo $$ >> " + pids + "; echo partial; exec sleep 30"},
      {"leaves a child holding its output",
       "sleep 30 & echo $! >> " + pids + "; echo $$ >> " + pids + "; echo started"},
      {"closes its output and keeps running",
       "echo $$ >> " + pids + "; exec >/dev/null 2>&1; exec sleep 30"},
      {"writes without end", "echo $$ >> " + pids + "; exec yes > /dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(dir / "pids", "");
    const auto begin = Clock::now();
    const auto result = SystemProcessRunner().RunWithCombinedOutputFor("sh", {"-c", c.script}, 300ms);
    const auto took = Clock::now() - begin;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "run sh: timed out after 300 ms");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    std::istringstream in(testing::ReadFile(dir / "pids"));
    int count = 0;
    for (int pid = 0; in >> pid; ++count) {
      // Killed and collected (the child by us, a grandchild by init, which may take a moment).
      for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " survived";
    }
    EXPECT_GT(count, 0);
  }
}

TEST(ProcessTimeoutTest, ToolsThatEndInTimeAnswerAsWithoutTimeOut) {
  struct Case {
    std::vector<std::string> args;
    bool combined;
    int exit_code;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"-c", "echo out; echo err >&2; exit 3"}, true, 3, "out\nerr\n"},
      {{"-c", "echo out; echo err >&2"}, false, 0, "out\n"},
      {{"-c", "kill -9 $$"}, true, -1, ""},
      {{"-c", "head -c 200000 /dev/zero"}, false, 0, std::string(200000, '\0')},
  };
  for (const auto& c : cases) {
    const auto result = c.combined
                            ? SystemProcessRunner().RunWithCombinedOutputFor("sh", c.args, 10s)
                            : SystemProcessRunner().RunWithOutputFor("sh", c.args, 10s);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.args[1];
    EXPECT_EQ(result->output, c.output) << c.args[1];
  }
  const auto missing = SystemProcessRunner().RunWithCombinedOutputFor("maro-no-such-tool", {}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "run maro-no-such-tool: cannot start: No such file or directory");
}

}  // namespace
}  // namespace maro::platform
