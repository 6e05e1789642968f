#include "bridge/closable_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace maro::bridge {
namespace {

using namespace std::chrono_literals;
using maro::testing::RawConnection;

constexpr std::size_t kLimit = 1024;
constexpr auto kDeadline = 400ms;
constexpr auto kDrainTime = 500ms;

// A ClosableHttpServer with small limits on a loopback port, serving on a thread of its own.
// POST "/" answers with the size of the body it was given.
class LimitedServer {
 public:
  LimitedServer()
      : server_(ConnectionLimits{
            .max_body = kLimit, .request_deadline = kDeadline, .drain_time = kDrainTime}) {
    server_.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
      largest_body_.store(std::max(largest_body_.load(), req.body.size()));
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    port_ = maro::testing::FreeLoopbackPort();
    bound_ = server_.Bind("127.0.0.1", port_);
    if (bound_) thread_ = std::thread([this] { server_.Serve(); });
  }
  ~LimitedServer() {
    server_.CloseAll();
    if (thread_.joinable()) thread_.join();
  }

  bool bound() const { return bound_; }
  int port() const { return port_; }
  std::size_t largest_body() const { return largest_body_.load(); }

 private:
  ClosableHttpServer server_;
  int port_ = 0;
  bool bound_ = false;
  std::atomic<std::size_t> largest_body_{0};
  std::thread thread_;
};

std::string Head(const std::string& extra) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Sends `piece` every `pause` until the connection is closed or `most` has passed; true when
// the server closed it.
bool TrickleUntilClosed(RawConnection& connection, std::string_view piece,
                        std::chrono::milliseconds pause, std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (!connection.Send(piece)) return true;
    if (connection.WaitClosed(pause)) return true;
  }
  return false;
}

// Each byte comes well within the read time-out (5 s), but the request as a whole takes longer
// than its deadline: the connection is closed at the deadline instead of being held.
TEST(ClosableServerTest, ARequestThatTricklesInIsCutAtItsDeadline) {
  LimitedServer server;
  ASSERT_TRUE(server.bound());
  struct Case {
    const char* name;
    std::string start;
    std::string piece;
  } const cases[] = {
      {"head", "POST / HTTP/1.1\r\nX-Slow: ", "a"},
      {"body", Head("Content-Length: 1000\r\n"), "b"},
      {"chunked body", Head("Transfer-Encoding: chunked\r\n"), "1\r\nc\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = RawConnection::Connect(server.port());
    ASSERT_TRUE(connection);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection->Send(c.start));
    EXPECT_TRUE(TrickleUntilClosed(*connection, c.piece, 50ms, 3s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, kDeadline - 50ms);
    EXPECT_LT(took, kDeadline + 1s);
  }
}

// The deadline runs from a request's first byte: a keep-alive connection may wait longer than
// that between requests, and each request gets the whole deadline again.
TEST(ClosableServerTest, TheDeadlineStartsWithEachRequest) {
  LimitedServer server;
  ASSERT_TRUE(server.bound());
  auto connection = RawConnection::Connect(server.port());
  ASSERT_TRUE(connection);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(kDeadline + 100ms);
    ASSERT_TRUE(connection->Send(maro::testing::HttpRequestText("POST", "/", "{}")));
    const auto answer = connection->ReadResponse(2s);
    ASSERT_TRUE(answer) << "request " << i;
    EXPECT_NE(answer->find("200 OK"), std::string::npos) << *answer;
  }
}

// A body above the limit is refused without being read: the answer comes while the client
// has sent only the head, and the connection ends after it.
TEST(ClosableServerTest, ADeclaredBodyAboveTheLimitIsRefusedUnread) {
  LimitedServer server;
  ASSERT_TRUE(server.bound());
  for (const std::size_t length : {kLimit + 1, std::size_t{16} << 20}) {
    SCOPED_TRACE(length);
    auto connection = RawConnection::Connect(server.port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send(Head("Content-Length: " + std::to_string(length) + "\r\n")));
    const auto answer = connection->ReadResponse(1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 413 ", 0), 0u) << *answer;
    EXPECT_NE(answer->find("Connection: close"), std::string::npos) << *answer;
    EXPECT_TRUE(connection->WaitClosed(3s));
  }
  // At the limit the body is read and handled, and the connection stays open.
  auto connection = RawConnection::Connect(server.port());
  ASSERT_TRUE(connection);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        connection->Send(maro::testing::HttpRequestText("POST", "/", std::string(kLimit, 'x'))));
    const auto answer = connection->ReadResponse(1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 200 ", 0), 0u) << *answer;
    EXPECT_NE(answer->find("\r\n\r\n1024"), std::string::npos) << *answer;
  }
  EXPECT_EQ(server.largest_body(), kLimit);
}

// A client that sends a refused body anyway still reads the refusal: the rest of the body is
// drained, not cut off with a reset.
TEST(ClosableServerTest, AClientSendingARefusedBodyGetsTheAnswer) {
  LimitedServer server;
  ASSERT_TRUE(server.bound());
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(3);
  const auto res = client.Post("/", std::string(std::size_t{4} << 20, 'x'), "text/plain");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(server.largest_body(), 0u);
}

// Bodies without a declared length, and heads, can't grow without bound either: past the limit
// (and room for chunk framing) the stream gives no more, the request fails and the connection
// ends.
TEST(ClosableServerTest, UndeclaredBodiesAndHeadsAreCutAtTheirLimit) {
  LimitedServer server;
  ASSERT_TRUE(server.bound());
  std::string chunked = Head("Transfer-Encoding: chunked\r\n");
  for (int i = 0; i < 200; ++i) chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  std::string headers = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 4000; ++i) headers += "X-Many-" + std::to_string(i) + ": value\r\n";
  headers += "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } const cases[] = {{"chunked body of 200 KiB", chunked}, {"80 KiB of header lines", headers}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = RawConnection::Connect(server.port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->Send(c.request));
    const auto answer = connection->ReadResponse(2s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 400 ", 0), 0u) << *answer;
    EXPECT_TRUE(connection->WaitClosed(3s));
  }
  EXPECT_EQ(server.largest_body(), 0u);

  // A chunked body within the limit is read whole; its connection still ends after the answer.
  auto connection = RawConnection::Connect(server.port());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->Send(Head("Transfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n"));
  const auto answer = connection->ReadResponse(2s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 200 ", 0), 0u) << *answer;
  EXPECT_NE(answer->find("Connection: close"), std::string::npos) << *answer;
  EXPECT_TRUE(connection->WaitClosed(3s));
}

}  // namespace
}  // namespace maro::bridge
