// Uploads from the periodic task, controller switches and direct calls never overlap, switches
// merge, and the uploader stops cleanly with an upload in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "posture/upload.h"

namespace maro::posture {
namespace {

using namespace std::chrono_literals;

// An environment whose collection can be held until the test lets it go, and that counts how
// many uploads are inside it at once.
class GatedWorld {
 public:
  GatedWorld() {
    identity.DeviceID.Set("0123456789abcdef0123456789abcdef");
    identity.ClientSecret.Set("fedcba9876543210fedcba9876543210");
    controller.controller.Set({"192.0.2.10", "", false, false});
    controller.SAGCPort = 8443;
  }

  UploadEnvironment Environment(std::chrono::milliseconds period) {
    UploadEnvironment env;
    env.SAGCKnock = [this](const std::string&) {
      Enter();
      return true;
    };
    env.Collect = [this] {
      std::unique_lock lock(mutex);
      ++collecting;
      entered.notify_all();
      // Bounded: a test that forgets to open the gate fails instead of hanging.
      gate_changed.wait_for(lock, 5s, [this] { return open; });
      --collecting;
      return PcAgentInfo{};
    };
    env.HttpsPost = [this](const std::string& url, const std::string&) {
      {
        const std::lock_guard lock(mutex);
        urls.push_back(url);
      }
      Leave();
      return std::string();
    };
    env.UnixSeconds = [] { return std::int64_t{1700000000}; };
    env.period = period;
    env.address_poll = 10ms;
    return env;
  }

  void Enter() {
    const int now = ++inside;
    int seen = most;
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --inside; }

  void Open() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    gate_changed.notify_all();
  }
  bool WaitCollecting(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex);
    return entered.wait_for(lock, within, [this] { return collecting > 0; });
  }
  std::size_t Uploads() {
    const std::lock_guard lock(mutex);
    return urls.size();
  }

  knock::ControllerState controller;
  DeviceIdentity identity;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};

  std::mutex mutex;
  std::condition_variable gate_changed;
  std::condition_variable entered;
  bool open = false;               // guarded by mutex
  int collecting = 0;              // guarded by mutex
  std::vector<std::string> urls;   // guarded by mutex
};

TEST(UploadConcurrencyTest, SwitchesDuringAnUploadQueueExactlyOneMore) {
  GatedWorld world;
  Uploader uploader(world.controller, world.identity, world.Environment(10s));
  uploader.UpLoad();
  ASSERT_TRUE(world.WaitCollecting(2s)) << "the first periodic upload did not start";

  // Five switches while the first upload is held: they merge into one.
  std::vector<std::thread> switches;
  for (int i = 0; i < 5; ++i) switches.emplace_back([&] { uploader.UpLoadWhenIpChange(); });
  for (auto& t : switches) t.join();
  world.controller.controller.Set({"198.51.100.20", "", false, false});
  world.Open();

  for (int i = 0; i < 400 && world.Uploads() < 2; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(world.Uploads(), 2u);
  EXPECT_EQ(world.most.load(), 1);
  const std::lock_guard lock(world.mutex);
  ASSERT_EQ(world.urls.size(), 2u);
  EXPECT_EQ(world.urls[1], "https://198.51.100.20:8443/sag/agent/pcinfo/");
}

TEST(UploadConcurrencyTest, PeriodicSwitchedAndDirectUploadsNeverOverlap) {
  GatedWorld world;
  world.Open();
  Uploader uploader(world.controller, world.identity, world.Environment(5ms));
  uploader.UpLoad();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&uploader, t] {
      for (int i = 0; i < 10; ++i) {
        if (t % 2 == 0) {
          uploader.GetInfo();
        } else {
          uploader.UpLoadWhenIpChange();
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(world.most.load(), 1);
  EXPECT_GE(world.Uploads(), 20u);  // every direct call uploaded
}

TEST(UploadConcurrencyTest, StoppingWithAnUploadInFlightWaitsForItToEnd) {
  GatedWorld world;
  auto uploader = std::make_unique<Uploader>(world.controller, world.identity,
                                             world.Environment(10s));
  uploader->UpLoad();
  ASSERT_TRUE(world.WaitCollecting(2s));
  std::thread opener([&world] {
    std::this_thread::sleep_for(100ms);
    world.Open();
  });
  const auto start = std::chrono::steady_clock::now();
  uploader.reset();  // returns only once the upload has posted
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  EXPECT_EQ(world.Uploads(), 1u);
  EXPECT_EQ(world.inside.load(), 0);
  opener.join();
}

}  // namespace
}  // namespace maro::posture
