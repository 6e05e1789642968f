/*
 * Exercises OneShotSignal under contention and reentry. Fire succeeds for exactly one caller, and
 * every waiter wakes. OnFire callbacks run once, in registration order, or at once when registered
 * after firing. A CallbackRegistration's Reset blocks until a callback already running on another
 * thread returns. A handle may be destroyed from inside its own callback, and it may outlive its
 * signal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "common/signal.h"

namespace maro {
namespace {

using namespace std::chrono_literals;

TEST(OneShotSignalTest, FiredFromManyThreadsFiresOnceAndWakesEveryWaiter) {
  OneShotSignal signal;
  std::atomic<int> woken{0};
  std::atomic<int> callbacks{0};
  const auto registration = signal.OnFire([&] { callbacks.fetch_add(1); });

  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      // The 10 s bound keeps a broken signal from hanging the test; a waiter that times out leaves
      // woken below 8.
      if (signal.WaitFor(10s)) woken.fetch_add(1);
    });
  }
  // The firers spin on go so that all eight reach Fire as close together as possible, and only one
  // of them may see true.
  std::atomic<bool> go{false};
  std::atomic<int> winners{0};
  std::vector<std::thread> firers;
  for (int i = 0; i < 8; ++i) {
    firers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (signal.Fire()) winners.fetch_add(1);
    });
  }
  go.store(true);
  for (auto& t : firers) t.join();
  for (auto& t : waiters) t.join();

  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(woken.load(), 8);
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_TRUE(signal.Fired());
  EXPECT_FALSE(signal.Fire());
}

TEST(OneShotSignalTest, CallbacksRunOnceInOrderAndLateOnesRunAtOnce) {
  OneShotSignal signal;
  std::vector<int> order;
  auto first = signal.OnFire([&] { order.push_back(1); });
  auto removed = signal.OnFire([&] { order.push_back(2); });
  auto third = signal.OnFire([&] { order.push_back(3); });
  // Removing callback 2 before firing means the order shows only 1 and 3.
  removed.Reset();
  EXPECT_FALSE(removed.active());

  // Not fired yet, so the wait times out and returns false.
  EXPECT_FALSE(signal.WaitFor(1ms));
  EXPECT_TRUE(signal.Fire());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));

  // Registered after firing, the callback runs inside OnFire itself, and the returned handle is
  // already inactive.
  const auto late = signal.OnFire([&] { order.push_back(4); });
  EXPECT_FALSE(late.active());
  EXPECT_FALSE(signal.Fire());
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(signal.WaitFor(0ms));
}

// Unregistering must not return while the callback still runs elsewhere: the owner frees what
// the callback uses right after.
TEST(OneShotSignalTest, ResetWaitsForACallbackRunningOnAnotherThread) {
  OneShotSignal signal;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> release{false};
  auto registration = signal.OnFire([&] {
    started.store(true);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!release.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    finished.store(true);
  });
  std::thread firer([&] { signal.Fire(); });
  while (!started.load()) std::this_thread::yield();

  std::atomic<bool> reset_done{false};
  std::thread resetter([&] {
    // The callback is parked on release, so Reset must block here, and reset_done stays false
    // through the 50 ms sleep below.
    registration.Reset();
    reset_done.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reset_done.load());
  // Only after the callback is released may Reset return, so finished is already true once the
  // resetter is joined.
  release.store(true);
  resetter.join();
  EXPECT_TRUE(finished.load());
  firer.join();
}

TEST(OneShotSignalTest, CallbackMayRemoveItselfAndHandleMayOutliveSignal) {
  CallbackRegistration survivor;
  {
    OneShotSignal signal;
    std::optional<CallbackRegistration> self;
    int runs = 0;
    self.emplace(signal.OnFire([&] {
      ++runs;
      // Destroying the handle from inside its own callback would deadlock if Reset waited for the
      // callback that is running.
      self.reset();  // must not wait for itself
    }));
    survivor = signal.OnFire([] {});
    signal.Fire();
    EXPECT_EQ(runs, 1);
  }
  survivor.Reset();  // the signal is gone: nothing to remove, nothing to touch
  EXPECT_FALSE(survivor.active());
}

TEST(OneShotSignalTest, RegistrationsRacingWithFireRunExactlyOnce) {
  OneShotSignal signal;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<int> runs{0};
  std::vector<std::vector<CallbackRegistration>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each OnFire may land before, during or after Fire; a late one runs at once, so in every
        // case each of the 800 callbacks counts exactly once.
        kept[static_cast<std::size_t>(t)].push_back(signal.OnFire([&] { runs.fetch_add(1); }));
      }
    });
  }
  std::thread firer([&] { signal.Fire(); });
  for (auto& t : threads) t.join();
  firer.join();
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace maro
