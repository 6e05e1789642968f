/*
 * Checks FakeProcessRunner. Answers are set per program or per exact argument list, and a non-zero
 * exit status or a start failure becomes an error naming the call. A program with no answer
 * succeeds, and every call is recorded in order with its kind, program, arguments and flag until
 * ClearCalls.
 */
#include "support/fake_process_runner.h"

#include <gtest/gtest.h>

namespace maro::testing {
namespace {

using Kind = FakeProcessRunner::Kind;

TEST(FakeProcessRunnerTest, RecordsCallsAndAnswersFromItsTable) {
  FakeProcessRunner runner;
  // The program-wide answer covers every netsh call except the exact list {"interface", "show"},
  // whose own answer wins.
  runner.SetAnswer("netsh", {.exit_code = 1, .output = "", .fails_to_start = false});
  runner.SetAnswer("netsh", {"interface", "show"},
                   {.exit_code = 0, .output = "ok", .fails_to_start = false});
  runner.SetAnswer("wmic", {.exit_code = 0, .output = "SerialNumber\r\n", .fails_to_start = false});
  runner.SetAnswer("sc", {.exit_code = 0, .output = "", .fails_to_start = true});

  EXPECT_EQ(runner.Run("netsh", {"a", "b c"}).error().message(), "run netsh: exit status 1");
  EXPECT_TRUE(runner.Run("netsh", {"interface", "show"}).has_value());
  EXPECT_EQ(runner.RunWithOutput("netsh", {"interface", "show"})->output, "ok");
  EXPECT_EQ(runner.RunWithCombinedOutput("wmic", {"bios", "get", "serialnumber"})->output,
            "SerialNumber\r\n");
  EXPECT_EQ(runner.Start("sc", {"start", "MarovendiService"}, true).error().message(),
            "start sc: cannot start: No such file or directory");
  EXPECT_EQ(runner.Run("sc", {}).error().message(),
            "run sc: cannot start: No such file or directory");
  // route has no answer set, so the call succeeds.
  EXPECT_TRUE(runner.Run("route", {"print"}).has_value());

  const auto calls = runner.calls();
  // Seven calls: netsh three times, then wmic, Start of sc, Run of sc and route. So index 3 is the
  // wmic call and index 4 the Start with its true flag.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0], (FakeProcessRunner::Call{Kind::Run, "netsh", {"a", "b c"}, false}));
  EXPECT_EQ(calls[3].kind, Kind::RunWithCombinedOutput);
  EXPECT_EQ(calls[4],
            (FakeProcessRunner::Call{Kind::Start, "sc", {"start", "MarovendiService"}, true}));
  EXPECT_EQ(runner.CallsTo("netsh").size(), 3u);
  EXPECT_EQ(runner.CallTexts().back(), "route print");
  runner.ClearCalls();
  EXPECT_TRUE(runner.calls().empty());
}

}  // namespace
}  // namespace maro::testing
