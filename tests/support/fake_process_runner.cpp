/*
 * Records calls and answers them from two tables under one mutex: an exact program-plus-arguments
 * table that wins over a per-program table. Every process method hands its call to Record, which
 * picks the answer and appends the call under the same lock, then turns the answer into the system
 * runner's error text or output. A call with no scripted answer gets a default Answer: it starts,
 * exits 0 and prints nothing.
 */
#include "support/fake_process_runner.h"

namespace maro::testing {
namespace {

constexpr const char* kNotFound = "No such file or directory";

}  // namespace

// Joined with single blanks and no quoting, so args {"a b"} and {"a", "b"} give the same text.
std::string FakeProcessRunner::Call::Text() const {
  std::string text = program;
  for (const auto& arg : args) text += " " + arg;
  return text;
}

void FakeProcessRunner::SetAnswer(const std::string& program, Answer answer) {
  const std::lock_guard lock(mutex_);
  by_program_[program] = std::move(answer);
}

void FakeProcessRunner::SetAnswer(const std::string& program, const std::vector<std::string>& args,
                                  Answer answer) {
  const std::lock_guard lock(mutex_);
  // The key is the whole argument vector, so {"a"} and {"a", ""} are different commands.
  by_command_[{program, args}] = std::move(answer);
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FakeProcessRunner::Call> FakeProcessRunner::CallsTo(const std::string& program) const {
  const std::lock_guard lock(mutex_);
  std::vector<Call> matching;
  for (const auto& call : calls_) {
    if (call.program == program) matching.push_back(call);
  }
  return matching;
}

// Takes a copy through calls() and builds the texts outside the lock.
std::vector<std::string> FakeProcessRunner::CallTexts() const {
  std::vector<std::string> texts;
  for (const auto& call : calls()) texts.push_back(call.Text());
  return texts;
}

void FakeProcessRunner::ClearCalls() {
  const std::lock_guard lock(mutex_);
  calls_.clear();
}

FakeProcessRunner::Answer FakeProcessRunner::Record(Call call) {
  const std::lock_guard lock(mutex_);
  Answer answer;
  // The exact command is looked up first; the program-wide answer applies only when no exact one
  // exists.
  if (const auto exact = by_command_.find({call.program, call.args}); exact != by_command_.end()) {
    answer = exact->second;
  } else if (const auto any = by_program_.find(call.program); any != by_program_.end()) {
    answer = any->second;
  }
  // Appended under the same lock as the lookup, so calls_ holds calls in the order Record ran.
  calls_.push_back(std::move(call));
  return answer;
}

Status FakeProcessRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  const Answer answer = Record({Kind::Run, program, args, false});
  // Start failure is checked before the exit code: an answer with fails_to_start and exit_code 1
  // reports "cannot start".
  if (answer.fails_to_start) return Fail("run " + program + ": cannot start: " + kNotFound);
  if (answer.exit_code != 0) {
    return Fail("run " + program + ": exit status " + std::to_string(answer.exit_code));
  }
  return {};
}

Status FakeProcessRunner::Start(const std::string& program, const std::vector<std::string>& args,
                                bool hidden) {
  const Answer answer = Record({Kind::Start, program, args, hidden});
  // Start ignores exit_code and output; only a start failure is reported.
  if (answer.fails_to_start) return Fail("start " + program + ": cannot start: " + kNotFound);
  return {};
}

Result<platform::ProcessOutput> FakeProcessRunner::RunWithOutput(
    const std::string& program, const std::vector<std::string>& args) {
  const Answer answer = Record({Kind::RunWithOutput, program, args, false});
  if (answer.fails_to_start) return Fail("run " + program + ": cannot start: " + kNotFound);
  // Unlike Run, a nonzero exit code is no error here; it comes back with the output for the caller
  // to judge.
  return platform::ProcessOutput{answer.exit_code, answer.output};
}

Result<platform::ProcessOutput> FakeProcessRunner::RunWithCombinedOutput(
    const std::string& program, const std::vector<std::string>& args) {
  const Answer answer = Record({Kind::RunWithCombinedOutput, program, args, false});
  if (answer.fails_to_start) return Fail("run " + program + ": cannot start: " + kNotFound);
  // Answers exactly as RunWithOutput; the recorded Kind is the only difference.
  return platform::ProcessOutput{answer.exit_code, answer.output};
}

}  // namespace maro::testing
