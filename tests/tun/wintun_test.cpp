/*
 * Exercises the Wintun-backed TUN device against an in-process fake driver, and the rate tracker
 * and log writer it uses. Each fixture test builds a device through `CreateTUNWithRequestedGUID`,
 * which receives the shared `FakeWintun` and a clock the test steps by hand. The test then drives
 * packets, failures and blocking through the fake and checks both the device's results and what
 * the fake recorded. `TearDown` also requires the fake to report no misuse after every fixture
 * test.
 */
#include "tun/wintun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/wintun_loader.h"
#include "support/fake_wintun.h"

namespace maro::tun {
namespace {

using maro::testing::FakeWintun;
using namespace std::chrono_literals;

// Bytes run seed, seed+1, … and wrap at 256 because the element type is `uint8_t`; for example,
// size 3 with seed 255 gives 255, 0, 1.
std::vector<std::uint8_t> Packet(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> packet(size);
  std::iota(packet.begin(), packet.end(), seed);
  return packet;
}

class WintunTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(fake_->Misuse(), std::vector<std::string>{}); }

  // A clock that stands still unless step_ says how far each reading moves it.
  Nanotime Clock() {
    // `fetch_add` returns the value before adding, so the first reading is `now_` itself. Later
    // readings climb by `step_`: with `step_` at 1'000 they are 10 s, 10 s + 1 us, and so on.
    return [this] { return now_.fetch_add(step_.load()); };
  }

  // On failure this records a failed expectation and returns null, so callers follow it with
  // `ASSERT_TRUE`. A null `guid` means no GUID is requested, as the first test's `requested_guid`
  // check shows.
  std::unique_ptr<NativeTun> Create(std::int32_t mtu = 1500, bool reuse = false,
                                    const WintunGuid* guid = nullptr) {
    auto tun = CreateTUNWithRequestedGUID(fake_, "QVTUN", guid, mtu, reuse, Clock());
    EXPECT_TRUE(tun.has_value()) << tun.error().message();
    // Moves the device out of the expected value; the expected value is left holding an empty
    // pointer.
    return tun ? std::move(*tun) : nullptr;
  }

  // Shared so the test can inspect the fake after the device takes its copy; some tests replace it
  // with a differently configured fake before calling `Create`.
  std::shared_ptr<FakeWintun> fake_ = std::make_shared<FakeWintun>();
  // Ten seconds in nanoseconds, so elapsed-time arithmetic in the device starts well away from
  // zero.
  std::atomic<std::int64_t> now_{10'000'000'000};
  // Zero freezes the clock: every reading returns the same instant until a test moves `now_` or
  // sets a step.
  std::atomic<std::int64_t> step_{0};
};

TEST_F(WintunTest, CreatesTheAdapterAndSessionAndTearsBothDownOnClose) {
  auto tun = Create();
  ASSERT_TRUE(tun);
  const auto created = fake_->created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].name, "QVTUN");
  EXPECT_EQ(created[0].tunnel_type, "qarvinetun");
  EXPECT_FALSE(created[0].requested_guid.has_value());
  EXPECT_EQ(fake_->session_capacity(), 0x800000u);
  // A running device reports a non-zero LUID; after `Close` it reports 0.
  EXPECT_NE(tun->LUID(), 0u);
  EXPECT_EQ(tun->Name().value(), "QVTUN");
  // The device exposes no file handle, only the invalid-handle value.
  EXPECT_EQ(tun->File(), InvalidHandle());
  EXPECT_TRUE(tun->Flush().has_value());
  EXPECT_EQ(tun->Events().Capacity(), 10u);
  EXPECT_FALSE(tun->Events().Closed());

  // `Close` ends the session, closes the adapter and closes the event channel, which the three
  // checks below confirm.
  EXPECT_TRUE(tun->Close().has_value());
  EXPECT_EQ(fake_->RunningSessions(), 0);
  EXPECT_EQ(fake_->OpenAdapters(), 0);
  EXPECT_TRUE(tun->Events().Closed());
  EXPECT_EQ(tun->LUID(), 0u);
}

TEST_F(WintunTest, DestroyingAnOpenDeviceClosesIt) {
  // Only the destructor runs here, yet it must leave no session or adapter open.
  Create().reset();
  EXPECT_EQ(fake_->RunningSessions(), 0);
  EXPECT_EQ(fake_->OpenAdapters(), 0);
}

