/*
 * Tests MakeProxyRawTCP's relay from one accepted client connection to a global gateway taken from
 * the bridge's RawIp and RawPort. Relay connects a client socket to a local listener and hands the
 * accepted end to the relay with the destination text. A client coroutine and a Gateway coroutine
 * then play both far ends while io_ runs for up to five seconds. The gateway side checks the
 * opening message (token hash, length and encrypted proxy header) and the CRC-framed payload after
 * it. Other tests cover key sizes, IPv6 headers, failures before and during the dial, half-close,
 * FIN versus reset, and cancellation, judged through the bridge's connection events and the
 * captured log.
 */
#include "proxy/global_relay.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "proxy/protocol/dialer.h"
#include "proxy/protocol/header.h"
#include "support/log_capture.h"
#include "support/test_bridge.h"

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using maro::testing::LogCapture;
using maro::testing::TestBridge;
using Kind = TestBridge::ConnectionEventKind;

constexpr char kToken16[] = "user-token-00016";
constexpr char kToken32[] = "user-token-000000000000000000032";
constexpr char kDevice[] = "dev-0001";
constexpr char kDestination[] = "203.0.113.7:443";

std::string Text(const Bytes& bytes) {
  return std::string(AsText(bytes));
}

// Reads until the first error, normally end of stream after the peer shuts down or closes,
// appending the bytes of every read including the last. It never throws, so a reset also simply
// ends the data.
asio::awaitable<Bytes> ReadAll(tcp::socket& socket) {
  Bytes data;
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    std::error_code error;
    const auto n = co_await socket.async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (error) co_return data;
  }
}

// Write errors are discarded, so writing to a peer that already closed does not throw out of the
// calling coroutine.
asio::awaitable<void> WriteText(tcp::socket& socket, const std::string& text) {
  std::error_code ignored;
  co_await asio::async_write(socket, asio::buffer(text),
                             asio::redirect_error(asio::use_awaitable, ignored));
}

// One relay run: the client's side is a plain loopback connection accepted by the test's own
// listener, the global gateway a loopback server of the test.
class GlobalRelayTest : public ::testing::Test {
 protected:
  GlobalRelayTest() {
    logging::Configure("", "", "debug", true);
    capture_.Reattach();
  }

  std::string GatewayPort() const { return std::to_string(gateway_.local_endpoint().port()); }

  // Accepts one connection on the gateway's listener and hands it to `behaviour`.
  void Gateway(std::function<asio::awaitable<void>(tcp::socket&)> behaviour) {
    asio::co_spawn(
        io_,
        [this, behaviour]() -> asio::awaitable<void> {
          auto socket = co_await gateway_.async_accept(asio::use_awaitable);
          co_await behaviour(socket);
        },
        asio::detached);
  }

  // Runs ProxyRawTCP for one connection to `destination`; `client` drives the client's side.
  void Relay(const std::string& token, const std::string& rawIp, int rawPort,
             const std::string& destination,
             std::function<asio::awaitable<void>(tcp::socket&)> client) {
    // Base info names the token, the device and the gateway the relay dials. Tests pass an empty
    // ip and port 0 to express that no gateway is known.
    bridge::TokenInfo base;
    base.UserToken = token;
    base.AgentId = kDevice;
    base.UserName = "alice";
    base.RawIp = rawIp;
    base.RawPort = rawPort;
    bridge_->SetBaseInfo(base);
    GlobalRelayOptions options;
    options.policy_executor = pool_.get_executor();
    // connectTimeout_ is read here, so a test that changes it must do so before calling Relay.
    options.connectTimeout = connectTimeout_;
    auto relay = MakeProxyRawTCP(*bridge_, options);
    // The listener is a local captured by reference below. This works because io_ only runs inside
    // this function, while the listener still exists.
    tcp::acceptor listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
    // The relay's accepted socket has this endpoint as its local address, and the tests expect it
    // as the header's source.
    listener_ = listener.local_endpoint();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(io_);
          // The connect completes through the listen queue before the accept is awaited. Then the
          // relay gets the accepted end and the client coroutine gets the connecting one.
          co_await socket.async_connect(listener.local_endpoint(), asio::use_awaitable);
          auto accepted = co_await listener.async_accept(asio::use_awaitable);
          asio::co_spawn(io_, relay(ctx_, std::move(accepted), destination), asio::detached);
          co_await client(socket);
        },
        asio::detached);
    // Five seconds bounds every test, including those whose relay or gateway would never end by
    // itself.
    io_.run_for(5s);
  }

  void Relay(const std::string& token, std::function<asio::awaitable<void>(tcp::socket&)> client) {
    Relay(token, "127.0.0.1", gateway_.local_endpoint().port(), kDestination, std::move(client));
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
  // The default gateway: a loopback listener on a free port. Tests that expect no contact leave
  // its queue unaccepted.
  tcp::acceptor gateway_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::shared_ptr<TestBridge> bridge_ = std::make_shared<TestBridge>();
  // Tests that cancel mid-relay replace this with their own cancellable context before calling
  // Relay.
  std::shared_ptr<Context> ctx_ = Context::WithCancel(nullptr).context;
  tcp::endpoint listener_;
  // Defaults to the protocol's handshake timeout; the black-hole tests change it before Relay.
  std::chrono::milliseconds connectTimeout_ = protocol::kHandshakeTimeout;
};

