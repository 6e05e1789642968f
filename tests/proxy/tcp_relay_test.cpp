#include "proxy/tcp_relay.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <thread>

#include "common/signal.h"
#include "proxy/copy_buffers.h"
#include "proxy/protocol/header.h"
#include "support/log_capture.h"
#include "support/test_bridge.h"
#include "support/test_pki.h"

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using maro::testing::LogCapture;
using maro::testing::TestBridge;
using Kind = TestBridge::ConnectionEventKind;
using Clock = std::chrono::steady_clock;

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
    Relay(proxyType, bridge::ProxyInfo{"127.0.0.1", std::stoi(gateway), "app-token", "00"},
          std::move(application));
  }

  // The same with the bridge's answer given whole.
  void Relay(const std::string& proxyType, const bridge::ProxyInfo& info,
             std::function<asio::awaitable<void>(tcp::socket&)> application) {
    bridge_->SetProxyInfo(info, true);
    bridge::TokenInfo base;
    base.UserToken = "user-token";
    base.AgentId = "dev";
    base.UserName = "alice";
    bridge_->SetBaseInfo(base);
    options_.policy_executor = pool_.get_executor();
    auto relay = MakeProxyTCP(*bridge_, options_);
    tcp::acceptor local(io_, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket app(io_);
          co_await app.async_connect(local.local_endpoint(), asio::use_awaitable);
          auto accepted = co_await local.async_accept(asio::use_awaitable);
          asio::co_spawn(io_, relay(ctx_, std::move(accepted), proxyType, "", "203.0.113.7:443"),
                         [this](std::exception_ptr) { relayEnded_ = Clock::now(); });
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

  bool LoggedError(const std::string& text) const {
    for (const auto& line : capture_.Lines()) {
      if (line.find("[ERROR]") != line.npos && line.find(text) != line.npos) return true;
    }
    return false;
  }

  std::vector<Kind> EventKinds() const {
    std::vector<Kind> kinds;
    for (const auto& event : bridge_->ConnectionEvents()) kinds.push_back(event.kind);
    return kinds;
  }

  LogCapture capture_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  tcp::acceptor gateway_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<TestBridge> bridge_ = std::make_shared<TestBridge>();
  TcpRelayOptions options_;
  CancellableContext cancellable_ = Context::WithCancel(nullptr);
  std::shared_ptr<Context> ctx_ = cancellable_.context;
  std::optional<Clock::time_point> relayEnded_;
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

// What the bridge answers for a destination of no application: no gateway address and port 0.
// The dial to that fails like any other, so the bridge hears "new" and then "error".
TEST_F(TcpRelayTest, UnmatchedDestinationIsReportedAsNewThenError) {
  for (const char* type : {"PROXY", "SOCKS5"}) {
    SCOPED_TRACE(type);
    io_.restart();
    bridge_->ClearCalls();
    std::optional<std::string> seen;
    Relay(type, bridge::ProxyInfo{"", 0, "", ""},
          [&](tcp::socket& app) -> asio::awaitable<void> { seen = co_await ReadAll(app); });
    EXPECT_EQ(seen, "") << "the application's connection is closed";
    EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New, Kind::Error}));
    const auto events = bridge_->ConnectionEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].flags, 2);
    EXPECT_EQ(events[1].ipport, "203.0.113.7:443");
    EXPECT_EQ(events[1].gwipport, ":0");
  }
}

