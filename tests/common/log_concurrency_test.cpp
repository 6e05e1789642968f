/*
 * Stress-tests logging under threads. In the first test, workers write through named loggers while
 * another thread keeps reconfiguring the level and output. The file is then parsed after logging
 * is reset, to check that every line is whole, that names and messages belong to the same worker,
 * and that each error entry appears exactly once. In the second test, the capture is reattached
 * while workers log, and each captured line must carry its own logger's name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace maro::logging {
namespace {

// 8 workers of 2000 entries each: 16000 error lines expected in the file.
constexpr int kWorkers = 8;
constexpr int kLinesPerWorker = 2000;

// Many tasks log to one file while another keeps changing the level and reopening the output:
// every line arrives whole, and every line that the level always lets through is there once.
TEST(LogConcurrencyTest, LinesStayWholeWhileLevelAndOutputChange) {
  maro::testing::LogCapture restore_afterwards;
  const maro::testing::TempDir dir;
  const std::string path = (dir / "engine.log").string();
  // Starting at debug means entries of both kinds are written from the beginning.
  Configure(path, "", "debug", true);

  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w, &finished] {
      const Logger logger = For("worker-" + std::to_string(w));
      for (int i = 0; i < kLinesPerWorker; ++i) {
        logger.Error("worker ", w, " line ", i);
        logger.Debugf("worker %d detail %d", w, i);
      }
      finished.fetch_add(1);
    });
  }
  std::thread reconfigurer([&path, &finished] {
    const char* const levels[] = {"debug", "info", "error"};
    // Reconfiguring stops when all workers are done, after 100000 rounds or after 120 seconds,
    // whichever comes first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; round < 100000 && finished.load() < kWorkers &&
                        std::chrono::steady_clock::now() < deadline;
         ++round) {
      // The level cycles debug, info, error. A failed ASSERT here leaves only this lambda, so the
      // loop stops at the first failure.
      const Status status = TryConfigure(path, "", levels[round % 3], round % 2 == 0);
      ASSERT_TRUE(status.has_value()) << status.error().message();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto& worker : workers) worker.join();
  reconfigurer.join();
  // This runs after every thread has joined, so nothing writes while the file is read.
  ResetForTesting();  // closes the file

  // The fractional seconds and the bracketed source location are both optional in the pattern.
  const std::regex line_format(
      R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d{1,6})?) \[(ERROR|DEBUG)\] )"
      R"(\(worker-(\d)(?:\[log_concurrency_test\.cpp:\d+\])?\): worker (\d) (line|detail) (\d+))");
  const std::string content = maro::testing::ReadFile(path);
  ASSERT_FALSE(content.empty());
  // A final newline means the last line is complete. It also means find below always finds a '\n',
  // so end is never npos.
  ASSERT_EQ(content.back(), '\n');

  std::set<std::pair<int, int>> errors;
  int debug_lines = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    const std::string line = content.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_format)) << "broken line: " << line;
    // The digit in the logger name must equal the one in the message, so fields from two workers
    // can't mix in one line.
    ASSERT_EQ(match[3], match[4]) << line;
    const bool is_error = match[2] == "ERROR";
    ASSERT_EQ(is_error, match[5] == "line") << line;
    if (is_error) {
      // Each (worker, index) pair may appear only once; a second insert fails and shows a
      // duplicate line.
      const bool fresh = errors.emplace(std::stoi(match[4]), std::stoi(match[6])).second;
      ASSERT_TRUE(fresh) << "written twice: " << line;
    } else {
      ++debug_lines;
    }
  }
  // Error entries pass every level the reconfigurer sets; debug entries only some.
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(kWorkers * kLinesPerWorker));
  // Debug lines vary with the level in force when they were written, so only an upper bound of one
  // per call holds.
  EXPECT_LE(debug_lines, kWorkers * kLinesPerWorker);
}

// Loggers made on several threads, with the sink swapped under them, never see each other's
// fields.
TEST(LogConcurrencyTest, EachEntryKeepsItsOwnFields) {
  maro::testing::LogCapture capture;
  Configure("stdout", "", "info", true);
  // The capture is attached again after Configure, and the workers reattach it every 50 entries
  // while others are logging.
  capture.Reattach();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([w, &capture] {
      const Logger logger = For("peer-" + std::to_string(w));
      for (int i = 0; i < 200; ++i) {
        logger.Info("from ", w);
        if (i % 50 == 0) capture.Reattach();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const auto lines = capture.Lines();
  // Every entry must be captured: 8 workers × 200 = 1600 lines, none lost across the
  // reattachments.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWorkers * 200));
  const std::regex line_format(
      R"(.* \[INFO \] \(peer-(\d)\[log_concurrency_test\.cpp:\d+\]\): from (\d)\n)");
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_format)) << line;
    // The logger name's digit and the message's digit come from the same worker, so no entry
    // picked up another logger's field.
    EXPECT_EQ(match[1], match[2]) << line;
  }
}

}  // namespace
}  // namespace maro::logging
