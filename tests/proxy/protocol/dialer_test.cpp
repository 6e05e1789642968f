/*
 * Tests the TCP proxy dialer end to end against a loopback gateway that runs in the same
 * io_context. Each test builds a dialer with NewTCPProxyDialer, then runs a gateway coroutine and
 * a client coroutine together with RunAll. It then checks what the gateway parsed with ReadHeader
 * and what the client got back. A gateway accepts one connection, may complete a TLS server
 * handshake with a certificate from the shared TestPki, reads the proxy header and a short
 * payload, and answers "world". Loops call io_.restart() before each run because the previous
 * RunAll left the context stopped.
 */
#include "proxy/protocol/dialer.h"
#include "support/coroutine_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace maro::proxy::protocol {
namespace {

using maro::testing::RunAll;

using namespace std::chrono_literals;

using maro::testing::TestPki;

// Runs the coroutines on one io_context until all are done (at most 10 s).
// What the test gateway received: the header and the payload after it.
struct Received {
  // Starts as a failure, so a gateway that never gets to read (failed accept or failed handshake)
  // still shows that no header arrived, which the certificate tests assert.
  Result<Header> header = Fail("nothing received");
  std::string payload;
  tcp::endpoint peer;
  // Error from the read after the payload; eof there means the client's TLS close_notify was seen.
  std::error_code endOfStream;
};

// Reads until `want` bytes of payload followed the header, or the stream ends.
template <class Stream>
asio::awaitable<void> ReadHeaderAndPayload(Stream& stream, std::size_t want, Received& out) {
  // Keeps every chunk so the header is reparsed from the start each time; ReadHeader rejects any
  // incomplete prefix, so out.header only succeeds once the whole header is in.
  Bytes data;
  std::array<std::uint8_t, 4096> buf{};
  // At most 100 reads, so a peer that trickles bytes cannot stall the test.
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Bytes are appended before ec is checked, because a read can return data together with an
    // error.
    data.insert(data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    out.header = ReadHeader(data);
    // Stops once the header and `want` payload bytes are in: a 100-byte header with want 5 needs
    // 105 bytes. Bytes beyond that stay in the payload.
    if (out.header && data.size() >= out.header->length + want) break;
    if (ec) break;
  }
  // The payload is everything after header->length, possibly empty; it stays empty when no header
  // was read.
  if (out.header && data.size() >= out.header->length) {
    out.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(out.header->length), data.end());
  }
  std::error_code ignored;
  // The reply goes out even when reading failed, and its error is ignored; the client side checks
  // the reply.
  co_await asio::async_write(stream, asio::buffer(std::string_view("world")),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

// Each test gets its own io_context and a loopback listener on a port chosen by the OS.
class TCPProxyDialerTest : public ::testing::Test {
 protected:
  // One PKI serves the whole suite; gateways and trust settings load certificate, key and CA files
  // from it by name.
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A gateway on 127.0.0.1 serving `cert` over TLS (or plain TCP when cert is empty) for one
  // connection.
  asio::awaitable<void> Gateway(tcp::acceptor& acceptor, std::string cert, std::size_t want,
                                Received& out) {
    std::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    out.peer = socket.remote_endpoint(ec);
    if (cert.empty()) {
      co_await ReadHeaderAndPayload(socket, want, out);
      co_return;
    }
    // A fresh server context per gateway, so nothing of its TLS state carries over between cases.
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain_file(pki_->Path(cert + ".pem"), ec);
    context.use_private_key_file(pki_->Path(cert + ".key"), asio::ssl::context::pem, ec);
    TlsStream tls(std::move(socket), context);
    co_await tls.async_handshake(TlsStream::server, asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake returns before any read and leaves out.header as a failure, which is how
    // the certificate tests prove no header was sent.
    if (ec) co_return;
    co_await ReadHeaderAndPayload(tls, want, out);
    // The client's half-close arrives as close_notify: a clean end of stream, not a truncation.
    std::array<std::uint8_t, 16> rest{};
    // Waits for the client's next record after the payload; after the client's ShutdownSend this
    // gives eof.
    co_await tls.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
    out.endOfStream = ec;
  }

  static TestPki* pki_;
  asio::io_context io_;
  // Members initialize in declaration order: the acceptor needs io_, and gateway_ reads the port
  // picked for port 0, so this order must be kept.
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string gateway_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
};

TestPki* TCPProxyDialerTest::pki_ = nullptr;

// Seven TLVs, which is the count the header tests expect when nothing is dropped.
std::vector<TLV> AppTLVs() {
  return {TextTLV(kTLVAppToken, "app"),          TextTLV(kTLVUserToken, "user"),
          FixedTLV(kTLVUdpFrag, udpFrag),        FixedTLV(kTLVVersion, version),
          TextTLV(kTLVUserName, "alice"),        TextTLV(kTLVAgentId, "dev"),
          FixedTLV(kTLVMarker01, kMarker01Value)};
}

TEST_F(TCPProxyDialerTest, HeaderGoesFirstInsideTlsThenPayload) {
  struct Case {
    const char* name;
    bool tls;
    std::string destination;
    std::uint8_t family;
    std::string destinationText;
    std::vector<TLV> tlvs;
    std::size_t expectedTlvs;
  };
  // A first value of 65536 bytes is one more than a 16-bit length can hold. The dialer is still
  // created and connects, but sends a header with no TLVs, hence the expected count of 0.
  std::vector<TLV> oversized = AppTLVs();
  oversized[0].value.assign(65536, 'a');
  const Case cases[] = {
      {"tls, IPv4 destination", true, "203.0.113.7:443", kFamilyTCPv4, "203.0.113.7:443", AppTLVs(),
       7},
      {"tls, IPv6 destination, IPv4 source mapped", true, "[2001:db8::1]:80", kFamilyTCPv6,
       "[2001:db8::1]:80", AppTLVs(), 7},
      {"plain TCP", false, "203.0.113.7:8080", kFamilyTCPv4, "203.0.113.7:8080", AppTLVs(), 7},
      {"TLV of 65536 bytes: no TLVs at all", true, "203.0.113.7:443", kFamilyTCPv4,
       "203.0.113.7:443", oversized, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's RunAll left io_ stopped; without restart the next run would return at
    // once.
    io_.restart();
    testing::LogCapture capture;
    logging::Configure("stdout", "", "debug", false);
    capture.Reattach();
    // The local address text is only logged (see below); the header's source comes from the real
    // socket, as the source checks show.
    auto dialer = NewTCPProxyDialer(c.tls, "tcp", gateway_, c.tlvs, "192.0.2.50:40000",
                                    TlsTrust{pki_->Path("ca.pem")});
    ASSERT_TRUE(dialer) << dialer.error().message();
    Received received;
    std::string reply;
    tcp::endpoint local;
    std::optional<Error> dialError;
    // The gateway wants 5 payload bytes, the length of "hello"; it is given cert "good" only for
    // TLS cases, and empty means plain TCP.
    RunAll(io_, {[&]() { return Gateway(acceptor_, c.tls ? "good" : "", 5, received); },
                 [&]() -> asio::awaitable<void> {
                   DialResult result = co_await (*dialer)->Dial("tcp", c.destination);
                   dialError = result.error;
                   // Without a stream the client stops early, and dialError carries the cause
                   // checked below.
                   if (!result.stream) co_return;
                   EXPECT_EQ(result.stream->IsTls(), c.tls);
                   local = result.stream->LocalEndpoint();
                   co_await result.stream->WriteAll(AsBytes("hello"));
                   std::array<std::uint8_t, 16> buf{};
                   const IoResult read = co_await result.stream->ReadSome(buf);
                   reply.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(read.bytes));
                   // Half-closing before Close is what lets a TLS gateway see a clean eof.
                   co_await result.stream->ShutdownSend();
                   result.stream->Close();
                 }});
    // Checked first, because after a failed dial the gateway has nothing for the later checks.
    ASSERT_FALSE(dialError) << dialError->message();
    ASSERT_TRUE(received.header) << received.header.error().message();
    EXPECT_EQ(received.header->family, c.family);
    EXPECT_EQ(received.header->version, 2);
    EXPECT_EQ(received.header->destination->ToString(), c.destinationText);
    // The source is the engine's own connection to the gateway, as the gateway sees it.
    EXPECT_EQ(received.header->source->ToString(), EndpointText(received.peer));
    EXPECT_EQ(received.header->source->ToString(), EndpointText(local));
    EXPECT_EQ(received.header->tlvs.size(), c.expectedTlvs);
    // Contents are compared only when all seven TLVs were sent; the oversized case sends none.
    if (c.expectedTlvs == 7) {
      EXPECT_EQ(received.header->tlvs, c.tlvs);
    }
    EXPECT_EQ(received.payload, "hello");
    EXPECT_EQ(reply, "world");
    if (c.tls) {
      EXPECT_EQ(received.endOfStream, asio::error::eof) << received.endOfStream.message();
    }
    const std::string log = capture.sink().Text();
    // The first log line names the gateway and the configured local address; the second names the
    // real source and the destination.
    EXPECT_NE(log.find("proxy address " + gateway_ + " localaddr: 192.0.2.50:40000"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("src addr: " + EndpointText(local) + " dst addr: " + c.destinationText),
              std::string::npos)
        << log;
  }
}

TEST_F(TCPProxyDialerTest, CertificateProblemsFailTheDial) {
  struct Case {
    const char* name;
    std::string cert;
    std::string caFile;
    const char* error;
  };
  // "wrongname" is a certificate without the gateway's address, "untrusted" is one not issued by
  // the test CA, and the last case trusts only the system store.
  const Case cases[] = {
      {"address not in the certificate", "wrongname", "ca.pem", "mismatch"},
      {"issuer not trusted", "untrusted", "ca.pem", "unable to get local issuer"},
      {"only the system store", "good", "", "unable to get local issuer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.restart();
    auto dialer = NewTCPProxyDialer(true, "tcp", gateway_, AppTLVs(), "192.0.2.50:40000",
                                    TlsTrust{c.caFile.empty() ? "" : pki_->Path(c.caFile)});
    ASSERT_TRUE(dialer);
    Received received;
    DialResult result;
    // With want 0 the gateway would stop right after the header, but here the handshake fails
    // first.
    RunAll(io_, {[&]() { return Gateway(acceptor_, c.cert, 0, received); },
                 [&]() -> asio::awaitable<void> {
                   result = co_await (*dialer)->Dial("tcp", "203.0.113.7:443");
                 }});
    EXPECT_FALSE(result.stream);
    ASSERT_TRUE(result.error);
    // The error names the gateway as well as the TLS library's reason text matched next.
    EXPECT_NE(result.error->message().find("tls handshake with " + gateway_), std::string::npos)
        << result.error->message();
    EXPECT_NE(result.error->message().find(c.error), std::string::npos) << result.error->message();
    EXPECT_FALSE(received.header) << "the header went to an unverified gateway";
  }
}

// A repeated dial resumes the TLS session made with the same gateway (address and port), and no
// other gateway is offered it, even one that would take it back: both gateways here share one
// server context, so a session offered to the wrong one would show as resumed.
TEST_F(TCPProxyDialerTest, SessionsResumeOnlyWithTheirOwnGateway) {
  // One server context serves both acceptors, so a session made with either gateway would be
  // accepted by both.
  asio::ssl::context serverContext(asio::ssl::context::tls_server);
  serverContext.use_certificate_chain_file(pki_->Path("good.pem"));
  serverContext.use_private_key_file(pki_->Path("good.key"), asio::ssl::context::pem);
  tcp::acceptor other(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string otherGateway = "127.0.0.1:" + std::to_string(other.local_endpoint().port());
  struct Step {
    bool toOther;
    bool resumed;
  };
  // Full, then resumed, on gateway_; full on the other gateway although its server could resume;
  // then resumed there; and back on gateway_ still resumed, so each gateway keeps its own session.
  const Step steps[] = {{false, false}, {false, true}, {true, false}, {true, true}, {false, true}};
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("dial " + std::to_string(index++));
    io_.restart();
    // A new dialer each step; resumption across steps shows that stored sessions outlive a single
    // dialer.
    auto dialer = NewTCPProxyDialer(true, "tcp", step.toOther ? otherGateway : gateway_, AppTLVs(),
                                    "192.0.2.50:40000", TlsTrust{pki_->Path("ca.pem")});
    ASSERT_TRUE(dialer);
    std::optional<bool> reused;
    Received received;
    std::string reply;
    RunAll(io_, {[&]() -> asio::awaitable<void> {
                   std::error_code ec;
                   auto& acceptor = step.toOther ? other : acceptor_;
                   tcp::socket socket = co_await acceptor.async_accept(
                       asio::redirect_error(asio::use_awaitable, ec));
                   if (ec) co_return;
                   TlsStream tls(std::move(socket), serverContext);
                   co_await tls.async_handshake(TlsStream::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
                   if (ec) co_return;
                   // Read on the server right after the handshake, so it reflects exactly this
                   // dial.
                   reused = SSL_session_reused(tls.native_handle()) == 1;
                   co_await ReadHeaderAndPayload(tls, 5, received);
                   std::array<std::uint8_t, 16> rest{};
                   co_await tls.async_read_some(asio::buffer(rest),
                                                asio::redirect_error(asio::use_awaitable, ec));
                 },
                 [&]() -> asio::awaitable<void> {
                   DialResult result = co_await (*dialer)->Dial("tcp", "203.0.113.7:443");
                   if (!result.stream) co_return;
                   co_await result.stream->WriteAll(AsBytes("hello"));
                   std::array<std::uint8_t, 16> buf{};
                   const IoResult read = co_await result.stream->ReadSome(buf);
                   reply.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(read.bytes));
                   co_await result.stream->ShutdownSend();
                   result.stream->Close();
                 }});
    ASSERT_TRUE(reused.has_value()) << "no handshake";
    EXPECT_EQ(*reused, step.resumed);
    EXPECT_EQ(received.payload, "hello");
    EXPECT_EQ(reply, "world");
  }
}

// A gateway that gives tickets only on a full handshake (as HAProxy does) and takes a ticket back
// more than once: every later dial resumes, also after flows that ended without close_notify (a
// relay cut after its drain), which the TLS library takes as a reason not to resume that
// session again.
TEST_F(TCPProxyDialerTest, SessionsResumeAfterFlowsCutWithoutCloseNotify) {
  asio::ssl::context serverContext(asio::ssl::context::tls_server);
  serverContext.use_certificate_chain_file(pki_->Path("good.pem"));
  serverContext.use_private_key_file(pki_->Path("good.key"), asio::ssl::context::pem);
  // Two tickets per handshake, for the first dial only.
  SSL_CTX_set_num_tickets(serverContext.native_handle(), 2);
  std::vector<bool> resumed;
  for (int dial = 0; dial < 5; ++dial) {
    SCOPED_TRACE("dial " + std::to_string(dial));
    io_.restart();
    auto dialer = NewTCPProxyDialer(true, "tcp", gateway_, AppTLVs(), "192.0.2.50:40000",
                                    TlsTrust{pki_->Path("ca.pem")});
    ASSERT_TRUE(dialer);
    std::optional<bool> reused;
    std::string reply;
    RunAll(io_, {[&]() -> asio::awaitable<void> {
                   std::error_code ec;
                   tcp::socket socket = co_await acceptor_.async_accept(
                       asio::redirect_error(asio::use_awaitable, ec));
                   if (ec) co_return;
                   TlsStream tls(std::move(socket), serverContext);
                   co_await tls.async_handshake(TlsStream::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
                   if (ec) co_return;
                   reused = SSL_session_reused(tls.native_handle()) == 1;
                   Received received;
                   co_await ReadHeaderAndPayload(tls, 5, received);
                   std::array<std::uint8_t, 16> rest{};
                   co_await tls.async_read_some(asio::buffer(rest),
                                                asio::redirect_error(asio::use_awaitable, ec));
                 },
                 [&]() -> asio::awaitable<void> {
                   // A new dialer per dial, as in the previous test.
                   DialResult result = co_await (*dialer)->Dial("tcp", "203.0.113.7:443");
                   if (!result.stream) co_return;
                   co_await result.stream->WriteAll(AsBytes("hello"));
                   std::array<std::uint8_t, 16> buf{};
                   const IoResult read = co_await result.stream->ReadSome(buf);
                   reply.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(read.bytes));
                   result.stream->Close();  // cut: no close_notify
                 }});
    ASSERT_TRUE(reused.has_value()) << "no handshake";
    EXPECT_EQ(reply, "world");
    resumed.push_back(*reused);
    // From now on the gateway gives no tickets: only those of the first handshake exist.
    SSL_CTX_set_num_tickets(serverContext.native_handle(), 0);
  }
  // Only dial 0 is a full handshake. Dials 1 to 4 resume with the tickets of that first handshake:
  // four resumptions from two tickets, so a ticket is used more than once.
  EXPECT_EQ(resumed, (std::vector<bool>{false, true, true, true, true}));
}

// Dials share one TLS context per bundle, but a bundle replaced on disk is what counts next.
TEST_F(TCPProxyDialerTest, SharedTrustFollowsTheBundleOnDisk) {
  testing::TempDir dir;
  const std::string bundle = (dir / "trust.pem").string();
  std::filesystem::copy_file(pki_->Path("ca.pem"), bundle);
  auto first = SharedClientTlsContext(TlsTrust{bundle});
  auto again = SharedClientTlsContext(TlsTrust{bundle});
  ASSERT_TRUE(first && again);
  // While the file is unchanged, the same path gives the same context object.
  EXPECT_EQ(first->get(), again->get());

  // Rewritten in place (libstdc++ 12 on Windows refuses copy_file over an existing file even
  // with overwrite_existing).
  testing::WriteFile(bundle, testing::ReadFile(pki_->Path("other.pem")));
  auto replaced = SharedClientTlsContext(TlsTrust{bundle});
  ASSERT_TRUE(replaced);
  // After the rewrite the same path gives a new context, so the change on disk takes effect on the
  // next lookup.
  EXPECT_NE(first->get(), replaced->get());

  auto dialer =
      NewTCPProxyDialer(true, "tcp", gateway_, AppTLVs(), "192.0.2.50:40000", TlsTrust{bundle});
  ASSERT_TRUE(dialer);
  Received received;
  std::optional<std::string> dialed;
  RunAll(io_, {[&]() { return Gateway(acceptor_, "untrusted", 0, received); },
               [&]() -> asio::awaitable<void> {
                 DialResult result = co_await (*dialer)->Dial("tcp", "203.0.113.7:443");
                 // An empty string means no error, so the optional also tells a dial that never
                 // ran from one that succeeded.
                 dialed = result.error ? result.error->message() : "";
                 if (result.stream) result.stream->Close();
               }});
  EXPECT_EQ(dialed, "") << "the replaced bundle trusts the other CA";
  EXPECT_TRUE(received.header);
  std::filesystem::remove(bundle);
  // A bundle missing at lookup time gives an error rather than the earlier context.
  EXPECT_FALSE(SharedClientTlsContext(TlsTrust{bundle})) << "a vanished bundle is an error";
}

TEST_F(TCPProxyDialerTest, BadAddressesAndRefusedGateway) {
  // A host name, a missing port, port 65536 and an unclosed bracket are each rejected at
  // construction; the gateway must be a literal address with a port in range.
  for (const char* bad : {"gateway.example:443", "127.0.0.1", "127.0.0.1:65536", "[::1:443"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewTCPProxyDialer(true, "tcp", bad, {}, "", {}));
  }
  // A trust bundle that cannot be read fails at construction, not at the first dial.
  EXPECT_FALSE(NewTCPProxyDialer(true, "tcp", "127.0.0.1:1", {}, "", TlsTrust{"/nonexistent.pem"}));

  const std::string closedPort = gateway_;
  // With the acceptor closed the port is no longer listening, so the connect is refused.
  acceptor_.close();
  auto dialer = NewTCPProxyDialer(false, "tcp", closedPort, {}, "", {});
  ASSERT_TRUE(dialer);
  DialResult refused;
  DialResult badDestination;
  RunAll(io_, {[&]() -> asio::awaitable<void> {
           refused = co_await (*dialer)->Dial("tcp", "203.0.113.7:443");
           // The destination is parsed only at Dial time, so its missing port shows up here and
           // not at construction.
           badDestination = co_await (*dialer)->Dial("tcp", "203.0.113.7");
         }});
  EXPECT_FALSE(refused.stream);
  ASSERT_TRUE(refused.error);
  // Refusal errors begin with "dial tcp " and the gateway address.
  EXPECT_NE(refused.error->message().find("dial tcp " + closedPort + ": "), std::string::npos);
  EXPECT_FALSE(badDestination.stream);
  ASSERT_TRUE(badDestination.error);
  EXPECT_NE(badDestination.error->message().find("missing port"), std::string::npos);
}

// The gateway connection is IPv6, so the header's source is ::1. An IPv4 destination cannot be
// formatted with that source, so the dial fails after the connection is already up.
TEST(TCPProxyDialerIPv6Gateway, IPv4DestinationCantBeFormattedStreamComesBackWithError) {
  asio::io_context io;
  std::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Machines without an IPv6 loopback skip the test instead of failing.
  if (ec) GTEST_SKIP() << "no IPv6 loopback on this machine: " << ec.message();
  const std::string gateway = "[::1]:" + std::to_string(acceptor.local_endpoint().port());
  auto dialer = NewTCPProxyDialer(false, "tcp", gateway, {}, "", {});
  ASSERT_TRUE(dialer);
  DialResult result;
  Bytes received;
  RunAll(io, {[&]() -> asio::awaitable<void> {
                std::error_code aec;
                tcp::socket s =
                    co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, aec));
                std::array<std::uint8_t, 64> buf{};
                const std::size_t n = co_await s.async_read_some(
                    asio::buffer(buf), asio::redirect_error(asio::use_awaitable, aec));
                // When the client closes without writing, the read returns no bytes, so received
                // stays empty.
                received.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
              },
              [&]() -> asio::awaitable<void> {
                result = co_await (*dialer)->Dial("tcp", "203.0.113.7:443");
                if (result.stream) result.stream->Close();
              }});
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(result.stream) << "the connection comes back with the error, for the caller to close";
  EXPECT_NE(result.error->message().find("invalid address ::1"), std::string::npos)
      << result.error->message();
  EXPECT_TRUE(received.empty()) << "nothing may be written when the header can't be formatted";
}

}  // namespace
}  // namespace maro::proxy::protocol