// The opening message as the gateway takes it apart.
struct Opening {
  Bytes tokenHash;
  Bytes plain;  // the decrypted header
  // Total length of the opening message, so the framed data starts at this offset.
  std::size_t size = 0;
};

// Parses 32 bytes of token hash, a big-endian 16-bit length at bytes 32 and 33, then that many
// cipher bytes decrypted with the token as key. For example, length bytes 0x00 0x30 mean 48 cipher
// bytes, so 82 bytes are needed. Short data or a failed decryption gives nullopt, which lets a
// caller retry on partial reads until the whole message has arrived.
std::optional<Opening> ParseOpening(const Bytes& data, const std::string& token) {
  if (data.size() < 34) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(data[32]) << 8 | data[33];
  if (data.size() < 34 + length) return std::nullopt;
  auto plain = AesCBCDecrypt(ByteView(data.data() + 34, length), AsBytes(token));
  if (!plain) return std::nullopt;
  return Opening{Bytes(data.begin(), data.begin() + 32), *plain, 34 + length};
}

// The opening message must carry the token's hash and, under the token, exactly one header:
// family 0x11, the client connection's local address as source, the destination, TLV A7 only.
void ExpectOpening(const Opening& opening, const std::string& token, const tcp::endpoint& source) {
  const auto hash = Sha256(AsBytes(token));
  ASSERT_TRUE(hash);
  EXPECT_EQ(opening.tokenHash, Bytes(hash->begin(), hash->end()));
  // The header's length must equal the decrypted size, so no bytes hide after the header.
  const auto header = protocol::ReadHeader(opening.plain);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->length, opening.plain.size()) << "nothing follows the header";
  EXPECT_EQ(header->family, protocol::kFamilyTCPv4);
  ASSERT_TRUE(header->source && header->destination);
  // The source is the local address of the relay's accepted socket, which is the test listener's
  // endpoint.
  EXPECT_EQ(header->source->ToString(), protocol::EndpointText(source));
  EXPECT_EQ(header->destination->ToString(), kDestination);
  ASSERT_EQ(header->tlvs.size(), 1u);
  EXPECT_EQ(header->tlvs[0], protocol::TextTLV(0xA7, kDevice));
}

struct SendCase {
  const char* name;
  std::string payload;
  std::string bytes_written_line;
};

class GlobalRelaySendTest : public GlobalRelayTest,
                            public ::testing::WithParamInterface<SendCase> {};

