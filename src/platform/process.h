// Starting other programs by name through the search path with an argument vector. Never
// through a shell: an argument is passed to the program exactly as given.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace maro::platform {

struct ProcessOutput {
  // The exit status; -1 when the program was ended by a signal.
  int exit_code = 0;
  // What the program wrote on standard output (RunWithCombinedOutput: and on standard error,
  // interleaved as written).
  std::string output;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs and waits. A failure to start, a signal or a non-zero exit is an error whose text
  // names the program.
  virtual Status Run(const std::string& program, const std::vector<std::string>& args) = 0;
  // Starts and does not wait. hidden asks for no visible window where the system has windows.
  virtual Status Start(const std::string& program, const std::vector<std::string>& args,
                       bool hidden) = 0;
  // Runs, waits and returns what the program wrote on standard output with its exit code; only
  // a failure to start (or to read) is an error.
  virtual Result<ProcessOutput> RunWithOutput(const std::string& program,
                                              const std::vector<std::string>& args) = 0;
  // Like RunWithOutput, but standard error goes into output too (`wmic`'s serial numbers are
  // read this way). A runner that has no such mode says so.
  virtual Result<ProcessOutput> RunWithCombinedOutput(const std::string& program,
                                                      const std::vector<std::string>& args) {
    static_cast<void>(args);
    return Fail("run " + program + ": combined output is not supported by this runner");
  }
  // RunWithOutput and RunWithCombinedOutput bounded in time: a program still running when
  // timeout has passed is killed, together with what it started, and the run is an error
  // "run <program>: timed out after <N> ms" (its output is dropped). A tool that hangs must not
  // hold up its caller for ever. The runner's own time-out mode kills; these defaults, for
  // runners whose programs can't hang (a test's table), run without a bound.
  virtual Result<ProcessOutput> RunWithOutputFor(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds timeout) {
    static_cast<void>(timeout);
    return RunWithOutput(program, args);
  }
  virtual Result<ProcessOutput> RunWithCombinedOutputFor(const std::string& program,
                                                         const std::vector<std::string>& args,
                                                         std::chrono::milliseconds timeout) {
    static_cast<void>(timeout);
    return RunWithCombinedOutput(program, args);
  }
};

// The longest any program the engine runs may take. The system's runner bounds Run,
// RunWithOutput and RunWithCombinedOutput by it (the ...For calls by their own time-out): a
// Windows tool that hangs costs its caller 30 s, never the engine's progress.
inline constexpr std::chrono::milliseconds kToolTimeout{30000};

// The system's runner.
ProcessRunner& SystemProcessRunner();

}  // namespace maro::platform