TEST_F(WintunTest, RecordsTheGivenMtuOrTheDefault) {
  const struct {
    std::int32_t given;
    std::int32_t recorded;
  } cases[] = {{0, 1420}, {-1, 1420}, {1500, 1500}, {1, 1}, {9000, 9000}};
  for (const auto& c : cases) {
    auto tun = Create(c.given);
    ASSERT_TRUE(tun);
    EXPECT_EQ(tun->MTU().value(), c.recorded) << c.given;
  }
}

// With reuse, an adapter of the same name is opened if the fake has one and created only
// otherwise; without reuse, one is always created.
TEST_F(WintunTest, ReuseOpensAnExistingAdapterAndCreatesOnlyWhenThereIsNone) {
  const WintunGuid guid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  auto fresh = Create(1500, true, &guid);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fake_->created().size(), 1u);
  EXPECT_EQ(fake_->created()[0].requested_guid, guid);
  // Closing the first device means the later counts come only from the reuse and no-reuse
  // attempts.
  fresh.reset();

  fake_->AddExistingAdapter("QVTUN");
  // No GUID here: opening an existing adapter needs only the name.
  auto reused = Create(1500, true);
  ASSERT_TRUE(reused);
  EXPECT_EQ(fake_->counts().adapters_opened, 1);
  EXPECT_EQ(fake_->counts().adapters_created, 1);

  auto created = Create(1500, false);
  ASSERT_TRUE(created);
  EXPECT_EQ(fake_->counts().adapters_opened, 1) << "without reuse an adapter is always created";
  EXPECT_EQ(fake_->counts().adapters_created, 2);
}

// Each failing step adds its own prefix, followed by the message text for the driver's code.
TEST_F(WintunTest, CreationFailuresAreWrappedAndLeaveNothingOpen) {
  fake_->FailCreate(5);
  auto no_adapter = CreateTUNWithRequestedGUID(fake_, "QVTUN", nullptr, 1500, false, Clock());
  ASSERT_FALSE(no_adapter.has_value());
  EXPECT_EQ(no_adapter.error().message(), "Error creating interface: Access is denied.");

  // Code 0 lets creation succeed again, so only the session start fails; the adapter count of 1
  // below confirms creation ran.
  fake_->FailCreate(0);
  fake_->FailStart(1168);
  auto no_session = CreateTUNWithRequestedGUID(fake_, "QVTUN", nullptr, 1500, false, Clock());
  ASSERT_FALSE(no_session.has_value());
  EXPECT_EQ(no_session.error().message(), "Error starting session: Element not found.");
  EXPECT_EQ(fake_->counts().adapters_created, 1);
  EXPECT_EQ(fake_->OpenAdapters(), 0) << "the adapter is closed when its session can't start";
}

TEST_F(WintunTest, WithoutWintunDllCreationThrows) {
  // The cast discards the returned device so that only the throw is checked; this call uses the
  // real library loader, not the fake.
  EXPECT_THROW(static_cast<void>(CreateTUN("QVTUN", 1500)), platform::WintunUnavailable);
  // Not cached as a failure: the next attempt tries to load the library again.
  EXPECT_THROW(static_cast<void>(CreateTUN("QVTUN", 1500)), platform::WintunUnavailable);
}

// `Read` returns the packet's full length even when the buffer is shorter, and copies only what
// fits. For example, 2000 bytes into 1500 returns 2000 and copies 1500, and 40 into 0 returns 40
// and copies nothing.
TEST_F(WintunTest, ReadReturnsTheFullPacketSizeAndCopiesWhatFits) {
  const struct {
    std::size_t packet;
    std::size_t buffer;
  } cases[] = {{60, 1500}, {1500, 1500}, {2000, 1500}, {40, 0}, {65535, 65535}};
  auto tun = Create();
  ASSERT_TRUE(tun);
  for (const auto& c : cases) {
    // The seed is the size truncated to a byte (60, 220, 208, 40, 255), so each case's bytes
    // differ from the one before.
    const auto packet = Packet(c.packet, static_cast<std::uint8_t>(c.packet));
    ASSERT_TRUE(fake_->DeliverPacket(packet));
    std::vector<std::uint8_t> buffer(c.buffer + 16, 0xEE);  // 16 guard bytes past the buffer
    // The span covers only `c.buffer` bytes of the larger vector, so the 16 guard bytes lie
    // outside what `Read` may touch.
    auto read = tun->Read(std::span(buffer.data(), c.buffer));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, c.packet);
    const std::size_t copied = std::min(c.packet, c.buffer);
    EXPECT_TRUE(
        std::equal(packet.begin(), packet.begin() + static_cast<long>(copied), buffer.begin()))
        << c.packet << " into " << c.buffer;
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(copied), buffer.end(),
                            [](std::uint8_t b) { return b == 0xEE; }))
        << "nothing written past the copied bytes";
  }
  // Every packet went back to the driver: the receive ring has its full room again.
  EXPECT_TRUE(fake_->DeliverPacket(Packet(1 << 20)));
}