TEST_P(GlobalRelaySendTest, GatewayGetsTheOpeningMessageThenOneCrcFramePerChunk) {
  const SendCase& test = GetParam();
  Bytes received;
  // The gateway reads until the relay passes on the client's half-close, so received holds
  // everything the relay sent; only then does it answer and end its side.
  Gateway([&](tcp::socket& gw) -> asio::awaitable<void> {
    received = co_await ReadAll(gw);  // until the client's end is passed on
    co_await WriteText(gw, "ok");
    gw.shutdown(tcp::socket::shutdown_send);
  });
  std::string answer;
  Relay(kToken16, [&](tcp::socket& client) -> asio::awaitable<void> {
    // An empty payload still half-closes, so the relay must send the opening message alone.
    if (!test.payload.empty()) co_await WriteText(client, test.payload);
    client.shutdown(tcp::socket::shutdown_send);
    answer = Text(co_await ReadAll(client));
  });

  const auto opening = ParseOpening(received, kToken16);
  ASSERT_TRUE(opening) << "no opening message in " << received.size() << " bytes";
  ExpectOpening(*opening, kToken16, listener_);
  const Bytes frames(received.begin() + static_cast<std::ptrdiff_t>(opening->size), received.end());
  if (test.payload.empty()) {
    EXPECT_TRUE(frames.empty()) << "only the opening message goes out";
  } else {
    const std::size_t n = test.payload.size();
    // A chunk is framed as one zero byte, a two-byte length covering CRC and payload, a four-byte
    // big-endian CRC-32 of token plus payload, and then the payload. "hello" gives 5 + 7 = 12
    // bytes with a length field of 9, matching the expected "12 bytes written" line.
    ASSERT_EQ(frames.size(), n + 7);
    EXPECT_EQ(frames[0], 0x00);
    EXPECT_EQ(static_cast<std::size_t>(frames[1]) << 8 | frames[2], n + 4);
    const std::uint32_t crc = Crc32(ToBytes(std::string(kToken16) + test.payload));
    EXPECT_EQ(frames[3], crc >> 24);
    EXPECT_EQ(frames[4], (crc >> 16) & 0xFF);
    EXPECT_EQ(frames[5], (crc >> 8) & 0xFF);
    EXPECT_EQ(frames[6], crc & 0xFF);
    EXPECT_EQ(Text(Bytes(frames.begin() + 7, frames.end())), test.payload);
  }
  EXPECT_EQ(answer, "ok");
  EXPECT_TRUE(Logged(test.bytes_written_line));
  EXPECT_TRUE(Logged("got gateway: 127.0.0.1:" + GatewayPort()));
  // A clean run reports exactly one New event, with zero flags, an empty app token, and the
  // destination and gateway as text.
  const auto events = bridge_->ConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::New);
  EXPECT_EQ(events[0].flags, 0);
  EXPECT_EQ(events[0].apptoken, "");
  EXPECT_EQ(events[0].ipport, kDestination);
  EXPECT_EQ(events[0].gwipport, "127.0.0.1:" + GatewayPort());
  EXPECT_FALSE(Logged(kToken16)) << "the user token never reaches the log";
}

INSTANTIATE_TEST_SUITE_P(
    GlobalPayloads, GlobalRelaySendTest,
    ::testing::Values(SendCase{"FiveBytes", "hello", "12 bytes written to proxy server"},
                      SendCase{"Nothing", "", "0 bytes written to proxy server"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(GlobalRelayTest, ThirtyTwoCharacterTokenSelectsAes256) {
  Bytes received;
  Gateway([&](tcp::socket& gw) -> asio::awaitable<void> {
    received = co_await ReadAll(gw);
    co_await WriteText(gw, "ok");
  });
  Relay(kToken32, [&](tcp::socket& client) -> asio::awaitable<void> {
    co_await WriteText(client, "hi");
    client.shutdown(tcp::socket::shutdown_send);
    co_await ReadAll(client);
  });
  const auto opening = ParseOpening(received, kToken32);
  ASSERT_TRUE(opening);
  ExpectOpening(*opening, kToken32, listener_);
  // Under AES-128 with the first 16 characters the cipher text is no header.
  const auto aes128 = ParseOpening(received, std::string(kToken32).substr(0, 16));
  // Either decryption fails or its output is not a header. This shows the relay does not use only
  // the first 16 characters as the key.
  EXPECT_TRUE(!aes128 || !protocol::ReadHeader(aes128->plain));
}

TEST_F(GlobalRelayTest, Ipv6GatewayGetsAnIpv6Header) {
  tcp::acceptor gateway6(io_);
  std::error_code no_ipv6;
  // Opening and binding with error codes lets a host without IPv6 loopback skip the test instead
  // of failing it.
  gateway6.open(tcp::v6(), no_ipv6);
  if (!no_ipv6) gateway6.bind({asio::ip::make_address("::1"), 0}, no_ipv6);
  if (no_ipv6) GTEST_SKIP() << "no IPv6 loopback: " << no_ipv6.message();
  gateway6.listen();
  Bytes received;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto gw = co_await gateway6.async_accept(asio::use_awaitable);
        received = co_await ReadAll(gw);
        co_await WriteText(gw, "ok");
      },
      asio::detached);
  const int port = gateway6.local_endpoint().port();
  Relay(kToken16, "::1", port, "[2001:db8::1]:443",
        [&](tcp::socket& client) -> asio::awaitable<void> {
          client.shutdown(tcp::socket::shutdown_send);
          co_await ReadAll(client);
        });
  const auto opening = ParseOpening(received, kToken16);
  ASSERT_TRUE(opening);
  const auto header = protocol::ReadHeader(opening->plain);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->family, protocol::kFamilyTCPv6);
  const tcp::endpoint mapped(
      asio::ip::make_address_v6(asio::ip::v4_mapped, listener_.address().to_v4()),
      listener_.port());
  EXPECT_EQ(header->source, protocol::ToEndpoint(mapped));
  EXPECT_EQ(header->destination->ToString(), "[2001:db8::1]:443");
  ASSERT_FALSE(bridge_->ConnectionEvents().empty());
  EXPECT_EQ(bridge_->ConnectionEvents()[0].gwipport, "[::1]:" + std::to_string(port));
  EXPECT_TRUE(Logged("got gateway: [::1]:" + std::to_string(port)));
}

