#include "bridge/connection_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace maro::bridge {
namespace {

using namespace std::chrono_literals;

// Tasks that stay busy until the test lets them go, as slow connections do.
class Blockers {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [this] { return released_; });
      ++finished_;
      changed_.notify_all();
    };
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool WaitStarted(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return started_ >= count; });
  }
  bool WaitFinished(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
  }
  int started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int started_ = 0;
  int finished_ = 0;
};

// Sixteen busy tasks don't hold back the seventeenth: each gets a thread of its own.
TEST(ConnectionThreadsTest, BusyTasksDontHoldBackANewOne) {
  Blockers blockers;
  ConnectionThreads threads(128);
  for (int i = 0; i < 16; ++i) threads.enqueue(blockers.Task());
  ASSERT_TRUE(blockers.WaitStarted(16, 5s));

  std::atomic<bool> ran{false};
  const auto start = std::chrono::steady_clock::now();
  threads.enqueue([&] { ran.store(true); });
  while (!ran.load() && std::chrono::steady_clock::now() - start < 2s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(threads.peak_threads(), 17u);

  blockers.Release();
  threads.shutdown();
  EXPECT_EQ(threads.threads(), 0u);
}

// At the bound, further tasks wait for a free thread and are not lost; shutdown runs what is
// still queued before it returns.
TEST(ConnectionThreadsTest, AtTheBoundTasksWaitAndStillRun) {
  Blockers blockers;
  ConnectionThreads threads(4);
  for (int i = 0; i < 6; ++i) threads.enqueue(blockers.Task());
  ASSERT_TRUE(blockers.WaitStarted(4, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(blockers.started(), 4);
  EXPECT_EQ(threads.threads(), 4u);

  blockers.Release();
  EXPECT_TRUE(blockers.WaitFinished(6, 5s));
  EXPECT_EQ(threads.peak_threads(), 4u);

  Blockers late;
  late.Release();
  for (int i = 0; i < 8; ++i) threads.enqueue(late.Task());
  threads.shutdown();
  EXPECT_TRUE(late.WaitFinished(8, 0ms));
  EXPECT_LE(threads.peak_threads(), 4u);

  // After shutdown a task still runs (on the caller), so a connection is never left open.
  bool ran = false;
  threads.enqueue([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// Threads without work end after their idle time; new work starts new ones.
TEST(ConnectionThreadsTest, IdleThreadsEndAndComeBackOnDemand) {
  ConnectionThreads threads(8, 50ms);
  for (int round = 0; round < 3; ++round) {
    Blockers blockers;
    blockers.Release();
    for (int i = 0; i < 5; ++i) threads.enqueue(blockers.Task());
    ASSERT_TRUE(blockers.WaitFinished(5, 5s)) << "round " << round;
    const auto start = std::chrono::steady_clock::now();
    while (threads.threads() > 0 && std::chrono::steady_clock::now() - start < 3s) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(threads.threads(), 0u) << "round " << round;
  }
}

// A task that throws ends neither its thread's loop nor the process.
TEST(ConnectionThreadsTest, AThrowingTaskLeavesTheOthersRunning) {
  ConnectionThreads threads(1);
  std::atomic<int> ran{0};
  threads.enqueue([] { throw std::runtime_error("connection failed"); });
  for (int i = 0; i < 3; ++i) threads.enqueue([&] { ran.fetch_add(1); });
  threads.shutdown();
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace maro::bridge
