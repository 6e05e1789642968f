/*
 * Tests Context cancellation trees. Cancel reaches descendants but not ancestors or siblings, and
 * repeated cancel calls are harmless. OnCancel callbacks run once, and immediately on an
 * already-cancelled context. A child of a cancelled parent starts cancelled, and children keep
 * their parents alive but not the reverse. Waiters on other threads wake on cancel, including
 * children created while their parent is being cancelled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/context.h"

namespace maro {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesDownAThreeLevelTreeAndNotUp) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  auto [mid, cancel_mid] = Context::WithCancel(root);
  auto [leaf, cancel_leaf] = Context::WithCancel(mid);
  auto [sibling, cancel_sibling] = Context::WithCancel(root);
  int leaf_callbacks = 0;
  const auto on_leaf = leaf->OnCancel([&] { ++leaf_callbacks; });

  // Err holds a value while the context is live, and an error reading "context canceled" once it
  // is cancelled.
  EXPECT_TRUE(leaf->Err().has_value());
  cancel_mid();
  EXPECT_TRUE(mid->Done());
  EXPECT_TRUE(leaf->Done());
  EXPECT_EQ(leaf_callbacks, 1);
  EXPECT_FALSE(root->Done());
  EXPECT_FALSE(sibling->Done());
  ASSERT_FALSE(leaf->Err().has_value());
  EXPECT_EQ(leaf->Err().error().message(), "context canceled");

  cancel_root();
  // A second cancel changes nothing. The leaf callback stays at 1 because the leaf was already
  // cancelled through mid.
  cancel_root();
  EXPECT_TRUE(sibling->Done());
  EXPECT_TRUE(sibling->WaitFor(0ms));
  EXPECT_EQ(leaf_callbacks, 1);
  EXPECT_FALSE(Context::Background()->Done());
  // Calling the cancel functions of already-cancelled contexts must be harmless.
  cancel_leaf();
  cancel_sibling();
}

TEST(ContextTest, ChildOfCancelledParentIsBornCancelled) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  const auto child = Context::WithCancel(parent).context;
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->WaitFor(0ms));
  bool ran = false;
  // OnCancel on an already-cancelled context runs the callback before it returns.
  const auto registration = child->OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// A parent must not keep its children alive; a child must keep its chain to the root, even when
// nobody else holds the contexts in between.
TEST(ContextTest, ChildrenHoldTheirParentsAndNotTheOtherWayRound) {
  auto root = Context::WithCancel(Context::Background());
  std::weak_ptr<Context> weak_child;
  {
    const auto child = Context::WithCancel(root.context).context;
    weak_child = child;
  }
  // The root does not own its children, so the child dies with its last holder.
  EXPECT_TRUE(weak_child.expired());

  std::shared_ptr<Context> leaf;
  {
    const auto middle = Context::WithCancel(root.context).context;
    // middle goes out of scope here, yet root.cancel below must still reach leaf, so leaf keeps
    // middle alive.
    leaf = Context::WithCancel(middle).context;
  }
  // Not yet cancelled, so WaitFor returns false after its 1ms timeout.
  EXPECT_FALSE(leaf->WaitFor(1ms));
  root.cancel();
  EXPECT_TRUE(leaf->Done());
}

TEST(ContextTest, ChildrenMadeWhileTheParentIsCancelledAllEndCancelled) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::vector<std::shared_ptr<Context>>> made(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // Children are made while cancel runs, and odd-numbered ones are destroyed at once.
        auto child = Context::WithCancel(root).context;
        // Some die at once: their links must leave the parent cleanly even mid-cancel.
        if (i % 2 == 0) made[static_cast<std::size_t>(t)].push_back(std::move(child));
      }
    });
  }
  go.store(true);
  std::this_thread::sleep_for(1ms);
  // Every kept child must end cancelled, whether it was made before or after this call;
  // WaitFor(5s) gives slack.
  cancel();
  for (auto& t : threads) t.join();
  for (const auto& list : made) {
    for (const auto& child : list) EXPECT_TRUE(child->WaitFor(5s));
  }
}

TEST(ContextTest, WaitersWakeOnCancelFromAnotherThread) {
  // A null parent gives a standalone cancellable context.
  auto [ctx, cancel] = Context::WithCancel(nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, c = ctx] {
      if (c->WaitFor(10s)) woken.fetch_add(1);
    });
  }
  // The waiters may start waiting before or after the cancel; WaitFor must return true either way.
  std::thread canceller(cancel);
  canceller.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

}  // namespace
}  // namespace maro