struct EarlyEndCase {
  const char* name;
  std::string token;
  std::string destination;
  std::string logged;
};

class GlobalRelayEarlyEndTest : public GlobalRelayTest,
                                public ::testing::WithParamInterface<EarlyEndCase> {};

TEST_P(GlobalRelayEarlyEndTest, ClientIsClosedWithoutConnectingOrNotifying) {
  const EarlyEndCase& test = GetParam();
  std::optional<Bytes> seen;
  // Each case must fail before any dial: the client gets a close with no bytes, nothing is
  // reported to the bridge, and the gateway queue stays empty.
  Relay(test.token, "127.0.0.1", gateway_.local_endpoint().port(), test.destination,
        [&](tcp::socket& client) -> asio::awaitable<void> {
          co_await WriteText(client, "hello");
          seen = co_await ReadAll(client);
        });
  ASSERT_TRUE(seen) << "the client connection was not closed";
  EXPECT_TRUE(seen->empty());
  EXPECT_TRUE(LoggedError(test.logged)) << capture_.sink().Text();
  EXPECT_TRUE(bridge_->ConnectionEvents().empty());
  // A non-blocking accept returns would_block at once when no connection is queued, which shows
  // the gateway was never dialed.
  gateway_.non_blocking(true);
  std::error_code nothing_waiting;
  gateway_.accept(nothing_waiting);
  EXPECT_EQ(nothing_waiting, asio::error::would_block) << "the gateway was contacted";
}

// The three cases are: a 20-character token rejected for its key size (16 and 32 pass elsewhere),
// an IPv6 destination that the header for an IPv4 gateway cannot hold, and a destination with no
// port.
INSTANTIATE_TEST_SUITE_P(
    GlobalEarlyEnds, GlobalRelayEarlyEndTest,
    ::testing::Values(EarlyEndCase{"TwentyCharacterToken", "user-token-000000020", kDestination,
                                   "invalid key size 20"},
                      EarlyEndCase{"Ipv6DestinationOverIpv4Gateway", kToken16, "[2001:db8::1]:443",
                                   "proxy header: invalid address"},
                      EarlyEndCase{"UnreadableDestination", kToken16, "203.0.113.7",
                                   "missing port"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct ConnectFailureCase {
  const char* name;
  bool no_gateway;  // the bridge knows no global gateway: empty address, port 0
};

class GlobalRelayConnectTest : public GlobalRelayTest,
                               public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(GlobalRelayConnectTest, FailedConnectIsReportedAsNewThenError) {
  // Binding and then closing frees a port that nothing listens on, so a dial to it is refused.
  tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const int refused = closed.local_endpoint().port();
  closed.close();
  const std::string ip = GetParam().no_gateway ? "" : "127.0.0.1";
  const int port = GetParam().no_gateway ? 0 : refused;
  std::optional<Bytes> seen;
  Relay(kToken16, ip, port, kDestination,
        [&](tcp::socket& client) -> asio::awaitable<void> { seen = co_await ReadAll(client); });
  EXPECT_TRUE(seen && seen->empty());
  // A failed dial is still reported, first as New and then as Error. The gateway text is built
  // from ip and port as given, so the no-gateway case reports ":0".
  EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New, Kind::Error}));
  const auto events = bridge_->ConnectionEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].flags, 0);
  EXPECT_EQ(events[1].apptoken, "");
  EXPECT_EQ(events[1].ipport, kDestination);
  EXPECT_EQ(events[1].gwipport, ip + ":" + std::to_string(port));
  EXPECT_TRUE(LoggedError("dial tcp"));
}

