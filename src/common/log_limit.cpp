/*
 * Implements the counting behind rate-limited log lines. RepeatLimiter keeps, under its own mutex,
 * whether a run is open, when the current window started, how many repeats were held back and when
 * the last came. Admit advances that state for each occurrence, and TakePending empties it.
 * LimitedLine pairs one limiter with the last variant seen and restarts the run when the variant
 * changes. It turns any count it gets back into an error-level summary through RepeatSummary.
 */
#include "common/log_limit.h"

#include <string>

namespace maro::logging {

RepeatLimiter::RepeatLimiter(Clock::duration period, Now now)
    : period_(period), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

RepeatLimiter::Decision RepeatLimiter::Admit() {
  const auto now = now_();
  const std::lock_guard lock(mutex_);
  Decision decision;
  if (!open_) {
    open_ = true;
    window_start_ = now;
    decision.write = true;
    return decision;
  }
  // Inside the period an occurrence is only counted, and the returned Decision has write false and
  // no count.
  if (now - window_start_ < period_) {
    ++suppressed_;
    last_suppressed_ = now;
    return decision;
  }
  // The period is over.
  if (suppressed_ == 0) {
    // Nothing was held back: this is a fresh occurrence.
    window_start_ = now;
    decision.write = true;
    return decision;
  }
  decision.suppressed = suppressed_;
  decision.span = last_suppressed_ - window_start_;
  // Example with a one-second period: a line is written at 0 s and repeats come at 0.2 s and 0.5
  // s. An occurrence at 1.3 s reports 2 repeats over 0.5 s. The last repeat was only 0.8 s
  // earlier, so this one is not written. Instead it becomes the first count of a window that
  // starts at 1.3 s.
  const bool quiet = now - last_suppressed_ >= period_;
  window_start_ = now;
  if (quiet) {
    // The repeats had stopped; this one starts a new run and is written in full.
    suppressed_ = 0;
    decision.write = true;
  } else {
    suppressed_ = 1;
    last_suppressed_ = now;
  }
  return decision;
}

RepeatLimiter::Decision RepeatLimiter::TakePending() {
  const std::lock_guard lock(mutex_);
  Decision decision;
  decision.suppressed = suppressed_;
  if (suppressed_ != 0) decision.span = last_suppressed_ - window_start_;
  suppressed_ = 0;
  // What comes next starts afresh.
  open_ = false;
  return decision;
}

std::string RepeatSummary(std::string_view what, std::uint64_t suppressed,
                          RepeatLimiter::Clock::duration span) {
  // Seconds to one decimal.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  // Rounds to tenths of a second, so 1249 ms gives 12 and is printed as 1.2s.
  const auto tenths = (ms + 50) / 100;
  std::string text = std::to_string(suppressed) + " repeats in " + std::to_string(tenths / 10) +
                     "." + std::to_string(tenths % 10) + "s not written: ";
  text += what;
  return text;
}

}  // namespace maro::logging

namespace maro::logging {

namespace {

void WriteSummary(const Logger& log, std::string_view what, std::string_view variant,
                  const RepeatLimiter::Decision& decision, const std::source_location& where) {
  if (decision.suppressed == 0 || !log.Enabled(Level::Error)) return;
  std::string line(what);
  line += variant;
  log.Write(Level::Error, RepeatSummary(line, decision.suppressed, decision.span), where);
}

}  // namespace

bool LimitedLine::Admit(const Logger& log, std::string_view variant,
                        const std::source_location& where) {
  RepeatLimiter::Decision previous;
  std::string previous_variant;
  RepeatLimiter::Decision decision;
  std::string summary_variant;
  {
    const std::lock_guard lock(mutex_);
    // When the variant changes, what the old variant held back is taken first. That also reopens
    // the limiter, so the new line is written as a first occurrence.
    if (variant != variant_) {
      previous = limiter_.TakePending();
      if (previous.suppressed != 0) previous_variant = variant_;
      variant_.assign(variant);
    }
    decision = limiter_.Admit();
    if (decision.suppressed != 0) summary_variant = variant_;
  }
  // The summaries are written after the lock is released, the old variant's before the current
  // one's.
  WriteSummary(log, what_, previous_variant, previous, where);
  WriteSummary(log, what_, summary_variant, decision, where);
  return decision.write;
}

void LimitedLine::Flush(const Logger& log, std::source_location where) {
  RepeatLimiter::Decision pending;
  std::string variant;
  {
    const std::lock_guard lock(mutex_);
    pending = limiter_.TakePending();
    variant = variant_;
  }
  WriteSummary(log, what_, variant, pending, where);
}

}  // namespace maro::logging
