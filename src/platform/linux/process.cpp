// Running programs on Linux with posix_spawnp: found by name through PATH (a name with a slash
// is a path), arguments handed over as a vector, never through a shell.
//
// What the child gets:
// - standard input from /dev/null; standard output and standard error to /dev/null unless
//   captured. The engine's own standard output may carry its log, which a tool must not write
//   into, and the system's tools are run for their effect, not their talk (RunWithOutput
//   captures standard output only; RunWithCombinedOutput both).
// - no other descriptor: everything from 3 up is closed in the child, so a descriptor that some
//   library opened without O_CLOEXEC does not leak into tools either.
// - default signal dispositions and an empty signal mask, whatever the engine set for itself.
// - the engine's environment.
//
// A run with a time-out (RunWithOutputFor, RunWithCombinedOutputFor) puts the child in a process
// group of its own, so that a tool that hangs is killed together with whatever it started: a
// grandchild that inherited the output pipe would otherwise keep it open. Such a child does not
// get the terminal's signals, which is right for a tool run on the engine's behalf.
//
// Start does not wait, yet a child that ends must not stay behind as a zombie. Each started
// child gets a small detached thread that waits for exactly that process id. This leaves every
// other child alone (unlike ignoring SIGCHLD, which would make other code's waitpid fail, or a
// wait for any child, which would steal their statuses). Start is rare (a service start, the
// launcher's one command), so one thread per running started program is cheap. If the engine
// ends first, the child is handed to init, which reaps it.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/linux/unique_fd.h"

extern char** environ;

namespace maro::platform {
namespace {

using linux_impl::ErrorText;
using linux_impl::LastErrorText;
using linux_impl::UniqueFd;

// A runaway program must not fill the engine's memory; the outputs read here are a few lines.
constexpr std::size_t kOutputLimit = 16 * 1024 * 1024;

enum class Capture { None, Stdout, StdoutAndStderr };

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  // The descriptor plan of the child; 0 or an error number.
  int Plan(Capture capture, int write_fd) {
    if (!ok_) return ENOMEM;
    int error = 0;
    // Duplicate first: the pipe may itself sit on 0 or 2 if the engine closed those.
    if (capture != Capture::None) {
      error = error ? error : ::posix_spawn_file_actions_adddup2(&actions_, write_fd, 1);
    }
    if (capture == Capture::StdoutAndStderr) {
      error = error ? error : ::posix_spawn_file_actions_adddup2(&actions_, write_fd, 2);
    }
    error = error ? error : OpenNull(0, O_RDONLY);
    if (capture == Capture::None) error = error ? error : OpenNull(1, O_WRONLY);
    if (capture != Capture::StdoutAndStderr) error = error ? error : OpenNull(2, O_WRONLY);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    error = error ? error : ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
    return error;
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  int OpenNull(int fd, int flags) {
    return ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0);
  }

  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // Clean signal state for the child, and a process group of its own if asked; 0 or an error
  // number.
  int Plan(bool own_group) {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    int error = ::posix_spawnattr_setsigmask(&attr_, &none);
    error = error ? error : ::posix_spawnattr_setsigdefault(&attr_, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
      error = error ? error : ::posix_spawnattr_setpgroup(&attr_, 0);
    }
    return error ? error : ::posix_spawnattr_setflags(&attr_, flags);
  }

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Starts program; the error is the bare cause ("No such file or directory").
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                    Capture capture, int write_fd, bool own_group = false) {
  if (program.empty()) return Fail("empty program name");
  FileActions actions;
  if (const int error = actions.Plan(capture, write_fd)) return Fail(ErrorText(error));
  SpawnAttributes attributes;
  if (const int error = attributes.Plan(own_group)) return Fail(ErrorText(error));

  std::vector<std::string> strings;
  strings.reserve(args.size() + 1);
  strings.push_back(program);
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(strings.size() + 1);
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int error =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (error != 0) return Fail(ErrorText(error));
  return pid;
}

// The wait status of pid; EINTR is not a reason to give up on a child.
Result<int> WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait: " + LastErrorText());
  }
  return status;
}

// "exit status N" / "killed by signal N" for a status that is not a clean exit 0.
std::string StatusText(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up so that a wait never ends just short of it.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 60 * 60 * 1000));
}

// Reads everything from fd up to the limit, and, with a deadline, no longer than that:
// timed_out then tells that the deadline passed before the end of the output. Returns an error
// on a read failure or an overflow.
Result<std::string> ReadAll(int fd, std::optional<Clock::time_point> deadline = std::nullopt,
                            bool* timed_out = nullptr) {
  std::string output;
  char buffer[65536];
  for (;;) {
    if (deadline) {
      pollfd waiting{fd, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, MillisecondsLeft(*deadline));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Fail("wait for output: " + LastErrorText());
      }
      if (ready == 0) {
        if (Clock::now() < *deadline) continue;
        *timed_out = true;
        return output;
      }
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return output;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read output: " + LastErrorText());
    }
    if (output.size() + static_cast<std::size_t>(n) > kOutputLimit) {
      return Fail("output exceeds " + std::to_string(kOutputLimit) + " bytes");
    }
    output.append(buffer, static_cast<std::size_t>(n));
  }
}

