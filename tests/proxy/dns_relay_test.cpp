/*
 * Drives MakeProxyDNS's relay end to end over loopback UDP. The fixture owns a listener socket and
 * an asker socket, and a FakeServer coroutine plays the upstream DNS server. Relay runs both on
 * one io_context until the relay's completion handler fires. The tests then check what the server
 * received, what reached the asker through the listener, whether the relay's own socket was
 * released, and which lines the log capture saw.
 */
#include "proxy/dns_relay.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_bridge.h"

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using maro::testing::LogCapture;
using maro::testing::TestBridge;
using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7*i mod 256, so with seed 1 the bytes run 1, 8, 15, and i = 37 wraps to 4. Two
// different seeds give datagrams that differ at byte 0.
Bytes Datagram(std::size_t size, std::uint8_t seed) {
  Bytes data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(seed + i * 7);
  return data;
}

// A DNS server of the test's own on loopback: it takes one query and sends back `answers`, one
// datagram each, or nothing at all.
struct FakeServer {
  FakeServer(asio::io_context& io, const char* address)
      : socket(io, udp::endpoint(asio::ip::make_address(address), 0)) {}

  std::string Port() const { return std::to_string(socket.local_endpoint().port()); }

  // Takes exactly one datagram, keeping its bytes in query and its sender in asker, then sends
  // each answer in order to that sender; with no answers it stays silent. A receive error returns
  // with query still empty, which the has_value checks catch. The 70000-byte buffer is larger than
  // any UDP payload, so the query is never cut.
  asio::awaitable<void> Serve(std::vector<Bytes> answers) {
    Bytes buffer(70000);
    std::error_code error;
    const std::size_t n = co_await socket.async_receive_from(
        asio::buffer(buffer), asker, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    buffer.resize(n);
    query = std::move(buffer);
    for (const auto& answer : answers) {
      co_await socket.async_send_to(asio::buffer(answer), asker,
                                    asio::redirect_error(asio::use_awaitable, error));
    }
  }

  udp::socket socket;
  udp::endpoint asker;  // the relay's socket, as the server saw it
  std::optional<Bytes> query;
};

// One ProxyDNS call for a query that came to a loopback listener from a loopback asker.
class DnsRelayTest : public ::testing::Test {
 protected:
  // Debug level is needed for the DEBUG lines the tests look for. The asker is non-blocking so
  // Received can drain it without hanging.
  DnsRelayTest() {
    logging::Configure("", "", "debug", true);
    capture_.Reattach();
    asker_.non_blocking(true);
  }

  void SetController(std::string ip, std::int32_t port) {
    bridge::TokenInfo info;
    info.UserToken = "user-token";
    info.ControllerIp = std::move(ip);
    info.ControllerPort = port;
    bridge_->SetBaseInfo(info);
  }

  // Runs the relay for `query` to its end, with `server` (if any) answering `answers`.
  void Relay(const Bytes& query, const std::string& defaultProxyServer, FakeServer* server,
             std::vector<Bytes> answers = {}, std::chrono::milliseconds timeout = 2s) {
    if (server != nullptr) asio::co_spawn(io_, server->Serve(std::move(answers)), asio::detached);
    auto relay = MakeProxyDNS(*bridge_, {pool_.get_executor(), timeout});
    asio::co_spawn(io_,
                   relay(Context::WithCancel(nullptr).context, listener_, asker_.local_endpoint(),
                         query, defaultProxyServer),
                   [this](std::exception_ptr) { relay_done_ = true; });
    // Running three seconds past the relay's own timeout lets a relay that overruns its deadline
    // fail the assertion below instead of hanging. Being a fatal assertion inside a helper, it
    // returns only from Relay, not from the calling test.
    io_.run_for(timeout + 3s);
    ASSERT_TRUE(relay_done_) << "the relay did not end";
  }

  // Every datagram the asker has received, and from where.
  std::vector<Bytes> Received() {
    std::vector<Bytes> got;
    // Takes at most 16 datagrams. On the non-blocking asker, the first receive on an empty queue
    // returns would_block and ends the loop.
    for (int i = 0; i < 16; ++i) {
      Bytes buffer(70000);
      udp::endpoint from;
      std::error_code error;
      const std::size_t n = asker_.receive_from(asio::buffer(buffer), from, 0, error);
      if (error) break;
      EXPECT_EQ(from, listener_->local_endpoint()) << "answers come from the listener's socket";
      buffer.resize(n);
      got.push_back(std::move(buffer));
    }
    return got;
  }

