// The device as the data plane drives it: one reader, several writers, the driver delivering
// packets, and Close from yet another task while all of them are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "support/fake_wintun.h"
#include "tun/wintun.h"

namespace maro::tun {
namespace {

using maro::testing::FakeWintun;
using namespace std::chrono_literals;

// Five rounds on a fresh device with 64 KiB rings; Close comes after 5, 10, 15, 20 then 25 ms, so
// it lands at different points in the readers' and writers' work.
TEST(WintunConcurrencyTest, OneReaderSeveralWritersAndCloseFromAnotherTask) {
  constexpr int kWriters = 4;
  // Every loop is bounded in count and in time.
  constexpr int kMaxPackets = 5'000'000;
  const auto deadline = std::chrono::steady_clock::now() + 20s;

  for (int round = 0; round < 5; ++round) {
    auto fake = std::make_shared<FakeWintun>(
        FakeWintun::Options{.receive_capacity = 64 * 1024, .send_capacity = 64 * 1024});
    auto created = CreateTUNWithRequestedGUID(fake, "QVTUN", nullptr, 1500, false);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    NativeTun& tun = **created;

    std::atomic<bool> stop_driver{false};
    std::atomic<int> delivered{0};
    // Delivers 200-byte packets; only successful deliveries count, so delivered bounds what the
    // reader can receive.
    std::thread driver([&] {
      const std::vector<std::uint8_t> packet(200, 0x45);
      for (int i = 0;
           i < kMaxPackets && !stop_driver && std::chrono::steady_clock::now() < deadline; ++i) {
        if (fake->DeliverPacket(packet)) ++delivered;
        // Draining the send ring keeps writers from filling it and stalling before Close arrives.
        if (i % 64 == 0) fake->TakeSent();  // the driver drains the send ring now and then
      }
    });

    std::atomic<int> received{0};
    // Written only by the reader thread and read after join, so no extra synchronisation is
    // needed.
    Error reader_end;
    std::thread reader([&] {
      std::vector<std::uint8_t> buffer(1500);
      while (std::chrono::steady_clock::now() < deadline) {
        auto read = tun.Read(buffer);
        if (!read) {
          reader_end = read.error();
          return;
        }
        ++received;
      }
    });

    std::vector<Error> writer_ends(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        const std::vector<std::uint8_t> packet(100 + static_cast<std::size_t>(w), 0x60);
        for (int i = 0; i < kMaxPackets && std::chrono::steady_clock::now() < deadline; ++i) {
          auto written = tun.Write(packet);
          if (!written) {
            writer_ends[static_cast<std::size_t>(w)] = written.error();
            return;
          }
        }
        // Reaching the deadline records a different error, which then fails the ClosedError check
        // below.
        writer_ends[static_cast<std::size_t>(w)] = Error("ran out of time");
      });
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 5 * round));
    std::thread closer([&] { EXPECT_TRUE(tun.Close().has_value()); });
    // The closer is joined first; the reader and every writer must then return ClosedError rather
    // than hang.
    closer.join();
    reader.join();
    for (auto& writer : writers) writer.join();
    // The driver keeps delivering throughout Close and is stopped only once the device is closed.
    stop_driver = true;
    driver.join();

    EXPECT_EQ(reader_end, ClosedError()) << "round " << round;
    for (const Error& end : writer_ends) EXPECT_EQ(end, ClosedError()) << "round " << round;
    EXPECT_LE(received.load(), delivered.load());
    // Despite concurrent traffic, the session and the adapter are each torn down exactly once.
    EXPECT_EQ(fake->counts().sessions_ended, 1);
    EXPECT_EQ(fake->counts().adapters_closed, 1);
    EXPECT_EQ(fake->Misuse(), std::vector<std::string>{}) << "round " << round;
  }
}

TEST(WintunConcurrencyTest, ConcurrentClosesTearDownOnce) {
  auto fake = std::make_shared<FakeWintun>();
  auto created = CreateTUNWithRequestedGUID(fake, "QVTUN", nullptr, 1500, false);
  ASSERT_TRUE(created.has_value());
  NativeTun& tun = **created;
  std::thread reader([&] {
    std::vector<std::uint8_t> buffer(1500);
    const auto read = tun.Read(buffer);
    EXPECT_EQ(read, Result<std::size_t>(std::unexpected(ClosedError())));
  });
  // Waits until the reader is blocked in a wait, so the Closes interrupt a pending read.
  ASSERT_TRUE(fake->WaitForWaits(1, 5s));
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] {
      EXPECT_TRUE(tun.Close().has_value());
      // Each closer sees LUID 0 after its Close returns, whichever closer actually tore the device
      // down.
      EXPECT_EQ(tun.LUID(), 0u);
    });
  }
  for (auto& closer : closers) closer.join();
  reader.join();
  EXPECT_EQ(fake->counts().sessions_ended, 1);
  EXPECT_EQ(fake->counts().adapters_closed, 1);
  EXPECT_EQ(fake->Misuse(), std::vector<std::string>{});
}

}  // namespace
}  // namespace maro::tun