// The wait status of pid if it ends before deadline; nothing when the deadline passed first. A
// child may close its output and still not end, so the wait is bounded too; it looks every few
// milliseconds (a run with a time-out is a rare, slow tool).
Result<std::optional<int>> WaitUntil(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return std::optional<int>(status);
    if (done < 0 && errno != EINTR) return Fail("wait: " + LastErrorText());
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 5)));
  }
}

// Kills a timed run's child and everything in its process group, and collects it.
void KillGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case the group could not be made
  static_cast<void>(WaitFor(pid));
}

Result<ProcessOutput> RunCapturing(const std::string& program, const std::vector<std::string>& args,
                                   Capture capture,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  const std::string context = "run " + program;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + std::max(*timeout, std::chrono::milliseconds(0));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(context + ": pipe: " + LastErrorText());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  const auto pid = Spawn(program, args, capture, write_end.get(), timeout.has_value());
  if (!pid) return Fail(pid.error(), context + ": cannot start");
  write_end.Close();  // else the read below never sees the end

  bool timed_out = false;
  auto output = ReadAll(read_end.get(), deadline, &timed_out);
  read_end.Close();
  const std::string timed_out_text =
      context + ": timed out after " + std::to_string(timeout ? timeout->count() : 0) + " ms";
  if (deadline) {
    if (!output || timed_out) {
      KillGroup(*pid);
      if (!output) return Fail(output.error(), context);
      return Fail(timed_out_text);
    }
    const auto status = WaitUntil(*pid, *deadline);
    if (!status) {
      KillGroup(*pid);
      return Fail(status.error(), context);
    }
    if (!*status) {
      KillGroup(*pid);
      return Fail(timed_out_text);
    }
    return ProcessOutput{ExitCode(**status), std::move(*output)};
  }
  if (!output) ::kill(*pid, SIGKILL);  // it would block on a pipe nobody reads any more
  const auto status = WaitFor(*pid);
  if (!output) return Fail(output.error(), context);
  if (!status) return Fail(status.error(), context);
  return ProcessOutput{ExitCode(*status), std::move(*output)};
}

void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] { static_cast<void>(WaitFor(pid)); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the child stays a zombie until the engine ends and init takes it.
    // Nothing else can be done without disturbing other children.
  }
}

class LinuxProcessRunner final : public ProcessRunner {
 public:
  Status Run(const std::string& program, const std::vector<std::string>& args) override {
    const std::string context = "run " + program;
    const auto pid = Spawn(program, args, Capture::None, -1, true);
    if (!pid) return Fail(pid.error(), context + ": cannot start");
    const auto status = WaitUntil(*pid, Clock::now() + kToolTimeout);
    if (!status) {
      KillGroup(*pid);
      return Fail(status.error(), context);
    }
    if (!*status) {
      KillGroup(*pid);
      return Fail(context + ": timed out after " + std::to_string(kToolTimeout.count()) + " ms");
    }
    if (WIFEXITED(**status) && WEXITSTATUS(**status) == 0) return {};
    return Fail(context + ": " + StatusText(**status));
  }

  Status Start(const std::string& program, const std::vector<std::string>& args,
               bool hidden) override {
    static_cast<void>(hidden);  // no windows here
    const auto pid = Spawn(program, args, Capture::None, -1);
    if (!pid) return Fail(pid.error(), "start " + program + ": cannot start");
    ReapInBackground(*pid);
    return {};
  }

  Result<ProcessOutput> RunWithOutput(const std::string& program,
                                      const std::vector<std::string>& args) override {
    return RunCapturing(program, args, Capture::Stdout, kToolTimeout);
  }

  Result<ProcessOutput> RunWithCombinedOutput(const std::string& program,
                                              const std::vector<std::string>& args) override {
    return RunCapturing(program, args, Capture::StdoutAndStderr, kToolTimeout);
  }

  Result<ProcessOutput> RunWithOutputFor(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) override {
    return RunCapturing(program, args, Capture::Stdout, timeout);
  }

  Result<ProcessOutput> RunWithCombinedOutputFor(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds timeout) override {
    return RunCapturing(program, args, Capture::StdoutAndStderr, timeout);
  }
};

}  // namespace

ProcessRunner& SystemProcessRunner() {
  static LinuxProcessRunner runner;
  return runner;
}

}  // namespace maro::platform