  // The relay's socket is gone once its local address can be taken again.
  static bool Closed(const udp::endpoint& relay_socket) {
    asio::io_context io;
    udp::socket probe(io, relay_socket.protocol());
    std::error_code error;
    probe.bind(relay_socket, error);
    return !error;
  }

  bool Logged(const std::string& text) {
    return capture_.sink().Text().find(text) != std::string::npos;
  }
  // A line of that level with that text.
  bool Logged(const std::string& level, const std::string& text) {
    // Level and text must be on the same line, with the level in brackets such as [DEBUG], so text
    // logged at another level does not count.
    for (const auto& line : capture_.Lines()) {
      if (line.find("[" + level + "]") != std::string::npos &&
          line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  LogCapture capture_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::shared_ptr<TestBridge> bridge_ = std::make_shared<TestBridge>();
  std::shared_ptr<udp::socket> listener_ =
      std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket asker_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  bool relay_done_ = false;
};

// Where the query goes: the controller while the bridge knows one, else the default server.
struct RouteCase {
  const char* name;
  const char* server_address;   // where the fake server listens
  const char* controller_ip;    // "" for none
  bool controller_port;         // whether the bridge gives the server's port as the controller's
  bool default_is_server;       // whether the default server is the fake server
  const char* expected_prefix;  // of the server text, the port follows
};

class DnsRelayRouteTest : public DnsRelayTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(DnsRelayRouteTest, QueryReachesTheServerAndTheWholeAnswerTheAsker) {
  const RouteCase& c = GetParam();
  FakeServer server(io_, c.server_address);
  SetController(c.controller_ip, c.controller_port ? std::stoi(server.Port()) : 0);
  const std::string defaults = c.default_is_server ? "127.0.0.1:" + server.Port() : "127.0.0.1:1";
  const Bytes query = Datagram(45, 1);
  const Bytes answer = Datagram(600, 2);

  Relay(query, defaults, &server, {answer});

  ASSERT_TRUE(server.query.has_value());
  EXPECT_EQ(*server.query, query) << "forwarded unchanged";
  const auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], answer) << "relayed whole";
  EXPECT_TRUE(Closed(server.asker)) << "the query's socket is closed when the relay ends";
  const std::string used = c.expected_prefix + server.Port();
  // The same wording is logged whichever server was picked; only the address differs, and it is
  // bracketed for IPv6.
  EXPECT_TRUE(Logged("DEBUG", "got dns server(controller) " + used));
  EXPECT_TRUE(Logged("DEBUG", "write to udp 45 bytes"));
  EXPECT_TRUE(Logged("DEBUG", "recv udp from server 600 bytes"));
  EXPECT_TRUE(Logged("DEBUG", "write to local app 600 bytes"));
  EXPECT_FALSE(Logged("[ERROR]"));
  // Base info is read exactly once per query.
  EXPECT_EQ(bridge_->CountOf("GetBaseInfo"), 1u);
}

// The first two cases give the controller both an address and the server's port. The last three
// lack one half or both, and there only the default reaches the server, so the controller counts
// only when both halves are present.
INSTANTIATE_TEST_SUITE_P(
    DnsRoutes, DnsRelayRouteTest,
    ::testing::Values(
        RouteCase{"ControllerV4", "127.0.0.1", "127.0.0.1", true, false, "127.0.0.1:"},
        RouteCase{"ControllerV6", "::1", "::1", true, false, "[::1]:"},
        RouteCase{"NoController", "127.0.0.1", "", false, true, "127.0.0.1:"},
        RouteCase{"ControllerWithoutPort", "127.0.0.1", "192.0.2.10", false, true, "127.0.0.1:"},
        RouteCase{"PortWithoutController", "127.0.0.1", "", true, true, "127.0.0.1:"}),
    [](const auto& test) { return std::string(test.param.name); });

// An IPv6 server may answer with more than an IPv4 datagram holds: the answer is read whole and
// the first 65507 bytes are relayed.
TEST_F(DnsRelayTest, AnswerLongerThanTheBufferIsCutToIt) {
  FakeServer server(io_, "::1");
  SetController("::1", std::stoi(server.Port()));
  const Bytes answer = Datagram(65527, 3);

  Relay(Datagram(45, 1), "127.0.0.1:1", &server, {answer});

  const auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  // The asker gets the first kDnsAnswerBuffer bytes, and the log reports that cut size rather than
  // the 65527 bytes sent.
  EXPECT_EQ(received[0], Bytes(answer.begin(), answer.begin() + kDnsAnswerBuffer));
  EXPECT_TRUE(Logged("DEBUG", "recv udp from server 65507 bytes"));
}

TEST_F(DnsRelayTest, OnlyTheFirstAnswerIsRelayed) {
  FakeServer server(io_, "127.0.0.1");
  SetController("127.0.0.1", std::stoi(server.Port()));
  const Bytes first = Datagram(30, 3);
  const Bytes second = Datagram(40, 4);

  Relay(Datagram(20, 5), "", &server, {first, second});

  const auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], first);
  EXPECT_TRUE(Closed(server.asker));
}