// A data plane that stops destroys its relays with their io_context while a notification may be
// inside the bridge; once the relays' last owner (the entry point) is gone too, that call has
// returned, so the bridge may go.
TEST_F(TcpRelayTest, NotificationInsideTheBridgeHasReturnedWhenTheRelaysAreGone) {
  OneShotSignal entered;
  std::atomic<bool> returned{false};
  bridge_->SetConnectionEventHook([&](const TestBridge::ConnectionEvent& event) {
    if (event.kind != Kind::New) return;
    entered.Fire();
    std::this_thread::sleep_for(300ms);
    returned = true;
  });
  bridge_->SetProxyInfo(bridge::ProxyInfo{"127.0.0.1", gateway_.local_endpoint().port(), "app-token",
                                          "00"},
                        true);
  options_.policy_executor = pool_.get_executor();
  auto relay = MakeProxyTCP(*bridge_, options_);
  auto io = std::make_unique<asio::io_context>();
  {
    tcp::acceptor local(*io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket app(*io);
    app.connect(local.local_endpoint());
    asio::co_spawn(*io, relay(ctx_, local.accept(), "SOCKS5", "", "203.0.113.7:443"),
                   asio::detached);
    std::thread runner([&] { io->run_for(5s); });
    const bool began = entered.WaitFor(3s);
    io->stop();
    runner.join();
    ASSERT_TRUE(began) << "no notification";
  }
  relay = nullptr;
  io.reset();  // the stopped data plane's end: its relays go with their io_context
  EXPECT_TRUE(returned) << "the relays went while their notification was still inside the bridge";
  pool_.join();
}

// A log line whose writing throws (as a failed allocation would), once.
class ThrowOnceSink final : public logging::Sink {
 public:
  ThrowOnceSink(testing::CaptureSink& target, std::string trigger)
      : target_(target), trigger_(std::move(trigger)) {}
  void Write(std::string_view line) override {
    if (!thrown_ && line.find(trigger_) != line.npos) {
      thrown_ = true;
      throw std::bad_alloc();
    }
    target_.Write(line);
  }

 private:
  testing::CaptureSink& target_;
  std::string trigger_;
  bool thrown_ = false;
};

// An exception that escapes the client-to-gateway copy still ends that direction: the relay
// drains, reports and closes instead of waiting for it forever.
TEST_F(TcpRelayTest, ExceptionInTheClientDirectionStillEndsTheRelay) {
  const auto port =
      Socks5Gateway([](tcp::socket& gw) -> asio::awaitable<void> { co_await ReadAll(gw); });
  // The client direction fails on the application's reset; logging that failure throws.
  logging::SetSinkForTesting(std::make_shared<ThrowOnceSink>(capture_.sink(), "reset by peer"));
  Relay("SOCKS5", port, [&](tcp::socket& app) -> asio::awaitable<void> {
    co_await asio::async_write(app, asio::buffer(std::string("hello")), asio::use_awaitable);
    asio::steady_timer settle(app.get_executor(), 100ms);
    co_await settle.async_wait(asio::use_awaitable);
    app.set_option(asio::socket_base::linger(true, 0));
    app.close();  // a reset
  });
  EXPECT_TRUE(relayEnded_) << "the relay still waits for its client direction";
  EXPECT_TRUE(LoggedError("client to gateway copy failed"));
  EXPECT_TRUE(Logged("bytes written to client"));
  EXPECT_TRUE(Logged("connection close, "));
  EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New, Kind::Reset}));
}

// Gateways that accept the connection and then say nothing: each step of the dial has its
// deadline, and the data plane's cancellation ends a pending step at once.
struct BlackHoleCase {
  const char* name;
  const char* proxyType;
  bool cancel;  // else the deadline ends the dial
};

class TcpRelayBlackHoleTest : public TcpRelayTest,
                              public ::testing::WithParamInterface<BlackHoleCase> {};

TEST_P(TcpRelayBlackHoleTest, PendingHandshakeEnds) {
  const BlackHoleCase& c = GetParam();
  // The gateway's listener never accepts: the kernel completes the connection and nothing
  // ever answers the ClientHello or the SOCKS5 greeting.
  options_.handshakeTimeout = c.cancel ? 10s : 200ms;
  const auto started = Clock::now();
  std::optional<Clock::duration> closedAfter;
  Relay(c.proxyType, std::to_string(gateway_.local_endpoint().port()),
        [&](tcp::socket& app) -> asio::awaitable<void> {
          if (c.cancel) {
            asio::steady_timer later(app.get_executor(), 100ms);
            co_await later.async_wait(asio::use_awaitable);
            cancellable_.cancel();
          }
          co_await ReadAll(app);
          closedAfter = Clock::now() - started;
        });
  ASSERT_TRUE(closedAfter) << "the application's connection was never closed";
  EXPECT_LT(*closedAfter, 2s);
  EXPECT_GE(*closedAfter, c.cancel ? 100ms : 200ms);
  if (c.cancel) {
    EXPECT_TRUE(LoggedError("context canceled")) << capture_.sink().Text();
    // The gateway did nothing wrong: the data plane stopped.
    EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New}));
  } else {
    EXPECT_TRUE(LoggedError("i/o timeout")) << capture_.sink().Text();
    EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New, Kind::Error}));
  }
}

