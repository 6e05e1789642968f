#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "netstack/port_map.h"

namespace maro::netstack {
namespace {

std::string Key(int writer, int flow) {
  return "[2001:db8::" + std::to_string(writer + 1) + "]:" + std::to_string(1024 + flow);
}

// The converter refreshes keys for every segment while the listener looks them up: no store may
// be lost, no lookup may see a value that was never stored, and a key, once stored, stays found.
TEST(PortMapConcurrencyTest, WritersAndReadersNeverLoseOrInventEntries) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kFlows = 2000;
  constexpr int kRounds = 3;
  PortMap map;
  map.Store("203.0.113.1:1", 1);  // shared by everyone below
  std::atomic<int> writers_done{0};
  std::atomic<int> bad_values{0};
  std::atomic<int> lost_shared{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        for (int f = 0; f < kFlows; ++f) {
          // Values encode the writer so a reader can check where a value came from.
          map.Store(Key(w, f), static_cast<std::uint16_t>(w * 10000 + f));
          map.Store("203.0.113.1:1", static_cast<std::uint16_t>(w + 1));
        }
      }
      writers_done.fetch_add(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      // Bounded: a fixed number of passes, however fast the writers are.
      for (int pass = 0; pass < 4 * kRounds; ++pass) {
        for (int f = r; f < kFlows; f += kReaders) {
          for (int w = 0; w < kWriters; ++w) {
            const auto port = map.Load(Key(w, f));
            if (port && *port != w * 10000 + f) bad_values.fetch_add(1);
          }
          const auto shared = map.Load("203.0.113.1:1");
          if (!shared || *shared < 1 || *shared > kWriters) lost_shared.fetch_add(1);
        }
        if (writers_done.load() == kWriters) break;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(bad_values.load(), 0);
  EXPECT_EQ(lost_shared.load(), 0);
  EXPECT_EQ(map.Size(), static_cast<std::size_t>(kWriters * kFlows + 1));
  for (int w = 0; w < kWriters; ++w) {
    for (int f = 0; f < kFlows; ++f) {
      const auto port = map.Load(Key(w, f));
      ASSERT_TRUE(port.has_value()) << Key(w, f);
      EXPECT_EQ(*port, w * 10000 + f);
    }
  }
}

// The converter's own pattern: it refreshes the keys of running flows, without a lock, while new
// flows keep the index growing, and the listener reads meanwhile. No refresh may be lost to a
// growth, a reader never sees a flow's port go back to an older value, and a key once found stays
// found.
TEST(PortMapConcurrencyTest, RefreshesSurviveTheIndexGrowingUnderThem) {
  constexpr int kHot = 16;
  constexpr int kRefreshes = 3000;
  constexpr int kNewFlows = 20000;  // grows the index several times
  auto hot = [](int i) {
    const std::uint8_t address[] = {203, 0, 113, static_cast<std::uint8_t>(i)};
    return PortKey::From(address, 40000);
  };
  auto fresh = [](int i) {
    std::uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8};  // 2001:db8::/32
    address[14] = static_cast<std::uint8_t>(i >> 8);
    address[15] = static_cast<std::uint8_t>(i);
    return PortKey::From(address, static_cast<std::uint16_t>(1024 + i % 50000));
  };
  PortMap map;
  for (int i = 0; i < kHot; ++i) map.Store(hot(i), 0);
  std::atomic<int> inserted{0};  // every fresh key below it has been stored
  std::atomic<bool> refreshed{false};
  std::atomic<int> went_back{0};
  std::atomic<int> lost{0};
  std::atomic<int> wrong{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 1; round <= kRefreshes; ++round) {
      for (int i = 0; i < kHot; ++i) map.Store(hot(i), static_cast<std::uint16_t>(round));
    }
    refreshed = true;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kNewFlows; ++i) {
      map.Store(fresh(i), static_cast<std::uint16_t>(i % 60000));
      inserted.store(i + 1, std::memory_order_release);
    }
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      int seen[kHot] = {};
      // Bounded: a fixed number of passes, however fast the writers are.
      for (int pass = 0; pass < 20000; ++pass) {
        for (int i = 0; i < kHot; ++i) {
          const auto port = map.Load(hot(i));
          if (!port) {
            lost.fetch_add(1);
          } else {
            if (*port < seen[i]) went_back.fetch_add(1);
            seen[i] = *port;
          }
        }
        const int done = inserted.load(std::memory_order_acquire);
        if (done > 0) {
          const int probe = (pass * 7919) % done;
          const auto port = map.Load(fresh(probe));
          if (!port) {
            lost.fetch_add(1);
          } else if (*port != probe % 60000) {
            wrong.fetch_add(1);
          }
        }
        if (refreshed && done == kNewFlows) break;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(went_back.load(), 0);
  EXPECT_EQ(map.Size(), static_cast<std::size_t>(kHot + kNewFlows));
  for (int i = 0; i < kHot; ++i) EXPECT_EQ(map.Load(hot(i)), kRefreshes) << i;
  for (int i = 0; i < kNewFlows; ++i) {
    const auto port = map.Load(fresh(i));
    ASSERT_TRUE(port.has_value()) << i;
    EXPECT_EQ(*port, i % 60000);
  }
}

}  // namespace
}  // namespace maro::netstack
