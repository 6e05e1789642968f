// Packet I/O over overlapped handles, driven over a message-mode named pipe pair: packets both
// ways byte for byte, a blocked read woken by Close, writes bounded in time, and close during
// traffic many times over.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/overlapped_io.h"
#include "platform/win32/win_util.h"

namespace maro::platform::win32_impl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct PipePair {
  std::unique_ptr<OverlappedPacketIo> server;
  std::unique_ptr<OverlappedPacketIo> client;
};

// Both ends of a fresh local pipe, each opened for overlapped I/O in message mode.
PipePair MakePair(OverlappedPacketIo::Timeouts timeouts = {}, DWORD bufferSize = 1 << 17) {
  static std::atomic<int> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\maro-overlapped-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(serial++);
  const HANDLE server = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      bufferSize, bufferSize, 0, nullptr);
  EXPECT_NE(server, INVALID_HANDLE_VALUE) << LastErrorText();
  const HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  EXPECT_NE(client, INVALID_HANDLE_VALUE) << LastErrorText();
  DWORD mode = PIPE_READMODE_MESSAGE;
  EXPECT_TRUE(::SetNamedPipeHandleState(client, &mode, nullptr, nullptr)) << LastErrorText();
  // The client is already there: the connect completes at once.
  OVERLAPPED connect{};
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  connect.hEvent = event.get();
  if (!::ConnectNamedPipe(server, &connect)) {
    const DWORD error = ::GetLastError();
    EXPECT_TRUE(error == ERROR_PIPE_CONNECTED) << ErrorText(error);
  }
  PipePair pair;
  auto s = OverlappedPacketIo::Adopt(server, timeouts);
  auto c = OverlappedPacketIo::Adopt(client, timeouts);
  EXPECT_TRUE(s.has_value() && c.has_value());
  if (s) pair.server = std::move(*s);
  if (c) pair.client = std::move(*c);
  return pair;
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((seed * 131 + i * 7) ^ (i >> 8));
  }
  return bytes;
}

TEST(OverlappedPacketIoTest, PacketsCrossBothWaysByteForByte) {
  PipePair pair = MakePair();
  ASSERT_TRUE(pair.server && pair.client);
  std::vector<std::uint8_t> buffer(OverlappedPacketIo::kReadBufferSize);
  struct Direction {
    const char* name;
    OverlappedPacketIo* from;
    OverlappedPacketIo* to;
  } directions[] = {{"client to server", pair.client.get(), pair.server.get()},
                    {"server to client", pair.server.get(), pair.client.get()}};
  for (const Direction& d : directions) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{40}, std::size_t{1500},
                                   std::size_t{9000}, std::size_t{65535}}) {
      const auto packet = Pattern(size, static_cast<std::uint32_t>(size));
      auto written = d.from->Write(packet);
      ASSERT_TRUE(written.has_value()) << d.name << " " << size << ": " << written.error().message();
      EXPECT_EQ(*written, size);
      auto read = d.to->Read(buffer);
      ASSERT_TRUE(read.has_value()) << d.name << " " << size << ": " << read.error().message();
      ASSERT_EQ(*read, size) << d.name;
      EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer.begin())) << d.name << " " << size;
    }
  }

  // A packet larger than the caller's buffer: the full size, the first bytes copied.
  const auto large = Pattern(2000, 9);
  ASSERT_TRUE(pair.client->Write(large).has_value());
  std::vector<std::uint8_t> small(1500);
  auto cut = pair.server->Read(small);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(*cut, 2000u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
}

TEST(OverlappedPacketIoTest, CloseWakesABlockedReadAtOnceAndLaterCallsFailCleanly) {
  PipePair pair = MakePair();
  ASSERT_TRUE(pair.server && pair.client);
  std::vector<std::uint8_t> buffer(2048);
  auto reader = std::async(std::launch::async, [&] { return pair.server->Read(buffer); });
  ASSERT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "read returned with no packet";
  const auto closing = Clock::now();
  ASSERT_TRUE(pair.server->Close().has_value());
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - closing, 500ms);
  auto woken = reader.get();
  ASSERT_FALSE(woken.has_value());
  EXPECT_EQ(woken.error().kind(), ErrorKind::Closed);

  const auto packet = Pattern(100, 1);
  for (const bool write : {false, true}) {
    auto after = write ? pair.server->Write(packet) : pair.server->Read(buffer);
    ASSERT_FALSE(after.has_value()) << (write ? "write" : "read");
    EXPECT_EQ(after.error().message(), "file already closed");
    EXPECT_EQ(after.error().kind(), ErrorKind::Closed);
  }
  EXPECT_TRUE(pair.server->Close().has_value()) << "a second Close returns at once";

  // The peer sees the end of the pipe as a failure, not as a packet or a hang.
  auto peer = pair.client->Read(buffer);
  ASSERT_FALSE(peer.has_value());
  EXPECT_EQ(peer.error().message().rfind("Read failed: ", 0), 0u) << peer.error().message();
}

