// The control server's listener after a failed accept. Linux only: a shut-down listening socket
// is how a test makes the library's blocked accept fail here, as a peer's early reset or a network
// error passed on by accept would.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "bridge/closable_server.h"
#include "support/log_capture.h"
#include "support/loopback.h"

namespace maro::bridge {
namespace {

using namespace std::chrono_literals;

class ListenerProbe : public ClosableHttpServer {
 public:
  socket_t Listener() const { return svr_sock_.load(); }
};

bool Answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1);
  client.set_read_timeout(2);
  const auto answer = client.Post("/", "ping", "text/plain");
  return answer && answer->status == 200 && answer->body == "pong";
}

bool AnswersWithin(int port, std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (Answers(port)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ClosableServerRelistenTest, AFailedAcceptListensAgainOnTheSamePortUntilClosed) {
  maro::testing::LogCapture log;
  ListenerProbe server;
  server.Post("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  const int port = maro::testing::FreeLoopbackPort();
  ASSERT_TRUE(server.Bind("127.0.0.1", port));
  auto serving = std::async(std::launch::async, [&server] { server.Serve(); });
  ASSERT_TRUE(AnswersWithin(port, 3s));

  for (int round = 1; round <= 3; ++round) {
    const socket_t listener = server.Listener();
    ASSERT_NE(listener, INVALID_SOCKET) << round;
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0) << round;
    EXPECT_TRUE(AnswersWithin(port, 5s)) << "round " << round;
    EXPECT_NE(serving.wait_for(0ms), std::future_status::ready) << round;
  }
  EXPECT_EQ(log.Count("control server: accepting on 127.0.0.1:" + std::to_string(port) +
                      " failed; listening again"),
            3u)
      << log.sink().Text();

  server.CloseAll();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready) << "Serve did not end on CloseAll";
  EXPECT_FALSE(Answers(port));
}

// Failures that keep coming end serving instead of spinning: a listener that fails at once,
// every time, is given up after a few tries.
TEST(ClosableServerRelistenTest, AListenerThatKeepsFailingIsGivenUp) {
  maro::testing::LogCapture log;
  ListenerProbe server;
  const int port = maro::testing::FreeLoopbackPort();
  ASSERT_TRUE(server.Bind("127.0.0.1", port));
  auto serving = std::async(std::launch::async, [&server] { server.Serve(); });
  // Shuts down each new listener as soon as it shows, for a bounded time.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (serving.wait_for(10ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    const socket_t listener = server.Listener();
    if (listener != INVALID_SOCKET) ::shutdown(listener, SHUT_RDWR);
  }
  ASSERT_EQ(serving.wait_for(0ms), std::future_status::ready) << log.sink().Text();
  EXPECT_EQ(log.Count("keeps failing; no longer listening"), 1u) << log.sink().Text();
  server.CloseAll();
}

}  // namespace
}  // namespace maro::bridge
