// Repeats of one log statement on a path that runs for every packet. Under overload such a line
// (a full UDP queue, a failing adapter write with its packet dump) would be written thousands of
// times a second, synchronously, by the thread that should be moving packets. A RepeatLimiter
// lets the first occurrence through unchanged, counts the repeats that follow, and hands out one
// summary a period (a second) while they go on; nothing is summarised when nothing was held back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace maro::logging {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit RepeatLimiter(Clock::duration period = std::chrono::seconds(1), Now now = {});

  struct Decision {
    // Write this occurrence in full.
    bool write = false;
    // Repeats held back since the last line or summary, to be reported now (0: no summary).
    std::uint64_t suppressed = 0;
    // From the start of the period they were counted in to the last of them.
    Clock::duration span{};
  };

  // One occurrence of the line. The first is written; repeats within the period are counted;
  // the first repeat after the period ends closes it with a summary of the count. A line that
  // comes after a quiet period (no repeat for a whole period) is written in full again, together
  // with the summary of what was still pending.
  Decision Admit();

  // What is still held back, taken now (the owner stops, or a caller wants the tail reported);
  // the next occurrence is written as a first one.
  Decision TakePending();

 private:
  const Clock::duration period_;
  const Now now_;
  std::mutex mutex_;
  bool open_ = false;
  Clock::time_point window_start_{};
  Clock::time_point last_suppressed_{};
  std::uint64_t suppressed_ = 0;
};

// The text of a summary: `what` is the fixed part of the line that was held back.
std::string RepeatSummary(std::string_view what, std::uint64_t suppressed,
                          RepeatLimiter::Clock::duration span);

// A rate-limited log statement. `write` writes the line exactly as it would be written without
// the limit (it may write several lines, e.g. an error and its dump: they come and go together);
// a summary goes through `log` at level error, with the location of the statement.
//
// Repeats are occurrences of the same line: `variant` is the part of it that changes the line's
// meaning (an error's text; empty when the line is fixed). A different variant is a different
// line: it is written, and what the previous one held back is summarised first. Keeping the
// variant costs an allocation only when it changes.
class LimitedLine {
 public:
  explicit LimitedLine(std::string what,
                       RepeatLimiter::Clock::duration period = std::chrono::seconds(1),
                       RepeatLimiter::Now now = {})
      : what_(std::move(what)), limiter_(period, std::move(now)) {}

  template <class Write>
  void operator()(const Logger& log, std::string_view variant, Write&& write,
                  std::source_location where = std::source_location::current()) {
    if (Admit(log, variant, where)) std::forward<Write>(write)();
  }
  template <class Write>
  void operator()(const Logger& log, Write&& write,
                  std::source_location where = std::source_location::current()) {
    if (Admit(log, {}, where)) std::forward<Write>(write)();
  }

  // Writes the summary of what is still held back, if anything.
  void Flush(const Logger& log, std::source_location where = std::source_location::current());

 private:
  // Counts one occurrence and writes the summaries that are due; true to write it.
  bool Admit(const Logger& log, std::string_view variant, const std::source_location& where);

  const std::string what_;
  std::mutex mutex_;
  std::string variant_;  // guarded by mutex_
  RepeatLimiter limiter_;
};

}  // namespace maro::logging
