// Stop events on Windows: a Ctrl+C sent to the process's console runs the watch's stop on the
// watch's own thread, and the handler goes away with the watch; the watch's hidden window
// answers the session's end (log-off, shut-down) with the same stop.
#include "platform/stop_events.h"

#include "platform/win32/end_session_window.h"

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

namespace maro::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stop that takes its time and records where and how often it ran. With `hold` it runs until
// Release(), past any bound.
class SlowStop {
 public:
  explicit SlowStop(std::chrono::milliseconds takes, bool hold = false)
      : takes_(takes), hold_(hold) {}
  void Stop(std::string_view event) {
    {
      const std::lock_guard lock(mutex_);
      events_.emplace_back(event);
      threads_.push_back(::GetCurrentThreadId());
    }
    std::unique_lock lock(mutex_);
    if (hold_) {
      released_.wait_for(lock, 30s, [this] { return released_flag_; });
    } else {
      released_.wait_for(lock, takes_, [] { return false; });
    }
    ++finished_;
  }
  void Release() {
    {
      const std::lock_guard lock(mutex_);
      released_flag_ = true;
    }
    released_.notify_all();
  }
  std::vector<std::string> Events() {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<DWORD> Threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }
  int Finished() {
    const std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  const std::chrono::milliseconds takes_;
  const bool hold_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool released_flag_ = false;
  std::vector<std::string> events_;
  std::vector<DWORD> threads_;
  int finished_ = 0;
};

HWND FindWatchWindow() {
  return ::FindWindowW(win32_impl::kEndSessionWindowClass, nullptr);
}

// The window is there while a watch is, and only one (FindWindowW would find any).
TEST(StopEventsWindowTest, TheWatchKeepsAHiddenTopLevelWindowAndEndsItsThreadWithIt) {
  ASSERT_EQ(FindWatchWindow(), nullptr) << "a window of an earlier watch is left";
  for (int round = 0; round < 2; ++round) {  // a second watch makes its window again
    SCOPED_TRACE(round);
    auto watch = WatchStopEvents([](std::string_view) {});
    ASSERT_TRUE(watch) << watch.error().message();
    const HWND window = FindWatchWindow();
    ASSERT_NE(window, nullptr) << "no window of class MaroEndSessionWatch (under Wine: the "
                                  "prefix needs a display driver, scripts/wine-tests sets one)";
    EXPECT_EQ(::GetParent(window), nullptr);
    EXPECT_EQ(::GetAncestor(window, GA_ROOT), window);  // top-level, not message-only
    EXPECT_FALSE(::IsWindowVisible(window));
    const DWORD thread_id = ::GetWindowThreadProcessId(window, nullptr);
    EXPECT_NE(thread_id, ::GetCurrentThreadId());
    const HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, thread_id);
    ASSERT_NE(thread, nullptr);

    watch->reset();
    // The watch's end joined the window's thread: it has ended by now, with its window.
    EXPECT_EQ(::WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    ::CloseHandle(thread);
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_EQ(FindWatchWindow(), nullptr);
  }
}

struct SessionMessage {
  const char* name;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT answer;
  const char* stop_event;  // nullptr: the stop does not run
};

// What the window answers each message of the session's end, and whether it runs the stop. A
// message that runs it returns only once the stop has finished, and within the system's bound.
TEST(StopEventsWindowTest, AnswersTheSessionsEndAndRunsTheStopOnlyWhenItEnds) {
  const SessionMessage cases[] = {
      {"query, shut-down", WM_QUERYENDSESSION, 0, 0, TRUE, nullptr},
      {"query, log-off", WM_QUERYENDSESSION, 0, static_cast<LPARAM>(ENDSESSION_LOGOFF), TRUE,
       nullptr},
      {"end cancelled", WM_ENDSESSION, FALSE, static_cast<LPARAM>(ENDSESSION_LOGOFF), 0, nullptr},
      {"shut-down", WM_ENDSESSION, TRUE, 0, 0, "WM_ENDSESSION (shut-down)"},
      {"log-off", WM_ENDSESSION, TRUE, static_cast<LPARAM>(ENDSESSION_LOGOFF), 0,
       "WM_ENDSESSION (log-off)"},
  };
  for (const SessionMessage& c : cases) {
    SCOPED_TRACE(c.name);
    SlowStop stop(300ms);
    auto watch = WatchStopEvents([&stop](std::string_view event) { stop.Stop(event); });
    ASSERT_TRUE(watch) << watch.error().message();
    const HWND window = FindWatchWindow();
    ASSERT_NE(window, nullptr);
    const DWORD window_thread = ::GetWindowThreadProcessId(window, nullptr);

    const auto start = Clock::now();
    const LRESULT answer = ::SendMessageW(window, c.message, c.wparam, c.lparam);
    const auto took = Clock::now() - start;
    EXPECT_EQ(answer, c.answer);
    if (c.stop_event == nullptr) {
      EXPECT_LT(took, 1s);
      std::this_thread::sleep_for(200ms);  // a stop started by mistake would show by now
      EXPECT_TRUE(stop.Events().empty());
    } else {
      EXPECT_EQ(stop.Finished(), 1) << "returned before the stop had finished";
      EXPECT_EQ(stop.Events(), std::vector<std::string>{c.stop_event});
      ASSERT_EQ(stop.Threads().size(), 1u);
      // The watch's own thread: neither the sender's nor the window's, which waits meanwhile.
      EXPECT_NE(stop.Threads()[0], ::GetCurrentThreadId());
      EXPECT_NE(stop.Threads()[0], window_thread);
      EXPECT_LT(took, kStopEventWait + 1500ms);
    }
    watch->reset();
    EXPECT_EQ(stop.Events().size(), c.stop_event == nullptr ? 0u : 1u);
  }
}

// A stop that outlasts the system's bound: the window answers at the bound rather than hold the
// session's end up, and the stop in progress still finishes when the watch ends.
TEST(StopEventsWindowTest, TheSessionsEndWaitsForTheStopNoLongerThanTheBound) {
  SlowStop stop(0ms, /*hold=*/true);
  auto watch = WatchStopEvents([&stop](std::string_view event) { stop.Stop(event); });
  ASSERT_TRUE(watch) << watch.error().message();
  const HWND window = FindWatchWindow();
  ASSERT_NE(window, nullptr);

  const auto start = Clock::now();
  EXPECT_EQ(::SendMessageW(window, WM_ENDSESSION, TRUE, 0), 0);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kStopEventWait - 100ms);
  EXPECT_LT(took, kStopEventWait + 1500ms);
  EXPECT_EQ(stop.Finished(), 0);
  EXPECT_EQ(stop.Events().size(), 1u);

  // A second end while the stop still runs is not a second stop.
  std::thread again([window] { ::SendMessageW(window, WM_ENDSESSION, TRUE, 0); });
  std::this_thread::sleep_for(300ms);
  stop.Release();
  again.join();
  watch->reset();
  EXPECT_EQ(stop.Events().size(), 1u);
  EXPECT_EQ(stop.Finished(), 1);
}

}  // namespace
}  // namespace maro::platform
