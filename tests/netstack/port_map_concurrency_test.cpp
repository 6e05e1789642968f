#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace maro::netstack
