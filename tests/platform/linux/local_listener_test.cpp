/*
 * Exercises the Linux socket helpers used by the local listeners. Accept error numbers are sorted
 * into shortages to wait out, lost connections to skip and broken listeners to end. A dual-stack
 * UDP socket prepared with PrepareLocalListener and ReportDatagramDestination delivers each
 * datagram through ReceiveWaitingDatagram with its sender, destination and arrival interface.
 * HostAddresses must list the loopback address on lo. The fixture prepares the socket before bind
 * and turns on destination reporting after it.
 */
#include "platform/local_listener.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/host_addresses.h"

namespace maro::platform {
namespace {

using asio::ip::udp;

// Besides the class of each error number, the loop checks that SystemIsShort is true for exactly
// the Exhausted rows and false for every other one.
TEST(ClassifyAcceptErrorTest, ShortageWaitsALostConnectionIsSkippedTheRestEndsTheListener) {
  const std::pair<int, AcceptFailure> cases[] = {
      {EMFILE, AcceptFailure::Exhausted},
      {ENFILE, AcceptFailure::Exhausted},
      {ENOBUFS, AcceptFailure::Exhausted},
      {ENOMEM, AcceptFailure::Exhausted},
      {ECONNABORTED, AcceptFailure::ConnectionLost},
      {EPROTO, AcceptFailure::ConnectionLost},
      {EPERM, AcceptFailure::ConnectionLost},
      {ENETUNREACH, AcceptFailure::ConnectionLost},
      {EHOSTUNREACH, AcceptFailure::ConnectionLost},
      {EBADF, AcceptFailure::ListenerBroken},
      {EINVAL, AcceptFailure::ListenerBroken},
      {ENOTSOCK, AcceptFailure::ListenerBroken},
      {ECANCELED, AcceptFailure::ListenerBroken},  // what a closed listener's accept reports
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_EQ(ClassifyAcceptError(number), expected) << number;
    EXPECT_EQ(SystemIsShort(number), expected == AcceptFailure::Exhausted) << number;
  }
}

// Binding a UDP socket to ::1 is the probe: a host without IPv6 loopback fails either the open or
// the bind, and the test then sends over IPv4 only.
bool HasIpv6Loopback() {
  asio::io_context io;
  udp::socket probe(io);
  std::error_code error;
  probe.open(udp::v6(), error);
  if (!error) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), error);
  return !error;
}

// A dual-stack listener socket, set up as the DNS listeners are.
class DatagramDestinationTest : public ::testing::Test {
 protected:
  DatagramDestinationTest() {
    listener_.open(udp::v6());
    // With v6_only off, the one IPv6 socket also receives IPv4 datagrams. The test below expects
    // their addresses to come back as plain 127.0.0.1.
    listener_.set_option(asio::ip::v6_only(false));
    EXPECT_TRUE(PrepareLocalListener(Handle(), ListenerProtocol::Udp));
    // Port 0 lets the system choose a free port, which the test reads back through local_endpoint
    // when it sends.
    listener_.bind(udp::endpoint(asio::ip::address_v6::any(), 0));
    EXPECT_TRUE(ReportDatagramDestination(Handle()));
  }
  NativeSocket Handle() { return static_cast<NativeSocket>(listener_.native_handle()); }

  asio::io_context io_;
  udp::socket listener_{io_};
};

TEST_F(DatagramDestinationTest, EachDatagramTellsItsSenderDestinationAndInterface) {
  std::vector<std::string> loopbacks = {"127.0.0.1"};
  if (HasIpv6Loopback()) loopbacks.push_back("::1");
  const auto loopback_index = ::if_nametoindex("lo");
  for (const auto& text : loopbacks) {
    const auto address = asio::ip::make_address(text);
    udp::socket sender(io_, udp::endpoint(address, 0));
    sender.send_to(asio::buffer(std::string("query")),
                   udp::endpoint(address, listener_.local_endpoint().port()));
    std::array<std::uint8_t, 64> buffer{};
    std::optional<ReceivedDatagram> datagram;
    // ReceiveWaitingDatagram does not wait, so an empty result only means the datagram has not
    // arrived yet. Up to 100 tries, 10 ms apart, give it about a second.
    for (int attempt = 0; attempt < 100 && !datagram; ++attempt) {
      auto received = ReceiveWaitingDatagram(Handle(), buffer);
      ASSERT_TRUE(received) << received.error().message();
      datagram = *received;
      if (!datagram) ::usleep(10000);
    }
    ASSERT_TRUE(datagram) << text;
    // Five is the length of "query", so only that prefix of the 64-byte buffer is compared.
    EXPECT_EQ(datagram->size, 5U);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "query");
    const auto expected = *ParseIp(text);
    EXPECT_EQ(datagram->sender, expected) << text;
    EXPECT_EQ(datagram->sender_port, sender.local_endpoint().port()) << text;
    ASSERT_TRUE(datagram->destination.has_value()) << text;
    EXPECT_EQ(*datagram->destination, expected) << text;
    // Loopback traffic arrives on lo, so the reported interface index must equal lo's index for
    // both address families.
    EXPECT_EQ(datagram->interface_index, loopback_index) << text;
  }
}

TEST_F(DatagramDestinationTest, NothingWaitingIsNoDatagramAndNoError) {
  std::array<std::uint8_t, 16> buffer{};
  // With nothing sent, the call succeeds with an empty optional rather than an error; the polling
  // loop above relies on this.
  const auto received = ReceiveWaitingDatagram(Handle(), buffer);
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_FALSE(received->has_value());
}

TEST(HostAddressesTest, HoldsTheLoopbackAddressOnTheLoopbackInterface) {
  const auto addresses = HostAddresses();
  ASSERT_TRUE(addresses) << addresses.error().message();
  const auto loopback = *ParseIp("127.0.0.1");
  const auto found =
      std::find_if(addresses->begin(), addresses->end(),
                   [&](const HostAddress& held) { return held.address == loopback; });
  ASSERT_NE(found, addresses->end());
  // The same interface index as the datagram test, this time coming from the address list instead
  // of from received packets.
  EXPECT_EQ(found->interface_index, ::if_nametoindex("lo"));
}

}  // namespace
}  // namespace maro::platform