// Code 38 becomes the Closed kind and code 13 becomes its own message; any other code is prefixed
// "Read failed:". All cases share one device. The "Send ring corrupt" case after the Closed one
// shows that a Closed result from the driver does not stop later reads from reaching it.
TEST_F(WintunTest, ReadFailuresByResultCode) {
  const struct {
    std::uint32_t code;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {38, "file already closed", ErrorKind::Closed},
      {13, "Send ring corrupt", ErrorKind::Generic},
      {87, "Read failed: The parameter is incorrect.", ErrorKind::Generic},
  };
  auto tun = Create();
  ASSERT_TRUE(tun);
  for (const auto& c : cases) {
    fake_->FailReceive(c.code);
    std::vector<std::uint8_t> buffer(1500);
    auto read = tun->Read(buffer);
    ASSERT_FALSE(read.has_value()) << c.code;
    EXPECT_EQ(read.error().message(), c.message);
    EXPECT_EQ(read.error().kind(), c.kind) << c.code;
  }
}

TEST_F(WintunTest, WriteSendsOnePacketAndDropsSilentlyWhenTheRingIsFull) {
  // In this fake, two 1500-byte packets exactly fill the 3000-byte send ring.
  fake_ = std::make_shared<FakeWintun>(FakeWintun::Options{.send_capacity = 3000});
  auto tun = Create();
  ASSERT_TRUE(tun);
  const auto first = Packet(1500, 1);
  const auto second = Packet(1500, 2);
  EXPECT_EQ(tun->Write(first).value(), 1500u);
  EXPECT_EQ(tun->Write(second).value(), 1500u);
  // A write that finds no room returns 0 bytes and no error; the packet is simply dropped.
  auto dropped = tun->Write(Packet(60));
  ASSERT_TRUE(dropped.has_value()) << "a full send ring is no error";
  EXPECT_EQ(*dropped, 0u);
  // `TakeSent` drains what the fake received, which frees the ring for the last write.
  EXPECT_EQ(fake_->TakeSent(), (std::vector<std::vector<std::uint8_t>>{first, second}));
  EXPECT_EQ(tun->Write(Packet(60)).value(), 60u) << "room again once the driver took them";
}

// Allocation failures map like read failures: 38 gives the Closed kind, while other codes get the
// "Write failed:" prefix and the Generic kind.
TEST_F(WintunTest, WriteFailuresByResultCode) {
  const struct {
    std::uint32_t code;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {38, "file already closed", ErrorKind::Closed},
      {87, "Write failed: The parameter is incorrect.", ErrorKind::Generic},
  };
  auto tun = Create();
  ASSERT_TRUE(tun);
  for (const auto& c : cases) {
    fake_->FailAllocate(c.code);
    auto written = tun->Write(Packet(60));
    ASSERT_FALSE(written.has_value()) << c.code;
    EXPECT_EQ(written.error().message(), c.message);
    EXPECT_EQ(written.error().kind(), c.kind);
  }
}

TEST_F(WintunTest, EveryOperationAfterCloseGivesTheClosedError) {
  auto tun = Create();
  ASSERT_TRUE(tun);
  // A queued packet must not let a read after `Close` succeed.
  ASSERT_TRUE(fake_->DeliverPacket(Packet(60)));
  ASSERT_TRUE(tun->Close().has_value());
  std::vector<std::uint8_t> buffer(1500);
  auto read = tun->Read(buffer);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ClosedError());
  auto written = tun->Write(Packet(60));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), ClosedError());
  EXPECT_EQ(tun->LUID(), 0u);
}

