/*
 * Checks TuneRelaySocket against the kernel itself. Each case connects a fresh loopback socket,
 * tunes it with a KeepAlive, and reads every option back with getsockopt to compare it with the
 * value the kernel holds. A pipe descriptor, which is no socket, must fail with an error that
 * names the setsockopt that was refused.
 */
#include "platform/tcp_options.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <climits>

namespace maro::platform {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Reads one int-sized option. A failing getsockopt is recorded as a test failure, and the -1 it
// starts with is what the caller then compares.
int Option(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket.native_handle(), level, name, &value, &length), 0);
  return value;
}

struct TuneCase {
  const char* name;
  KeepAlive keepAlive;
  int idle, interval, count, userTimeoutMs;
};

// What the kernel holds afterwards, read back option by option: the production timings, a test's
// short ones, and values outside the kernel's ranges, which are brought into them.
TEST(TuneRelaySocket, SetsKeepAliveNoDelayAndTheUnacknowledgedLimit) {
  // The expected user timeout is idle + interval × count in milliseconds. For production that is
  // 15 + 5 × 3 = 30 s, so 30000, and for short it is 1 + 1 × 2 = 3 s, so 3000. The out of range
  // row expects the kernel's bounds (1, 32767, 127) and a timeout held at INT_MAX instead of
  // wrapping.
  const TuneCase cases[] = {
      {"production", KeepAlive{}, 15, 5, 3, 30000},
      {"short", KeepAlive{1s, 1s, 2}, 1, 1, 2, 3000},
      {"out of range", KeepAlive{0s, 40000s, 500}, 1, 32767, 127, INT_MAX},
  };
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (const TuneCase& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    // A socket is expected to start without keepalive, so reading 1 after the call proves that
    // TuneRelaySocket turned it on.
    EXPECT_EQ(Option(socket, SOL_SOCKET, SO_KEEPALIVE), 0) << "off until tuned";
    const auto tuned =
        TuneRelaySocket(static_cast<NativeSocket>(socket.native_handle()), c.keepAlive);
    ASSERT_TRUE(tuned) << tuned.error().message();
    EXPECT_EQ(Option(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    EXPECT_EQ(Option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeoutMs);
    // Takes the pending connection off the acceptor's backlog, and both ends close when the
    // iteration's scope ends.
    tcp::socket accepted = acceptor.accept();
  }
  // The default KeepAlive's Limit() is the same 30 s as the production row's 15 + 5 × 3.
  EXPECT_EQ(KeepAlive{}.Limit(), 30s) << "a vanished peer is found within half a minute";
}

TEST(TuneRelaySocket, WhatIsNoSocketIsAnError) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const auto tuned = TuneRelaySocket(pipe_ends[0], KeepAlive{});
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_FALSE(tuned);
  EXPECT_NE(tuned.error().message().find("setsockopt TCP_NODELAY: "), std::string::npos)
      << tuned.error().message();
}

}  // namespace
}  // namespace maro::platform