INSTANTIATE_TEST_SUITE_P(GlobalConnectFailures, GlobalRelayConnectTest,
                         ::testing::Values(ConnectFailureCase{"Refused", false},
                                           ConnectFailureCase{"NoGlobalGateway", true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(GlobalRelayTest, HalfClosingClientGetsTheWholeLateAnswer) {
  // 200 KiB takes many reads, so the relay must keep copying the answer long after the client's
  // direction has ended.
  const std::string big(200 * 1024, 'a');
  Gateway([&](tcp::socket& gw) -> asio::awaitable<void> {
    co_await ReadAll(gw);  // until the client's half-close arrives
    // Answer well after the 10 ms that a failing direction would get.
    asio::steady_timer later(gw.get_executor(), 100ms);
    co_await later.async_wait(asio::use_awaitable);
    co_await WriteText(gw, big);
    gw.shutdown(tcp::socket::shutdown_send);
  });
  std::string answer;
  Relay(kToken16, [&](tcp::socket& client) -> asio::awaitable<void> {
    co_await WriteText(client, "GET / HTTP/1.0\r\n\r\n");
    client.shutdown(tcp::socket::shutdown_send);
    answer = Text(co_await ReadAll(client));
  });
  EXPECT_EQ(answer.size(), big.size());
  EXPECT_EQ(answer, big);
  EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New}));
  EXPECT_TRUE(Logged(std::to_string(big.size()) + " bytes written to client"));
  // The 18-byte request plus 7 bytes of framing gives 25.
  EXPECT_TRUE(Logged("25 bytes written to proxy server"));
}

// A global gateway that ends the connection without answering while the client waits. A clean
// end (FIN) has refused nothing: no reset. A reset (RST, sent when a gateway closes with data
// unread) is a failure with nothing sent back: the relay reports it.
struct SilentGatewayCase {
  const char* name;
  bool reset;
};

class GlobalRelaySilentGatewayTest : public GlobalRelayTest,
                                     public ::testing::WithParamInterface<SilentGatewayCase> {};

TEST_P(GlobalRelaySilentGatewayTest, OnlyAResetIsReported) {
  const bool reset = GetParam().reset;
  Gateway([&](tcp::socket& gw) -> asio::awaitable<void> {
    std::error_code ignored;
    Bytes data;
    std::array<std::uint8_t, 4096> buffer;
    // Reads until the opening message parses, for at most 50 reads, so the gateway acts only once
    // the relay is waiting for an answer.
    for (int i = 0; i < 50 && !ParseOpening(data, kToken16); ++i) {
      const auto n = co_await gw.async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ignored));
      data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (ignored) break;
    }
    if (reset) {
      // Aborted (no lingering) while the relay waits for the answer: the relay reads a reset.
      // (Waiting: Wine reports a reset that came before the read as an orderly end.)
      asio::steady_timer settle(gw.get_executor(), 100ms);
      co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      // A zero linger makes close abort the connection, so the relay's pending read fails with a
      // reset instead of end of stream.
      gw.set_option(asio::socket_base::linger(true, 0), ignored);
      gw.close();
      co_return;
    }
    // Everything read, then a clean end; the socket stays open until the relay closes it.
    gw.shutdown(tcp::socket::shutdown_send);
    // Keeps reading until the relay closes its side, which is what ends this coroutine.
    co_await ReadAll(gw);
  });
  std::optional<Bytes> seen;
  Relay(kToken16, [&](tcp::socket& client) -> asio::awaitable<void> {
    seen = co_await ReadAll(client);  // waits; the relay ends it
  });
  // In both cases the client sees its connection closed with no data, and the close line is
  // logged.
  EXPECT_TRUE(seen && seen->empty());
  EXPECT_TRUE(Logged("0 bytes written to client"));
  EXPECT_TRUE(Logged("connection close, "));
  // Only the reset adds a Reset event, with flags 0 and an error naming the server-to-client
  // direction.
  if (reset) {
    EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New, Kind::Reset}));
    EXPECT_EQ(bridge_->ConnectionEvents().back().flags, 0);
    EXPECT_TRUE(LoggedError("connection reset? s -> c:"));
  } else {
    EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New}));
    EXPECT_FALSE(Logged("connection reset?")) << capture_.sink().Text();
  }
}