INSTANTIATE_TEST_SUITE_P(Handshakes, TcpRelayBlackHoleTest,
                         ::testing::Values(BlackHoleCase{"TlsDeadline", "PROXY", false},
                                           BlackHoleCase{"TlsCancelled", "PROXY", true},
                                           BlackHoleCase{"Socks5Deadline", "SOCKS5", false},
                                           BlackHoleCase{"Socks5Cancelled", "SOCKS5", true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// How a TLS gateway ends its answer.
enum class GatewayEnd {
  kCloseNotify,  // close_notify, then the TCP FIN
  kFinAtRecord,  // the TCP FIN right after a whole record, no close_notify
  kFinInRecord,  // the TCP FIN in the middle of a record
};

struct TlsEndCase {
  const char* name;
  GatewayEnd end;
};

// The bytes of one TLS record carrying `text`, made without sending them.
Bytes RecordBytes(SSL* ssl, const std::string& text) {
  BIO* engineBio = SSL_get_wbio(ssl);
  BIO* memory = BIO_new(BIO_s_mem());
  BIO_up_ref(engineBio);
  SSL_set0_wbio(ssl, memory);
  SSL_write(ssl, text.data(), static_cast<int>(text.size()));
  char* data = nullptr;
  const long length = BIO_get_mem_data(memory, &data);
  Bytes record(data, data + std::max(0L, length));
  SSL_set0_wbio(ssl, engineBio);
  return record;
}

class TcpRelayTlsEndTest : public TcpRelayTest, public ::testing::WithParamInterface<TlsEndCase> {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static testing::TestPki* pki_;
};

testing::TestPki* TcpRelayTlsEndTest::pki_ = nullptr;

// A gateway that ends without close_notify between two records has ended its stream, as browsers
// take it: the half-close goes on to the application, whose own direction runs on to its end, and
// no error is logged. A cut inside a record is a truncation and an error.
TEST_P(TcpRelayTlsEndTest, GatewayEndIsPassedOnAsTheApplicationsEnd) {
  const TlsEndCase& c = GetParam();
  std::string afterEnd;  // what the gateway read from the application after its own end
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await gateway_.async_accept(asio::use_awaitable);
        asio::ssl::context context(asio::ssl::context::tls_server);
        context.use_certificate_chain_file(pki_->Path("good.pem"));
        context.use_private_key_file(pki_->Path("good.key"), asio::ssl::context::pem);
        auto tls = std::make_unique<protocol::TlsStream>(std::move(socket), context);
        co_await tls->async_handshake(protocol::TlsStream::server, asio::use_awaitable);
        // The header, then the request "ping".
        Bytes data;
        std::array<std::uint8_t, 4096> buffer;
        for (int i = 0; i < 50; ++i) {
          const auto header = protocol::ReadHeader(data);
          if (header && data.size() >= header->length + 4) break;
          const auto n = co_await tls->async_read_some(asio::buffer(buffer), asio::use_awaitable);
          data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        co_await asio::async_write(*tls, asio::buffer(std::string("pong")), asio::use_awaitable);
        SSL* ssl = tls->native_handle();
        protocol::ByteStream stream(std::move(tls), nullptr);
        switch (c.end) {
          case GatewayEnd::kCloseNotify:
            co_await stream.ShutdownSend();
            break;
          case GatewayEnd::kFinAtRecord:
            stream.Socket().shutdown(tcp::socket::shutdown_send);
            break;
          case GatewayEnd::kFinInRecord: {
            const Bytes record = RecordBytes(ssl, "more");
            co_await asio::async_write(stream.Socket(), asio::buffer(record.data(), 7),
                                       asio::use_awaitable);
            stream.Socket().shutdown(tcp::socket::shutdown_send);
            break;
          }
        }
        for (int i = 0; i < 50; ++i) {
          const auto read = co_await stream.ReadSome(buffer);
          afterEnd.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read.bytes));
          if (read.error) break;
        }
      },
      asio::detached);
  options_.trust = protocol::TlsTrust{pki_->Path("ca.pem")};
  std::string answer;
  Relay("PROXY", std::to_string(gateway_.local_endpoint().port()),
        [&](tcp::socket& app) -> asio::awaitable<void> {
          co_await asio::async_write(app, asio::buffer(std::string("ping")), asio::use_awaitable);
          answer = co_await ReadAll(app);  // until the gateway's end arrives
          // Well after the 10 ms a failing flow gets, the application still has its say.
          asio::steady_timer later(app.get_executor(), 100ms);
          co_await later.async_wait(asio::use_awaitable);
          std::error_code ignored;
          co_await asio::async_write(app, asio::buffer(std::string("bye")),
                                     asio::redirect_error(asio::use_awaitable, ignored));
          app.shutdown(tcp::socket::shutdown_send, ignored);
        });
  EXPECT_EQ(answer, "pong");
  EXPECT_TRUE(relayEnded_);
  EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New})) << "an answer was sent: no reset";
  if (c.end == GatewayEnd::kFinInRecord) {
    EXPECT_TRUE(LoggedError("stream truncated")) << capture_.sink().Text();
    EXPECT_EQ(afterEnd, "") << "a truncated flow is cut";
  } else {
    EXPECT_FALSE(LoggedError("stream truncated")) << capture_.sink().Text();
    EXPECT_EQ(afterEnd, "bye");
    EXPECT_TRUE(Logged("4 bytes written to client"));
    EXPECT_TRUE(Logged("7 bytes written to proxy server"));
  }
}

