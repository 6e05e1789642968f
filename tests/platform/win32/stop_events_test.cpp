// Console control events on Windows: a Ctrl+C sent to the process's console runs the watch's
// stop on the watch's own thread, and the handler goes away with the watch.
#include "platform/stop_events.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace maro::platform {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  void Stop(std::string_view event) {
    const std::lock_guard lock(mutex_);
    events_.emplace_back(event);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  bool WaitFor(std::size_t count, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> Events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::thread::id> Threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

TEST(StopEventsTest, CtrlCRunsTheStopOnTheWatchsThread) {
  Recorder recorder;
  auto watch = WatchStopEvents([&recorder](std::string_view event) { recorder.Stop(event); });
  ASSERT_TRUE(watch) << watch.error().message();
  // One watch at a time: the handler has one stop to run.
  EXPECT_FALSE(WatchStopEvents([](std::string_view) {}));

  // Process group 0: every process on this console, this one included. A test run without a
  // console (under wine's default, say) gets one of its own first.
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
    const DWORD first = ::GetLastError();
    if (!::AllocConsole() || !::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      GTEST_SKIP() << "no console to send Ctrl+C through (errors " << first << ", "
                   << ::GetLastError() << ")";
    }
  }
  ASSERT_TRUE(recorder.WaitFor(1, 5s)) << "the handler did not run the stop";
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"CTRL_C_EVENT"});
  EXPECT_NE(recorder.Threads().at(0), std::this_thread::get_id());

  watch->reset();
  // A new watch can be made once the old one has ended.
  auto next = WatchStopEvents([](std::string_view) {});
  EXPECT_TRUE(next) << next.error().message();
}

}  // namespace
}  // namespace maro::platform