TEST_F(DnsRelayTest, SilentServerTimesOutClosesTheSocketAndAnswersNothing) {
  FakeServer server(io_, "127.0.0.1");
  SetController("127.0.0.1", std::stoi(server.Port()));
  const auto started = std::chrono::steady_clock::now();

  Relay(Datagram(20, 6), "", &server, {}, 300ms);

  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "waited for the deadline";
  ASSERT_TRUE(server.query.has_value());
  EXPECT_TRUE(Received().empty());
  EXPECT_TRUE(Closed(server.asker));
  // The timeout line names the relay's socket (the port the server saw) before the server, in
  // local->remote order.
  EXPECT_TRUE(Logged("ERROR", "read udp 127.0.0.1:" + std::to_string(server.asker.port()) +
                                  "->127.0.0.1:" + server.Port() + ": i/o timeout"));
  EXPECT_FALSE(Logged("recv udp from server")) << capture_.sink().Text();
}

TEST_F(DnsRelayTest, AnswerThatCannotReachTheAskerIsLoggedAsAnError) {
  FakeServer server(io_, "127.0.0.1");
  SetController("127.0.0.1", std::stoi(server.Port()));
  // Closing the listener makes only the last step, the write to the asker, fail; query and answer
  // still pass between relay and server.
  listener_->close();

  Relay(Datagram(20, 7), "", &server, {Datagram(50, 8)});

  EXPECT_TRUE(Logged("DEBUG", "recv udp from server 50 bytes"));
  EXPECT_TRUE(Logged("ERROR", "write to local app 127.0.0.1:" +
                                  std::to_string(asker_.local_endpoint().port()) + ": "));
  EXPECT_FALSE(Logged("write to local app 50 bytes"));
  EXPECT_TRUE(Closed(server.asker)) << capture_.sink().Text();
}

// Server texts that name no UDP address: the error is logged and nothing is sent anywhere.
class DnsRelayBadServerTest : public DnsRelayTest,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(DnsRelayBadServerTest, ErrorIsLoggedAndNothingSent) {
  // This socket never answers, and its port completes each bad text, so a text that did resolve
  // would send the query here. Non-blocking mode lets the final check see would_block instead of
  // hanging.
  FakeServer bystander(io_, "127.0.0.1");
  bystander.socket.non_blocking(true);
  const std::string text = std::string(GetParam()) + bystander.Port();

  Relay(Datagram(20, 9), text, nullptr);

  EXPECT_TRUE(Logged("DEBUG", "got dns server(controller) " + text));
  EXPECT_TRUE(Logged("ERROR", "resolve udp " + text + ": ")) << capture_.sink().Text();
  EXPECT_FALSE(Logged("write to udp"));
  EXPECT_TRUE(Received().empty());
  Bytes buffer(100);
  std::error_code error;
  bystander.socket.receive(asio::buffer(buffer), 0, error);
  EXPECT_EQ(error, asio::error::would_block) << "the server got nothing";
}

// With the port appended, these are: a host name, an address with the port run on without a colon,
// an out-of-range port followed by junk, an unbracketed IPv6 address, and a port starting with a
// letter.
INSTANTIATE_TEST_SUITE_P(DnsTexts, DnsRelayBadServerTest,
                         ::testing::Values("dns.example:", "127.0.0.1", "127.0.0.1:99999#",
                                           "::1:", "127.0.0.1:x"));

}  // namespace
}  // namespace maro::proxy
