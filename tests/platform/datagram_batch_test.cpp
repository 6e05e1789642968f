/*
 * Tests batched datagram calls on a connected loopback UDP socket handle. SendDatagrams sends a
 * span of OutgoingDatagram entries and records bytes sent per entry, plus a count and a failure
 * status that tests true on success. ReceiveDatagrams fills IncomingDatagram slots from what
 * already waits and flags datagrams cut to fit. The fixture connects conn_ to peer_, and peer_
 * reads through asio with a timeout so a missing datagram ends the wait instead of hanging.
 */
#include "platform/datagram_batch.h"

#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace maro::platform {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// A connected datagram socket on loopback, used through its handle as the UDP relay uses its
// gateway sockets, and the peer it is connected to.
class DatagramBatchTest : public ::testing::Test {
 protected:
  DatagramBatchTest() {
    // peer_ is bound to an ephemeral loopback port, so conn_ connects to whatever port it got.
    conn_.connect(peer_.local_endpoint());
    conn_.non_blocking(true);  // as it is once an asynchronous receive has started
  }

  NativeSocket Handle() { return static_cast<NativeSocket>(conn_.native_handle()); }

  // The datagrams the peer got, waiting up to a second for each.
  std::vector<std::string> PeerReceives(std::size_t count) {
    std::vector<std::string> got;
    // Larger than any UDP datagram, so peer_ never gets a cut one.
    std::array<char, 70000> buffer;
    while (got.size() < count) {
      std::size_t n = 0;
      bool done = false;
      peer_.async_receive(asio::buffer(buffer),
                          [&](const std::error_code& error, std::size_t size) {
                            done = !error;
                            n = size;
                          });
      // run_for leaves the context stopped once it runs out of work, so each wait needs a restart
      // first.
      io_.restart();
      io_.run_for(1s);
      if (!done) {
        peer_.cancel();
        io_.restart();
        io_.run_for(100ms);
        break;
      }
      got.emplace_back(buffer.data(), n);
    }
    return got;
  }

  // Each entry's span points into texts, so texts must outlive the result. sent starts at 0.
  static std::vector<OutgoingDatagram> Outgoing(const std::vector<std::string>& texts) {
    std::vector<OutgoingDatagram> out;
    for (const auto& text : texts) out.push_back({std::span<const char>(text), 0});
    return out;
  }

  asio::io_context io_;
  udp::socket peer_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket conn_{io_, udp::v4()};
};

TEST_F(DatagramBatchTest, ABatchLargerThanOneCallGoesOutWholeAndInOrder) {
  std::vector<std::string> texts;
  // kDatagramBatch + 6 datagrams need more than one system call. Lengths vary with i % 7 × 10
  // dots.
  for (std::size_t i = 0; i < kDatagramBatch + 6; ++i) {
    texts.push_back("datagram " + std::to_string(i) + std::string(i % 7 * 10, '.'));
  }
  auto out = Outgoing(texts);
  const auto result = SendDatagrams(Handle(), out, 1s);
  ASSERT_TRUE(result.failure) << result.failure.error().message();
  EXPECT_EQ(result.sent, texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(out[i].sent, texts[i].size()) << i;
  EXPECT_EQ(PeerReceives(texts.size()), texts);
}

// The system refuses one datagram in the middle (too long for UDP): the call reports the ones
// before it and its error; the caller drops it and sends the rest.
TEST_F(DatagramBatchTest, ARefusedDatagramEndsTheCallAndTheRestGoesOnInTheNext) {
  // 70000 bytes is more than one UDP datagram can carry, so the system refuses the third.
  const std::vector<std::string> texts = {"first", "second", std::string(70000, 'x'), "fourth",
                                          "fifth"};
  auto out = Outgoing(texts);
  const auto partly = SendDatagrams(Handle(), out, 1s);
  EXPECT_EQ(partly.sent, 2u);
  ASSERT_FALSE(partly.failure);
  EXPECT_NE(partly.failure.error().message().find("send: "), std::string::npos);
  EXPECT_EQ(out[0].sent, 5u);
  EXPECT_EQ(out[1].sent, 6u);
  // Skips the refused datagram at index 2 and sends the last two.
  const auto rest = SendDatagrams(Handle(), std::span(out).subspan(3), 1s);
  EXPECT_TRUE(rest.failure);
  EXPECT_EQ(rest.sent, 2u);
  EXPECT_EQ(PeerReceives(4), (std::vector<std::string>{"first", "second", "fourth", "fifth"}));
}

TEST_F(DatagramBatchTest, ReceivingTakesWhatWaitsInOrderAndCutsWhatIsTooLong) {
  std::array<char, 1000> a{}, b{}, c{}, d{};
  std::array<IncomingDatagram, 4> slots = {IncomingDatagram{a}, IncomingDatagram{b},
                                           IncomingDatagram{c}, IncomingDatagram{d}};
  // With nothing waiting, the call returns 0 at once rather than blocking.
  auto none = ReceiveDatagrams(Handle(), slots);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u) << "nothing waits: nothing taken, no waiting";

  const std::string longer(3000, 'L');
  // The 3000-byte datagram lands in a 1000-byte slot: its first 1000 bytes are kept and it is
  // flagged as cut.
  for (const std::string& text : {std::string("one"), longer, std::string("three")}) {
    peer_.send_to(asio::buffer(text), conn_.local_endpoint());
  }
  std::vector<std::string> got;
  std::vector<bool> cut;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Datagrams may arrive over several receive calls, so it waits and takes again until three
  // arrive or two seconds pass.
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    WaitReadable(Handle(), 100ms);
    const auto taken = ReceiveDatagrams(Handle(), slots);
    ASSERT_TRUE(taken) << taken.error().message();
    for (std::size_t i = 0; i < *taken; ++i) {
      got.emplace_back(slots[i].buffer.data(), slots[i].size);
      cut.push_back(slots[i].cut);
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", longer.substr(0, 1000), "three"}));
  EXPECT_EQ(cut, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace maro::platform
