/*
 * Exercises BoundedQueue from several threads. It covers capacity refusals by TryPush, blocking
 * Push and Pop that Close wakes, PopFor and PushFor timeouts, and PopMany batching. It also checks
 * that a failed push leaves a move-only item with its caller, and that many producers and
 * consumers deliver every item exactly once. Threads are coordinated with atomics, and short
 * sleeps only make it likely that a call is already blocked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"

namespace maro {
namespace {

using namespace std::chrono_literals;

// The UDP packet channel: 100 slots, one consumer that may be busy elsewhere.
TEST(BoundedQueueTest, TryPushFailsWhenFullWhileTheConsumerIsBusy) {
  // The consumer is held back until release, so all 100 pushes land in a full queue. PopFor(200ms)
  // then ends its loop once the queue stays empty that long.
  BoundedQueue<int> queue(100);
  std::atomic<bool> release{false};
  std::vector<int> consumed;
  std::thread consumer([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    while (auto item = queue.PopFor(200ms)) consumed.push_back(*item);
  });

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(queue.TryPush(i)) << i;
  // The 101st item is refused at once rather than waiting for room.
  EXPECT_FALSE(queue.TryPush(100));
  EXPECT_EQ(queue.Size(), 100u);
  release.store(true);
  consumer.join();

  ASSERT_EQ(consumed.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(consumed[static_cast<std::size_t>(i)], i);
  // Once drained, the queue takes items again.
  EXPECT_TRUE(queue.TryPush(101));
}

TEST(BoundedQueueTest, CloseWakesBlockedPopAndPush) {
  BoundedQueue<int> queue(1);
  std::atomic<bool> pop_returned{false};
  std::thread popper([&] {
    // Pop on an empty queue blocks and yields nothing only after Close.
    EXPECT_FALSE(queue.Pop().has_value());
    pop_returned.store(true);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pop_returned.load());
  queue.Close();
  popper.join();
  EXPECT_TRUE(pop_returned.load());

  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.TryPush(1));
  // Push waits on the full queue, and Close makes it return false instead of storing the item.
  std::thread pusher([&] { EXPECT_FALSE(full.Push(2)); });
  std::this_thread::sleep_for(20ms);
  full.Close();
  pusher.join();
}

TEST(BoundedQueueTest, ClosedQueueDrainsThenReturnsNothing) {
  BoundedQueue<int> queue(4);
  ASSERT_TRUE(queue.TryPush(1));
  ASSERT_TRUE(queue.TryPush(2));
  queue.Close();
  // A closed queue refuses new items but still hands out the ones it holds, in order.
  EXPECT_FALSE(queue.TryPush(3));
  EXPECT_FALSE(queue.Push(3));
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_EQ(queue.PopFor(1s), 2);
  EXPECT_FALSE(queue.Pop().has_value());
  EXPECT_TRUE(queue.Closed());
}

TEST(BoundedQueueTest, FailedPushLeavesTheItemWithTheCaller) {
  BoundedQueue<std::unique_ptr<int>> queue(1);
  ASSERT_TRUE(queue.TryPush(std::make_unique<int>(1)));
  auto second = std::make_unique<int>(2);
  // std::move only casts, so a refused TryPush or PushFor must leave the unique_ptr in second
  // untouched.
  EXPECT_FALSE(queue.TryPush(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(queue.PushFor(std::move(second), 5ms));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);
}

TEST(BoundedQueueTest, PushWaitsForRoomAndPopForTimesOut) {
  BoundedQueue<int> queue(1);
  EXPECT_FALSE(queue.PopFor(10ms).has_value());
  ASSERT_TRUE(queue.Push(1));
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    EXPECT_TRUE(queue.Push(2));
    pushed.store(true);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(queue.Pop(), 1);
  pusher.join();
  EXPECT_EQ(queue.Pop(), 2);
}

// PopMany takes what waits, up to its limit and in order, wakes for the first item that comes
// while it waits, frees room for a waiting producer, and ends with 0 once closed and drained.
TEST(BoundedQueueTest, PopManyTakesWhatWaitsInOrderUpToItsLimit) {
  BoundedQueue<std::unique_ptr<int>> queue(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.TryPush(std::make_unique<int>(i)));
  std::vector<std::unique_ptr<int>> out;
  // The queue holds 5 of 5, so this PushFor blocks until PopMany frees room.
  std::thread producer([&] { EXPECT_TRUE(queue.PushFor(std::make_unique<int>(5), 5s)); });
  EXPECT_EQ(queue.PopMany(out, 3), 3u);
  producer.join();  // room was made: the waiting push got in
  // 2 items are left from the first five plus the producer's item, so 3 come back despite the
  // limit of 10, because PopMany takes only what is waiting.
  EXPECT_EQ(queue.PopMany(out, 10), 3u);
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(*out[static_cast<std::size_t>(i)], i);

  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(queue.TryPush(std::make_unique<int>(6)));
  });
  out.clear();
  // On an empty queue PopMany blocks until late pushes about 50ms later, then returns that single
  // item.
  EXPECT_EQ(queue.PopMany(out, 10), 1u) << "it waits for the first item";
  late.join();
  EXPECT_EQ(*out.front(), 6);
  queue.Close();
  // Closed and empty, PopMany returns 0 instead of blocking.
  EXPECT_EQ(queue.PopMany(out, 10), 0u);
}

TEST(BoundedQueueTest, ManyProducersAndConsumersDeliverEveryItemOnce) {
  BoundedQueue<int> queue(8);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  // Each value p * kPerProducer + i is unique, so every counter must end at exactly 1. Capacity 8
  // forces producers to block often.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      while (auto item = queue.Pop()) seen[static_cast<std::size_t>(*item)].fetch_add(1);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(queue.Push(p * kPerProducer + i));
    });
  }
  for (auto& t : producers) t.join();
  // Close comes only after every producer has joined, so no Push is refused. Consumers drain the
  // rest and exit when Pop yields nothing.
  queue.Close();
  for (auto& t : consumers) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace maro
