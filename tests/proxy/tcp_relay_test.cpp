#include "proxy/tcp_relay.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "support/log_capture.h"
#include "support/test_bridge.h"

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using maro::testing::LogCapture;
using maro::testing::TestBridge;

// One relay run against a gateway of the test's own, with the application's side as a plain
// loopback connection.
class TcpRelayTest : public ::testing::Test {
 protected:
  TcpRelayTest() {
    logging::Configure("", "", "debug", true);
    capture_.Reattach();
  }

  // Runs ProxyTCP for one connection; `application` drives the application's side.
  void Relay(const std::string& proxyType, const std::string& gateway,
             std::function<asio::awaitable<void>(tcp::socket&)> application) {
    bridge_->SetProxyInfo({"127.0.0.1", std::stoi(gateway), "app-token", "00"}, true);
    bridge::TokenInfo base;
    base.UserToken = "user-token";
    base.AgentId = "dev";
    base.UserName = "alice";
    bridge_->SetBaseInfo(base);
    auto relay = MakeProxyTCP(*bridge_, {pool_.get_executor(), {}});
    tcp::acceptor local(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket app(io_);
          co_await app.async_connect(local.local_endpoint(), asio::use_awaitable);
          auto accepted = co_await local.async_accept(asio::use_awaitable);
          auto ctx = Context::WithCancel(nullptr).context;
          asio::co_spawn(io_, relay(ctx, std::move(accepted), proxyType, "", "203.0.113.7:443"),
                         asio::detached);
          co_await application(app);
        },
        asio::detached);
    io_.run_for(5s);
  }

  // A SOCKS5 server that agrees to CONNECT and then behaves as `after` says.
  std::string Socks5Gateway(std::function<asio::awaitable<void>(tcp::socket&)> after) {
    asio::co_spawn(
        io_,
        [this, after]() -> asio::awaitable<void> {
          auto socket = co_await gateway_.async_accept(asio::use_awaitable);
          std::array<std::uint8_t, 3> greeting;
          co_await asio::async_read(socket, asio::buffer(greeting), asio::use_awaitable);
          const std::array<std::uint8_t, 2> no_auth = {5, 0};
          co_await asio::async_write(socket, asio::buffer(no_auth), asio::use_awaitable);
          std::array<std::uint8_t, 10> request;  // IPv4 CONNECT
          co_await asio::async_read(socket, asio::buffer(request), asio::use_awaitable);
          const std::array<std::uint8_t, 10> granted = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
          co_await asio::async_write(socket, asio::buffer(granted), asio::use_awaitable);
          co_await after(socket);
        },
        asio::detached);
    return std::to_string(gateway_.local_endpoint().port());
  }

  bool Logged(const std::string& text) {
    return capture_.sink().Text().find(text) != std::string::npos;
  }

  LogCapture capture_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  tcp::acceptor gateway_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<TestBridge> bridge_ = std::make_shared<TestBridge>();
};

asio::awaitable<std::string> ReadAll(tcp::socket& socket) {
  std::string data;
  std::array<char, 4096> buffer;
  for (;;) {
    std::error_code error;
    const auto n = co_await socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    data.append(buffer.data(), n);
    if (error) co_return data;
  }
}

TEST_F(TcpRelayTest, UnknownProxyTypeEndsTheRelayWithoutTellingTheBridge) {
  std::string seen = "unset";
  Relay("SOCKS4", "1",
        [&](tcp::socket& app) -> asio::awaitable<void> { seen = co_await ReadAll(app); });
  EXPECT_EQ(seen, "") << "the application's connection is closed";
  EXPECT_TRUE(Logged("unkown protocol:SOCKS4"));
  EXPECT_TRUE(bridge_->ConnectionEvents().empty());
}

TEST_F(TcpRelayTest, FailedDialIsReportedAsNewThenError) {
  tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto refused = std::to_string(closed.local_endpoint().port());
  closed.close();
  Relay("PROXY", refused,
        [&](tcp::socket& app) -> asio::awaitable<void> { co_await ReadAll(app); });
  const auto events = bridge_->ConnectionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TestBridge::ConnectionEventKind::New);
  EXPECT_EQ(events[1].kind, TestBridge::ConnectionEventKind::Error);
  EXPECT_EQ(events[1].flags, 2);
  EXPECT_EQ(events[1].ipport, "203.0.113.7:443");
  EXPECT_EQ(events[1].gwipport, "127.0.0.1:" + refused);
  EXPECT_FALSE(Logged("app-token")) << "tokens never reach the log";
}

TEST_F(TcpRelayTest, GatewayThatClosesWithoutAnsweringIsAReset) {
  const auto port = Socks5Gateway([](tcp::socket& gw) -> asio::awaitable<void> {
    gw.close();
    co_return;
  });
  Relay("socks5", port, [&](tcp::socket& app) -> asio::awaitable<void> {
    co_await asio::async_write(app, asio::buffer(std::string("GET / HTTP/1.0\r\n\r\n")),
                               asio::use_awaitable);
    co_await ReadAll(app);
  });
  const auto events = bridge_->ConnectionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TestBridge::ConnectionEventKind::New);
  EXPECT_EQ(events[1].kind, TestBridge::ConnectionEventKind::Reset);
  EXPECT_TRUE(Logged("connection reset? s -> c:"));
}

TEST_F(TcpRelayTest, HalfClosedRequestStillGetsTheWholeAnswerAndNoReset) {
  const auto port = Socks5Gateway([](tcp::socket& gw) -> asio::awaitable<void> {
    const std::string request = co_await ReadAll(gw);  // until the application's half-close
    co_await asio::async_write(gw, asio::buffer("answer to " + request), asio::use_awaitable);
    gw.shutdown(tcp::socket::shutdown_send);
  });
  std::string answer;
  Relay("SOCKS5", port, [&](tcp::socket& app) -> asio::awaitable<void> {
    co_await asio::async_write(app, asio::buffer(std::string("ping")), asio::use_awaitable);
    app.shutdown(tcp::socket::shutdown_send);
    answer = co_await ReadAll(app);
  });
  EXPECT_EQ(answer, "answer to ping");
  const auto events = bridge_->ConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TestBridge::ConnectionEventKind::New);
  EXPECT_TRUE(Logged("14 bytes written to client"));
}

}  // namespace
}  // namespace maro::proxy
