#include "platform/stop_events.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace maro::platform {
namespace {

using namespace std::chrono_literals;

// What the watch's stop saw; the first stop can be held until released.
class Recorder {
 public:
  void Stop(std::string_view event) {
    std::unique_lock lock(mutex_);
    events_.emplace_back(event);
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [this] { return released_; });
  }
  // Waits until `count` stops have begun; false after a few seconds.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return events_.size() >= count; });
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool released_ = false;
};

[[noreturn]] void FailWith(int code, const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(code);
}

// The whole life of a watch in a process of its own, as the engine has it: the signals held
// before any thread exists, one sent during start-up, then several while the stop runs, then
// one after it. Signals are process-wide, so this runs in a fresh process (a death test that
// re-runs the binary) where no other test's thread could take them.
void WatchLifetime() {
  HoldStopEvents();
  // During start-up, before the watch exists: it waits instead of ending the process.
  ::kill(::getpid(), SIGTERM);
  Recorder recorder;
  {
    auto watch = WatchStopEvents([&recorder](std::string_view event) { recorder.Stop(event); });
    if (!watch) FailWith(2, watch.error().message());
    if (!recorder.WaitFor(1)) FailWith(3, "the signal from before the watch was not taken");

    // While the stop runs: dropped, the stop they ask for is being done.
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(100ms);
    recorder.Release();
    std::this_thread::sleep_for(200ms);
    if (recorder.Events().size() != 1) FailWith(4, "a signal during the stop ran it again");

    // After the stop has returned: run again.
    ::kill(::getpid(), SIGHUP);
    if (!recorder.WaitFor(2)) FailWith(5, "a signal after the stop was not taken");
    // The watch ends here: its thread is joined.
  }
  const auto events = recorder.Events();
  if (events != std::vector<std::string>{"SIGTERM", "SIGHUP"}) {
    std::string seen;
    for (const auto& event : events) seen += event + " ";
    FailWith(6, "events seen: " + seen);
  }
  std::fprintf(stderr, "watch ended cleanly\n");
  std::_Exit(0);
}

TEST(StopEventsTest, SignalsRunTheStopOnceAtATimeFromStartUpToTheWatchsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WatchLifetime(), ::testing::ExitedWithCode(0), "watch ended cleanly");
}

TEST(StopEventsTest, AWatchNeedsAStop) {
  EXPECT_FALSE(WatchStopEvents(nullptr));
}

}  // namespace
}  // namespace maro::platform
