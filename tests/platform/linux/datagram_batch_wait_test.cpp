// The batch send's wait for a full send buffer, on a local datagram socket pair, whose queue
// fills up and drains exactly when the test says (a UDP socket on loopback never reports a full
// buffer: the receiver drops instead).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/datagram_batch.h"

namespace maro::platform {
namespace {

using namespace std::chrono_literals;

class DatagramBatchWaitTest : public ::testing::Test {
 protected:
  DatagramBatchWaitTest() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
    // Fill the sender's queue until the system says it is full.
    for (int i = 0; i < 100000; ++i) {
      const std::string text = "fill " + std::to_string(i);
      if (::send(fds_[0], text.data(), text.size(), 0) < 0) break;
      ++filled_;
    }
  }
  ~DatagramBatchWaitTest() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Every datagram waiting at the receiver, in order.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::recv(fds_[1], buffer, sizeof buffer, 0);
      if (n < 0) return got;
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
  }

  int fds_[2] = {-1, -1};
  int filled_ = 0;
};

// Room for three, then the buffer is full in the middle of the batch: the call waits until the
// receiver makes room and sends the rest, in order.
TEST_F(DatagramBatchWaitTest, AFullBufferInTheMiddleIsWaitedForAndTheBatchResumes) {
  ASSERT_GT(filled_, 3);
  char buffer[256];
  for (int i = 0; i < 3; ++i) ASSERT_GT(::recv(fds_[1], buffer, sizeof buffer, 0), 0);
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back("batch " + std::to_string(i));
  std::vector<OutgoingDatagram> out;
  for (const auto& text : texts) out.push_back({std::span<const char>(text), 0});

  std::vector<std::string> drained;
  std::thread receiver([&] {
    std::this_thread::sleep_for(200ms);
    drained = Drain();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto result = SendDatagrams(fds_[0], out, 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  receiver.join();
  ASSERT_TRUE(result.failure) << result.failure.error().message();
  EXPECT_EQ(result.sent, texts.size());
  EXPECT_GE(took, 150ms) << "it did not wait for room";
  for (const auto& text : Drain()) drained.push_back(text);
  ASSERT_GE(drained.size(), texts.size());
  const std::vector<std::string> tail(drained.end() - static_cast<std::ptrdiff_t>(texts.size()),
                                      drained.end());
  EXPECT_EQ(tail, texts);
}

TEST_F(DatagramBatchWaitTest, ABufferThatStaysFullFailsTheDatagramItHoldsUpAfterTheTimeout) {
  const std::string text = "late";
  OutgoingDatagram out[] = {{std::span<const char>(text), 0}, {std::span<const char>(text), 0}};
  const auto start = std::chrono::steady_clock::now();
  const auto result = SendDatagrams(fds_[0], out, 150ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.sent, 0u);
  ASSERT_FALSE(result.failure);
  EXPECT_NE(result.failure.error().message().find("send: "), std::string::npos);
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace maro::platform