INSTANTIATE_TEST_SUITE_P(GatewayEnds, TcpRelayTlsEndTest,
                         ::testing::Values(TlsEndCase{"CloseNotify", GatewayEnd::kCloseNotify},
                                           TlsEndCase{"FinAtRecordBoundary",
                                                      GatewayEnd::kFinAtRecord},
                                           TlsEndCase{"FinInsideRecord", GatewayEnd::kFinInRecord}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace maro::proxy

namespace maro::proxy {
namespace {

class TcpRelayIdleTest : public TcpRelayTest {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static testing::TestPki* pki_;
};

testing::TestPki* TcpRelayIdleTest::pki_ = nullptr;

// A flow holds no copy buffer while it waits: not after the handshake (the gateway's session
// tickets wake the reader, but bring nothing for the application), not between requests, and not
// while only part of a record has come. The record's rest still arrives whole, and once the flow
// has ended the relay's memory is given back.
TEST_F(TcpRelayIdleTest, WaitingFlowsHoldNoCopyBuffer) {
  const std::size_t trimsBefore = FlowMemory::Trims();
  std::optional<std::size_t> afterHandshake, afterRequest, duringPartialRecord;
  auto idleFor = [](auto duration) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto socket = co_await gateway_.async_accept(asio::use_awaitable);
        asio::ssl::context context(asio::ssl::context::tls_server);
        context.use_certificate_chain_file(pki_->Path("good.pem"));
        context.use_private_key_file(pki_->Path("good.key"), asio::ssl::context::pem);
        auto tls = std::make_unique<protocol::TlsStream>(std::move(socket), context);
        co_await tls->async_handshake(protocol::TlsStream::server, asio::use_awaitable);
        co_await idleFor(100ms);
        afterHandshake = CopyBuffer::TakenNow();
        Bytes data;
        std::array<std::uint8_t, 4096> buffer;
        for (int i = 0; i < 50; ++i) {
          const auto header = protocol::ReadHeader(data);
          if (header && data.size() >= header->length + 4) break;
          const auto n = co_await tls->async_read_some(asio::buffer(buffer), asio::use_awaitable);
          data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        }
        co_await idleFor(50ms);
        afterRequest = CopyBuffer::TakenNow();
        const Bytes record = RecordBytes(tls->native_handle(), "pong");
        co_await asio::async_write(tls->next_layer(), asio::buffer(record.data(), 7),
                                   asio::use_awaitable);
        co_await idleFor(50ms);
        duringPartialRecord = CopyBuffer::TakenNow();
        co_await asio::async_write(tls->next_layer(),
                                   asio::buffer(record.data() + 7, record.size() - 7),
                                   asio::use_awaitable);
        tls->next_layer().shutdown(tcp::socket::shutdown_send);
        std::error_code ended;
        while (!ended) {
          co_await tls->async_read_some(asio::buffer(buffer),
                                        asio::redirect_error(asio::use_awaitable, ended));
        }
      },
      asio::detached);
  options_.trust = protocol::TlsTrust{pki_->Path("ca.pem")};
  std::string answer;
  Relay("PROXY", std::to_string(gateway_.local_endpoint().port()),
        [&](tcp::socket& app) -> asio::awaitable<void> {
          co_await asio::async_write(app, asio::buffer(std::string("ping")), asio::use_awaitable);
          answer = co_await ReadAll(app);
          std::error_code ignored;
          app.shutdown(tcp::socket::shutdown_send, ignored);
        });
  EXPECT_EQ(answer, "pong");
  EXPECT_TRUE(relayEnded_);
  EXPECT_EQ(afterHandshake, std::optional<std::size_t>(0));
  EXPECT_EQ(afterRequest, std::optional<std::size_t>(0));
  EXPECT_EQ(duringPartialRecord, std::optional<std::size_t>(0));
  EXPECT_EQ(CopyBuffer::TakenNow(), 0u);
  EXPECT_LE(CopyBuffer::KeptNow(), CopyBuffer::kKept);
  EXPECT_EQ(FlowMemory::LiveFlows(), 0u);
  EXPECT_GT(FlowMemory::Trims(), trimsBefore) << "the last flow's end gives the heap back";
}

}  // namespace
}  // namespace maro::proxy
