// A ProcessRunner for tests: records every call and answers from a table the test fills.
// Errors read like the system runner's ("run netsh: exit status 1", "run wmic: cannot start:
// No such file or directory"). Safe to use from several threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace maro::testing {

class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  enum class Kind { Run, Start, RunWithOutput, RunWithCombinedOutput };

  struct Call {
    Kind kind = Kind::Run;
    std::string program;
    std::vector<std::string> args;
    bool hidden = false;  // Start only
    // Program and arguments joined by blanks, for readable expectations.
    std::string Text() const;
    friend bool operator==(const Call&, const Call&) = default;
  };

  struct Answer {
    int exit_code = 0;
    std::string output;
    bool fails_to_start = false;  // as if the program did not exist
  };

  // The answer to every call of program, or of program with exactly args (which wins). A later
  // answer for the same call replaces the earlier. Unscripted calls exit 0 with no output.
  void SetAnswer(const std::string& program, Answer answer);
  void SetAnswer(const std::string& program, const std::vector<std::string>& args, Answer answer);

  std::vector<Call> calls() const;
  std::vector<Call> CallsTo(const std::string& program) const;
  // Text() of every call, in order.
  std::vector<std::string> CallTexts() const;
  void ClearCalls();

  Status Run(const std::string& program, const std::vector<std::string>& args) override;
  Status Start(const std::string& program, const std::vector<std::string>& args,
               bool hidden) override;
  Result<platform::ProcessOutput> RunWithOutput(const std::string& program,
                                                const std::vector<std::string>& args) override;
  Result<platform::ProcessOutput> RunWithCombinedOutput(
      const std::string& program, const std::vector<std::string>& args) override;

 private:
  Answer Record(Call call);

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, Answer> by_program_;
  std::map<std::pair<std::string, std::vector<std::string>>, Answer> by_command_;
};

}  // namespace maro::testing