INSTANTIATE_TEST_SUITE_P(GlobalGatewayEnds, GlobalRelaySilentGatewayTest,
                         ::testing::Values(SilentGatewayCase{"CleanFin", false},
                                           SilentGatewayCase{"Reset", true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A gateway whose listener is full drops the connection attempts: the connect has its deadline,
// and the data plane's cancellation ends it at once.
struct BlackHoleCase {
  const char* name;
  bool cancel;
};

class GlobalRelayBlackHoleTest : public GlobalRelayTest,
                                 public ::testing::WithParamInterface<BlackHoleCase> {};

TEST_P(GlobalRelayBlackHoleTest, PendingConnectEnds) {
  const bool cancel = GetParam().cancel;
  // A backlog of one, taken: later connection attempts are dropped, unanswered.
  tcp::acceptor full(io_);
  full.open(tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  std::vector<tcp::socket> fillers;
  fillers.reserve(2);
  // Two loopback connects occupy the queue, and run_for gives them time to land before the relay
  // dials.
  for (int i = 0; i < 2; ++i) {
    fillers.emplace_back(io_);
    fillers.back().async_connect(full.local_endpoint(), [](const std::error_code&) {});
  }
  io_.run_for(50ms);
  // restart lets the io_.run_for inside Relay run again if io_ stopped for lack of work.
  io_.restart();
  // In the cancel case, the 10 s deadline cannot be reached within the 2 s limit checked below, so
  // only the cancel can end that run; the 200 ms deadline ends the other case.
  connectTimeout_ = cancel ? 10s : 200ms;
  auto cancellable = Context::WithCancel(nullptr);
  ctx_ = cancellable.context;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> closedAfter;
  Relay(kToken16, "127.0.0.1", full.local_endpoint().port(), kDestination,
        [&](tcp::socket& client) -> asio::awaitable<void> {
          if (cancel) {
            asio::steady_timer later(client.get_executor(), 100ms);
            co_await later.async_wait(asio::use_awaitable);
            cancellable.cancel();
          }
          co_await ReadAll(client);
          closedAfter = std::chrono::steady_clock::now() - started;
          for (auto& filler : fillers) filler.close();  // ends their pending attempts
        });
  ASSERT_TRUE(closedAfter) << "the client connection was never closed";
  EXPECT_LT(*closedAfter, 2s);
  if (cancel) {
    EXPECT_TRUE(LoggedError("context canceled")) << capture_.sink().Text();
    EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New}));
  } else {
    EXPECT_TRUE(LoggedError("dial tcp 127.0.0.1:" + std::to_string(full.local_endpoint().port()) +
                            ": i/o timeout"))
        << capture_.sink().Text();
    EXPECT_EQ(EventKinds(), (std::vector<Kind>{Kind::New, Kind::Error}));
  }
}

INSTANTIATE_TEST_SUITE_P(GlobalConnects, GlobalRelayBlackHoleTest,
                         ::testing::Values(BlackHoleCase{"Deadline", false},
                                           BlackHoleCase{"Cancelled", true}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(GlobalRelayTest, CancellationEndsTheRelayAndStillReports) {
  // The gateway only reads and never answers or closes, so nothing but the cancel ends the relay.
  Gateway([](tcp::socket& gw) -> asio::awaitable<void> { co_await ReadAll(gw); });
  auto cancellable = Context::WithCancel(nullptr);
  ctx_ = cancellable.context;
  std::optional<Bytes> seen;
  Relay(kToken16, [&](tcp::socket& client) -> asio::awaitable<void> {
    co_await WriteText(client, "hello");
    asio::steady_timer later(client.get_executor(), 50ms);
    co_await later.async_wait(asio::use_awaitable);
    cancellable.cancel();
    seen = co_await ReadAll(client);
  });
  EXPECT_TRUE(seen && seen->empty());
  EXPECT_TRUE(Logged("closing connection for ctx is cancelled"));
  EXPECT_TRUE(Logged("0 bytes written to client"));
  // The drain cut both connections; the close line still names both far ends.
  EXPECT_TRUE(std::regex_search(
      capture_.sink().Text(), std::regex(R"(connection close, 127\.0\.0\.1:\d+ 127\.0\.0\.1:\d+)")))
      << capture_.sink().Text();
}

}  // namespace
}  // namespace maro::proxy