// `WaitForWaits(1, …)` returns once the fake has seen the reader wait on the read event, so
// `Close` runs while the reader is asleep.
TEST_F(WintunTest, CloseWakesABlockedReaderAndASecondCloseReturnsAtOnce) {
  auto tun = Create();
  ASSERT_TRUE(tun);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buffer(1500);
    return tun->Read(buffer);
  });
  ASSERT_TRUE(fake_->WaitForWaits(1, 5s)) << "the reader should block on the read event";
  ASSERT_TRUE(tun->Close().has_value());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  const auto read = reader.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ClosedError());

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(tun->Close().has_value());
  // The second `Close` must return at once and end or close nothing more, as the counts of 1 below
  // show.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);
  EXPECT_EQ(fake_->counts().sessions_ended, 1);
  EXPECT_EQ(fake_->counts().adapters_closed, 1);
}

TEST_F(WintunTest, CloseWaitsForAWriteInProgress) {
  auto tun = Create();
  ASSERT_TRUE(tun);
  // The fake's allocate call now blocks until `ReleaseAllocate`, which holds the writer inside
  // `Write`.
  fake_->HoldAllocate();
  auto writer = std::async(std::launch::async, [&] { return tun->Write(Packet(100)); });
  ASSERT_TRUE(fake_->WaitForHeldAllocate(5s));
  auto closer = std::async(std::launch::async, [&] { return tun->Close(); });

  // While the write holds its allocation, `Close` must neither return nor end the session.
  EXPECT_EQ(closer.wait_for(100ms), std::future_status::timeout)
      << "Close must wait for the Write in progress";
  EXPECT_EQ(fake_->counts().sessions_ended, 0);

  // Once released, the write completes and its packet is sent, and only then does the session end.
  fake_->ReleaseAllocate();
  ASSERT_EQ(closer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closer.get().has_value());
  const auto written = writer.get();
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, 100u);
  EXPECT_EQ(fake_->TakeSent().size(), 1u);
  EXPECT_EQ(fake_->counts().sessions_ended, 1);
}

