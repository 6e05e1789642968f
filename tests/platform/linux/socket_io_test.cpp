#include "platform/socket_io.h"

#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <string>
#include <thread>

namespace maro::platform {
namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

// A connected datagram socket sent on through its descriptor, as the UDP relay does while its
// listener owns the socket object.
class SendDatagramTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  udp::socket peer_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket conn_{io_, udp::v4()};
  NativeSocket Handle() { return static_cast<NativeSocket>(conn_.native_handle()); }
};

TEST_F(SendDatagramTest, EachCallIsOneWholeDatagram) {
  conn_.connect(peer_.local_endpoint());
  conn_.non_blocking(true);  // as it is once an asynchronous receive has started
  for (const std::string& payload : {std::string("first"), std::string(4500, 'x')}) {
    const auto sent = SendDatagram(Handle(), payload, 1s);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, payload.size());
    std::array<char, 8192> buffer;
    EXPECT_EQ(peer_.receive(asio::buffer(buffer)), payload.size());
  }
}

TEST_F(SendDatagramTest, APeerThatRefusesIsReportedNotRetried) {
  const auto gone = peer_.local_endpoint();
  peer_.close();
  conn_.connect(gone);
  // The first datagram draws the refusal; the next send reports it.
  ASSERT_TRUE(SendDatagram(Handle(), std::string("knock"), 1s));
  std::this_thread::sleep_for(50ms);
  const auto second = SendDatagram(Handle(), std::string("again"), 1s);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("refused"), std::string::npos)
      << second.error().message();
}

}  // namespace
}  // namespace maro::platform
