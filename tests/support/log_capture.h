// A log output that keeps the lines in memory, for tests that check what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace maro::testing {

class CaptureSink final : public logging::Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // All lines, one after the other.
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sends the process logger's lines to a new CaptureSink for the lifetime of this object and
// restores the start-up logger afterwards, output included.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  // How many lines hold `text`.
  std::size_t Count(std::string_view text) const {
    std::size_t count = 0;
    for (const auto& line : Lines()) count += line.find(text) != std::string::npos;
    return count;
  }
  // Points the logger at this capture again, e.g. after a Configure chose another output.
  void Reattach();

 private:
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

}  // namespace maro::testing