// `update` adds the bytes to `nextByteCount`. Once `now` is at least 0.5 s past `nextStartTime`,
// it publishes the count, including this update's bytes, divided by the elapsed seconds and
// truncated. It then resets the count to 0 and the start to `now`. For example, 1'000 + 0 + 500
// bytes from 1.0 s to 1.5 s gives 1'500 / 0.5 = 3'000.
TEST(RateJugglerTest, PublishesBytesPerSecondOverPeriodsOfHalfASecondOrMore) {
  struct Step {
    std::uint64_t bytes;
    std::int64_t now;
    std::uint64_t current;
    std::uint64_t next_byte_count;
    std::int64_t next_start_time;
  };
  // One juggler through a sequence of updates.
  const Step steps[] = {
      // The first period runs from time 0: 100 bytes over 1 s.
      {100, 1'000'000'000, 100, 0, 1'000'000'000},
      // Under half a second: only counted.
      {1'000, 1'400'000'000, 100, 1'000, 1'000'000'000},
      {0, 1'499'999'999, 100, 1'000, 1'000'000'000},
      // Exactly half a second: 1,500 bytes / 0.5 s.
      {500, 1'500'000'000, 3'000, 0, 1'500'000'000},
      // Integer division: 7 bytes over 0.7 s = 10 B/s; 2 bytes over 3 s truncates to 0.
      {7, 2'200'000'000, 10, 0, 2'200'000'000},
      {2, 5'200'000'000, 0, 0, 5'200'000'000},
      // 50,000,000 bytes in 0.5 s: the spin threshold exactly.
      {50'000'000, 5'700'000'000, 100'000'000, 0, 5'700'000'000},
  };
  rateJuggler rate;
  for (const Step& s : steps) {
    rate.update(s.bytes, s.now);
    EXPECT_EQ(rate.current.load(), s.current) << "at " << s.now;
    EXPECT_EQ(rate.nextByteCount.load(), s.next_byte_count) << "at " << s.now;
    EXPECT_EQ(rate.nextStartTime.load(), s.next_start_time) << "at " << s.now;
    // `changing` goes back to 0 after every update, whether or not it published.
    EXPECT_EQ(rate.changing.load(), 0);
  }
}

// With `changing` set, even a period that is 2 s long is only counted, not published.
TEST(RateJugglerTest, WhileAnotherCallerPublishesBytesAreOnlyCounted) {
  rateJuggler rate;
  rate.changing.store(1);
  rate.update(800, 2'000'000'000);
  EXPECT_EQ(rate.current.load(), 0u);
  EXPECT_EQ(rate.nextByteCount.load(), 800u);
  EXPECT_EQ(rate.nextStartTime.load(), 0);
  rate.changing.store(0);
  // The start is still 0, so the 800 + 200 bytes are published over the full 2 s.
  rate.update(200, 2'000'000'000);
  EXPECT_EQ(rate.current.load(), 500u);  // 1,000 bytes over 2 s
}

// The reader spins (polls the ring with pause hints) for 12,500 ns before it sleeps, but only
// at 100,000,000 B/s or above, measured within the last second.
TEST_F(WintunTest, ReaderSpinsOnlyAtHighRecentRates) {
  const struct {
    const char* name;
    std::uint64_t bytes_in_half_second;  // rate = 2 * (bytes + 1): two 1-byte writes frame it
    std::int64_t read_delay;             // from the end of the measurement to the read
    int receives_before_sleep;
  } cases[] = {
      {"at the threshold", 49'999'999, 0, 13},
      {"just below", 49'999'998, 0, 1},
      {"measured exactly 1 s ago", 49'999'999, 1'000'000'000, 13},
      {"measured more than 1 s ago", 49'999'999, 1'000'000'001, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No room in the send ring: the writes are dropped but still count towards the rate.
    fake_ = std::make_shared<FakeWintun>(FakeWintun::Options{.send_capacity = 0});
    now_ = 10'000'000'000;
    step_ = 0;
    auto tun = Create();
    ASSERT_TRUE(tun);
    // The clock starts frozen at 10 s. The tracker's first period ran from 0, so this write
    // publishes and starts a new period at 10 s.
    ASSERT_EQ(tun->Write(Packet(1)).value(), 0u);  // starts a period at 10 s
    const std::vector<std::uint8_t> chunk(65536);
    for (std::uint64_t left = c.bytes_in_half_second; left > 0;) {
      // Writes go in chunks of at most 65'536 bytes; 49,999,999 bytes take 763 writes, the last
      // one 61,567 bytes.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      ASSERT_TRUE(tun->Write(std::span(chunk.data(), n)).has_value());
      left -= n;
    }
    now_ = 10'500'000'000;
    // The bytes plus this 1 byte over exactly 0.5 s give 2 × (49,999,999 + 1) = 100,000,000 B/s at
    // the threshold, and 99,999,998 B/s just below it.
    ASSERT_TRUE(tun->Write(Packet(1)).has_value());  // publishes the period's rate
    now_ = 10'500'000'000 + c.read_delay;
    // The clock now advances on every reading, so the reader's time-bounded spin comes to an end
    // instead of running against a frozen clock.
    step_ = 1'000;  // every reading of the clock: 1 us later

    auto reader = std::async(std::launch::async, [&] {
      std::vector<std::uint8_t> buffer(1500);
      return tun->Read(buffer);
    });
    // The count is taken once the reader has gone to sleep on the event: 13 receive attempts mean
    // it spun first, and 1 means it slept at once.
    ASSERT_TRUE(fake_->WaitForWaits(1, 5s));
    EXPECT_EQ(fake_->counts().receive_calls, c.receives_before_sleep);
    // The delivered packet wakes the sleeping reader, which must return the full 60 bytes.
    ASSERT_TRUE(fake_->DeliverPacket(Packet(60)));
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get().value(), 60u);
  }
}

// The UTF-16 text is written to standard error as UTF-8, so "é" becomes the two bytes C3 A9, with
// one newline per call. Neither the level nor the second argument appears in the output.
TEST(WintunLogTest, DriverMessagesGoToStandardErrorOneLineEach) {
  ::testing::internal::CaptureStderr();
  WriteWintunLogLine(WintunLoggerLevel::Warn, 0, u"Creating adapter \u00e9");
  WriteWintunLogLine(WintunLoggerLevel::Error, 0, u"Failed");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Creating adapter \xc3\xa9\nFailed\n");
}

}  // namespace
}  // namespace maro::tun
