/*
 * Checks SystemProcessRunner on Linux. Run reports only how a program ended. RunWithOutput returns
 * standard output with an exit code, RunWithCombinedOutput adds standard error to that output, and
 * Start launches a program without waiting. Failure messages begin with "run" or "start" and the
 * program name, followed by the exit status, the signal or the start error. The tests also fix
 * what a child starts with: arguments passed without a shell, empty input, no stray descriptors,
 * default signal handling and a cap on output.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace maro::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunnerTest, RunReportsHowTheProgramEnded) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string error;  // empty: success
  };
  // Names without a slash, such as true and sh, are found by name, while paths with a slash are
  // used as given. Both kinds report the system's "No such file or directory" text when absent;
  // the empty name gets a message of its own.
  const std::vector<Case> cases = {
      {"true", {}, ""},
      {"false", {}, "run false: exit status 1"},
      {"sh", {"-c", "exit 3"}, "run sh: exit status 3"},
      {"sh", {"-c", "kill -9 $$"}, "run sh: killed by signal 9"},
      {"maro-no-such-program",
       {},
       "run maro-no-such-program: cannot start: No such file or directory"},
      {"/nonexistent/dir/tool",
       {},
       "run /nonexistent/dir/tool: cannot start: No such file or directory"},
      {"", {}, "run : cannot start: empty program name"},
  };
  for (const auto& c : cases) {
    const Status status = SystemProcessRunner().Run(c.program, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << c.program << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.has_value()) << c.program;
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

// No shell sits between us and the program: every byte of every argument arrives as given.
TEST(ProcessRunnerTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "",     "a b",   "it's",      "\"quoted\"",        "$HOME",    "*",        "`id`",
      "a\\b", "tab\t", "new\nline", "\xC3\xBCn\xC3\xAF", "; echo x", "--flag=1", "%s %d",
  };
  // With sh -c, the word after the script becomes $0, so "sh" here is only a name and every later
  // argument lands in "$@". printf then ends each argument with a NUL byte, which no argument
  // contains, so even "new\nline" splits back unambiguously.
  std::vector<std::string> command = {"-c", "printf '%s\\0' \"$@\"", "sh"};
  command.insert(command.end(), args.begin(), args.end());
  const auto result = SystemProcessRunner().RunWithOutput("sh", command);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->exit_code, 0);

  std::vector<std::string> received;
  std::size_t start = 0;
  // The output is cut at each NUL, so the empty first argument comes back as an empty piece.
  // Because printf ends every argument with a NUL, no bytes are left after the last one.
  for (std::size_t i = 0; i < result->output.size(); ++i) {
    if (result->output[i] != '\0') continue;
    received.push_back(result->output.substr(start, i - start));
    start = i + 1;
  }
  EXPECT_EQ(received, args);
}

TEST(ProcessRunnerTest, OutputIsCapturedWithTheExitCode) {
  const std::vector<std::string> script = {"-c", "echo out; echo err >&2; exit 4"};
  const auto plain = SystemProcessRunner().RunWithOutput("sh", script);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->exit_code, 4);
  EXPECT_EQ(plain->output, "out\n");

  const auto combined = SystemProcessRunner().RunWithCombinedOutput("sh", script);
  ASSERT_TRUE(combined.has_value()) << combined.error().message();
  EXPECT_EQ(combined->exit_code, 4);
  EXPECT_EQ(combined->output, "out\nerr\n");

  const auto killed = SystemProcessRunner().RunWithOutput("sh", {"-c", "echo x; kill -9 $$"});
  ASSERT_TRUE(killed.has_value());
  // A child killed by a signal has no exit status. RunWithOutput reports this as exit_code -1, not
  // as an error, and keeps what was printed before the kill.
  EXPECT_EQ(killed->exit_code, -1);
  EXPECT_EQ(killed->output, "x\n");

  const auto missing = SystemProcessRunner().RunWithOutput("maro-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "run maro-no-such-program: cannot start: No such file or directory");

  // Standard input is empty, not the engine's: a reader ends at once.
  const auto cat = SystemProcessRunner().RunWithOutput("cat", {});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->output, "");
}

TEST(ProcessRunnerTest, EndlessOutputIsCutOffWithAnError) {
  const auto start = std::chrono::steady_clock::now();
  const auto result = SystemProcessRunner().RunWithOutput("yes", {});
  ASSERT_FALSE(result.has_value());
  // yes writes forever, so the run can only end by reaching the byte cap named in the message. The
  // 30 s bound shows the cut comes promptly instead of the run hanging.
  EXPECT_EQ(result.error().message(), "run yes: output exceeds 16777216 bytes");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A descriptor somebody opened without close-on-exec must not reach the tools.
TEST(ProcessRunnerTest, ChildrenInheritNoStrayDescriptors) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  // Moving the descriptor to 100 gives the script a fixed number to look for under /proc/$$/fd.
  // The original descriptor is then closed, so only 100 remains open.
  ASSERT_EQ(::dup2(fd, 100), 100);
  ::close(fd);
  const auto result = SystemProcessRunner().RunWithOutput(
      "sh", {"-c", "if [ -e /proc/$$/fd/100 ]; then echo open; else echo closed; fi"});
  ::close(100);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->output, "closed\n");
}

// What the engine ignores for itself (SIGPIPE, typically) is default again in its tools.
TEST(ProcessRunnerTest, ChildrenStartWithDefaultSignalHandling) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  // The parent ignores SIGPIPE and saves its old action. The shell's kill -PIPE on itself ends the
  // shell only if the child's SIGPIPE was reset to default; if the ignore were inherited, exit 0
  // would be reached and Run would succeed.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  const Status status = SystemProcessRunner().Run("sh", {"-c", "kill -PIPE $$; exit 0"});
  ::sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "run sh: killed by signal 13");
}

// Children of this process called comm, with their states.
std::vector<char> ChildStates(const std::string& comm) {
  std::vector<char> states;
  const std::string me = std::to_string(::getpid());
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process that exits during the scan may leave a stat file that cannot be read; such entries
    // are skipped.
    if (!std::getline(stat, line)) continue;
    // The command name sits in parentheses and may itself contain spaces or parentheses, so the
    // last ')' ends it. A space, the one-letter state and another space follow, which puts the
    // state at close + 2 and the parent id at close + 4.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) {
      continue;
    }
    const char state = line[close + 2];
    const std::string rest = line.substr(close + 4);
    const std::string ppid = rest.substr(0, rest.find(' '));
    if (ppid == me && line.substr(open + 1, close - open - 1) == comm) states.push_back(state);
  }
  return states;
}

TEST(ProcessRunnerTest, StartDoesNotWaitAndLeavesNoZombie) {
  const std::string program = "sleep";
  // No sleep child may exist beforehand, or the counts below would include it.
  ASSERT_TRUE(ChildStates(program).empty());
  const auto before = std::chrono::steady_clock::now();
  // Start has to return well before the half-second sleep ends, so it does not wait for the child.
  ASSERT_TRUE(SystemProcessRunner().Start(program, {"0.5"}, true).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms);
  EXPECT_EQ(ChildStates(program).size(), 1u);

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A child that exited but was never collected would stay listed with state Z. The list becoming
  // empty therefore shows the child was reaped, not merely finished.
  while (!ChildStates(program).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ChildStates(program).empty()) << "state " << ChildStates(program).front();

  // A start failure is still reported at once, with "start" in place of "run" in the message.
  const Status missing = SystemProcessRunner().Start("maro-no-such-program", {}, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "start maro-no-such-program: cannot start: No such file or directory");
}

}  // namespace
}  // namespace maro::platform
