/*
 * CaptureSink appends each logged line under a mutex; LogCapture resets the process logger,
 * attaches its sink, and resets the logger again on destruction.
 */
#include "support/log_capture.h"

namespace maro::testing {

void CaptureSink::Write(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> CaptureSink::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string CaptureSink::Text() const {
  std::lock_guard lock(mutex_);
  std::string text;
  // Lines are joined with nothing between them.
  for (const auto& line : lines_) text += line;
  return text;
}

void CaptureSink::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

LogCapture::LogCapture() {
  logging::ResetForTesting();
  Reattach();
}

LogCapture::~LogCapture() { logging::ResetForTesting(); }

void LogCapture::Reattach() { logging::SetSinkForTesting(sink_); }

}  // namespace maro::testing