TEST(OverlappedPacketIoTest, WriteIsBoundedInTimeWhenNothingTakesThePackets) {
  OverlappedPacketIo::Timeouts timeouts;
  timeouts.writeMs = 200;
  PipePair pair = MakePair(timeouts, 4096);
  ASSERT_TRUE(pair.server && pair.client);
  const auto packet = Pattern(1000, 2);
  // Nobody reads the server end: the pipe fills, and a write then gives up.
  Result<std::size_t> last = 0;
  Clock::duration took{};
  int writes = 0;
  for (; writes < 200 && last.has_value(); ++writes) {
    const auto start = Clock::now();
    last = pair.client->Write(packet);
    took = Clock::now() - start;
  }
  ASSERT_FALSE(last.has_value()) << "200 writes of 1000 bytes into a 4096-byte pipe all went in";
  EXPECT_EQ(last.error().message(), "Write failed: the device took no packet for 200 ms");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);

  // The packets that did go in are all intact, and the writer still works once read.
  std::vector<std::uint8_t> buffer(2048);
  for (int i = 0; i + 1 < writes; ++i) {
    auto read = pair.server->Read(buffer);
    ASSERT_TRUE(read.has_value()) << i << ": " << read.error().message();
    ASSERT_EQ(*read, packet.size());
    ASSERT_TRUE(std::equal(packet.begin(), packet.end(), buffer.begin()));
  }
  auto again = pair.client->Write(packet);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

// Several writers and one reader, closed in the middle of the traffic, over and over: every
// packet that arrives is one that was sent, whole; every thread returns; nothing is used after
// it was freed (the pair is destroyed right after Close each round).
TEST(OverlappedPacketIoTest, CloseDuringTrafficManyTimes) {
  constexpr int kRounds = 60;
  constexpr int kWriters = 3;
  for (int round = 0; round < kRounds; ++round) {
    PipePair pair = MakePair();
    ASSERT_TRUE(pair.server && pair.client);
    std::atomic<int> corrupt{0};
    std::atomic<int> received{0};
    std::thread reader([&] {
      std::vector<std::uint8_t> buffer(4096);
      for (int i = 0; i < 100000; ++i) {  // ends at Close long before
        auto read = pair.server->Read(buffer);
        if (!read) return;
        const std::uint32_t seed = buffer[0];
        const auto expected = Pattern(*read, seed);
        if (*read < 1 || !std::equal(expected.begin() + 1, expected.end(), buffer.begin() + 1)) {
          ++corrupt;
        }
        ++received;
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 300; ++i) {
          const std::uint32_t seed = static_cast<std::uint32_t>((w * 300 + i) & 0xff);
          auto packet = Pattern(64 + static_cast<std::size_t>(i % 7) * 100, seed);
          packet[0] = static_cast<std::uint8_t>(seed);
          if (!pair.client->Write(packet)) return;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    const auto closing = Clock::now();
    ASSERT_TRUE(pair.server->Close().has_value());
    reader.join();
    EXPECT_LT(Clock::now() - closing, 2s);
    ASSERT_TRUE(pair.client->Close().has_value());
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(corrupt.load(), 0) << "round " << round;
    pair = PipePair();
  }
}

TEST(OverlappedPacketIoTest, AdoptRefusesAMissingHandle) {
  for (const HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    auto io = OverlappedPacketIo::Adopt(handle);
    ASSERT_FALSE(io.has_value());
    EXPECT_EQ(io.error().message(), "overlapped I/O: no handle");
  }
}

}  // namespace
}  // namespace maro::platform::win32_impl
