/*
 * Runs the SOCKS5 dialer against a scripted one-connection server on the same io_context. It
 * checks the exact greeting and CONNECT request sent for each address type, that the bound address
 * is read off completely, the error text for each refusal and protocol fault, and the input the
 * dialer rejects. Serve plays the server from a ScriptedServer's script and records what it
 * received into that same object, which the test reads once RunAll returns.
 */
#include "proxy/protocol/socks5.h"
#include "support/coroutine_helpers.h"
#include "support/dial_ping.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/encoding.h"

namespace maro::proxy::protocol {
namespace {

using maro::testing::ReadN;
using maro::testing::RunAll;
using maro::testing::Write;

using namespace std::chrono_literals;

// A SOCKS5 server for one connection: checks the greeting, answers `method`, records the request
// and answers `reply`; then echoes what it gets until the client closes.
struct ScriptedServer {
  // The method to choose; 0x00, no authentication, is the only one after which Serve goes on to
  // read a request.
  std::uint8_t method = 0x00;
  Bytes reply;
  Bytes greeting;
  Bytes request;
};

// Reads a 3-byte greeting, so it suits only a client that offers exactly one method.
asio::awaitable<void> Serve(ScriptedServer& server, tcp::acceptor& acceptor) {
  std::uint8_t method = server.method;
  Bytes& greeting = server.greeting;
  Bytes& request = server.request;
  const Bytes reply = server.reply;
  {
    std::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    greeting = co_await ReadN(s, 3);
    const Bytes choice(std::initializer_list<std::uint8_t>{0x05, method});
    co_await Write(s, choice);
    if (method != 0x00) co_return;
    request = co_await ReadN(s, 4);
    // A client that gave up early leaves fewer bytes, and then the type byte at index 3 is absent.
    if (request.size() < 4) co_return;
    // Two port bytes always follow. The address adds 4 for IPv4, 16 for IPv6, or the length byte's
    // value for a domain, so app.example needs 11 + 2 more bytes.
    std::size_t rest = 2;
    if (request[3] == 0x01) rest += 4;
    if (request[3] == 0x04) rest += 16;
    if (request[3] == 0x03) {
      const Bytes length = co_await ReadN(s, 1);
      request.insert(request.end(), length.begin(), length.end());
      rest += length.empty() ? 0 : length[0];
    }
    const Bytes tail = co_await ReadN(s, rest);
    request.insert(request.end(), tail.begin(), tail.end());
    co_await Write(s, reply);
    // A reply cut short ends the connection there.
    if (reply.size() < 10) co_return;
    Bytes buf(64);
    // Echoes at most ten reads, enough for the ping, and stops once the client closes.
    for (int i = 0; i < 10; ++i) {
      const std::size_t n = co_await s.async_read_some(
          asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await Write(s, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }
}

using maro::testing::DialAndPing;
using maro::testing::DialOutcome;

class SOCKS5DialerTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  // Port 0 lets the system pick a free port. server_ is built from it, which works because members
  // are initialised in declaration order.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string server_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
};

TEST_F(SOCKS5DialerTest, ConnectRequestsAndBoundAddresses) {
  struct Case {
    const char* name;
    std::string addr;
    std::string expectedRequest;  // hex
    std::string reply;            // hex
  };
  // Ports are big-endian: 443 is 01bb, 80 is 0050, 8443 is 20fb, and every bound port is 1f90
  // (8080). A domain carries its length first: 0b for the 11 bytes of app.example, 09 for
  // localhost.
  const Case cases[] = {
      {"IPv4 destination, IPv4 bound", "203.0.113.7:443",
       "050100"
       "01"
       "cb007107"
       "01bb",
       "05000001"
       "7f000001"
       "1f90"},
      {"IPv6 destination, IPv6 bound", "[2001:db8::1]:80",
       "050100"
       "04"
       "20010db8000000000000000000000001"
       "0050",
       "05000004"
       "00000000000000000000000000000001"
       "1f90"},
      {"domain destination, domain bound", "app.example:8443",
       "050100"
       "03"
       "0b" +
           HexEncode(AsBytes("app.example")) + "20fb",
       "05000003"
       "09" +
           HexEncode(AsBytes("localhost")) + "1f90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's run left io_ stopped; without restart the next run would return at once.
    io_.restart();
    auto dialer = NewSOCKS5Dialer("tcp", server_);
    ASSERT_TRUE(dialer) << dialer.error().message();
    ScriptedServer server;
    server.reply = HexDecode(c.reply).value();
    DialOutcome outcome;
    RunAll(io_, {[&]() { return Serve(server, acceptor_); },
                 [&]() { return DialAndPing(**dialer, c.addr, outcome); }});
    ASSERT_FALSE(outcome.result.error) << outcome.result.error->message();
    // Version 5, one method offered, no authentication.
    EXPECT_EQ(HexEncode(server.greeting), "050100");
    EXPECT_EQ(HexEncode(server.request), c.expectedRequest);
    // The bound address was read off completely: the first payload byte is ours.
    EXPECT_EQ(outcome.echoed, "ping");
  }
}

TEST_F(SOCKS5DialerTest, RefusalsAndProtocolErrors) {
  struct Case {
    const char* name;
    std::uint8_t method;
    std::string reply;  // hex
    const char* error;
  };
  // Ten-byte replies leave Serve echoing, so the client must end on the reply code alone. The last
  // two scripts cut the reply short; the three-byte one surfaces as end of file.
  const Case cases[] = {
      {"connection refused", 0x00, "05050001000000000000", "connection refused (reply 0x05)"},
      {"not allowed", 0x00, "05020001000000000000", "connection not allowed by ruleset"},
      {"host unreachable", 0x00, "05040001000000000000", "host unreachable (reply 0x04)"},
      {"unknown reply code", 0x00, "05090001000000000000", "unknown code (reply 0x09)"},
      {"no acceptable method", 0xFF, "", "no acceptable authentication methods"},
      {"asks for a password", 0x02, "", "unsupported authentication method 0x02"},
      {"bad bound address type", 0x00, "050000070000", "unknown address type 0x07"},
      {"server closes mid-reply", 0x00, "050000", "End of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.restart();
    auto dialer = NewSOCKS5Dialer("tcp", server_);
    ASSERT_TRUE(dialer);
    ScriptedServer server;
    server.method = c.method;
    server.reply = HexDecode(c.reply).value();
    DialOutcome outcome;
    RunAll(io_, {[&]() -> asio::awaitable<void> { co_await Serve(server, acceptor_); },
                 [&]() { return DialAndPing(**dialer, "203.0.113.7:443", outcome); }});
    EXPECT_FALSE(outcome.result.stream);
    ASSERT_TRUE(outcome.result.error);
    const std::string& message = outcome.result.error->message();
    // Every failure starts with the network, the SOCKS server and the target.
    EXPECT_EQ(message.rfind("socks connect tcp " + server_ + "->203.0.113.7:443: ", 0), 0u)
        << message;
    EXPECT_NE(message.find(c.error), std::string::npos) << message;
  }
  // Reply codes that none of the cases reach.
  EXPECT_EQ(Socks5ReplyText(0x01), "general SOCKS server failure");
  EXPECT_EQ(Socks5ReplyText(0x08), "address type not supported");
}

TEST_F(SOCKS5DialerTest, BadInput) {
  // A server given by name and a non-tcp network are both refused when the dialer is made.
  EXPECT_FALSE(NewSOCKS5Dialer("tcp", "socks.example:1080"));
  EXPECT_FALSE(NewSOCKS5Dialer("udp", server_));
  auto dialer = NewSOCKS5Dialer("tcp", server_);
  ASSERT_TRUE(dialer);
  DialResult noPort;
  DialResult longName;
  RunAll(io_, {[&]() -> asio::awaitable<void> {
           noPort = co_await (*dialer)->Dial("tcp", "203.0.113.7");
           // A missing port fails, and 256 characters is one more than a domain request's single
           // length byte can state.
           longName = co_await (*dialer)->Dial("tcp", std::string(256, 'a') + ":80");
         }});
  EXPECT_TRUE(noPort.error && !noPort.stream);
  EXPECT_TRUE(longName.error && !longName.stream);
}

}  // namespace
}  // namespace maro::proxy::protocol
