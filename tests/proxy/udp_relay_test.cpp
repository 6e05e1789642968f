#include "proxy/udp_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/signal.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/messages.h"
#include "proxy/udp_relay_seal.h"
#include "support/fake_tun.h"
#include "support/log_capture.h"
#include "support/packet_builder.h"
#include "support/test_bridge.h"
#include "support/udp_gateway.h"

namespace maro::proxy {
namespace {

using namespace std::chrono_literals;
using maro::testing::FakeTun;
using maro::testing::LogCapture;
using maro::testing::PacketBuilder;
using maro::testing::TestBridge;
using maro::testing::UdpGateway;
using Kind = TestBridge::ConnectionEventKind;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";  // AES-256
constexpr const char* kSession = "00112233445566778899AABBCCDDEEFF";
constexpr const char* kSessionLower = "00112233445566778899aabbccddeeff";

protocol::SessionId Session(const std::string& hex) {
  return *protocol::DecodeAppSessionId(hex);
}

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// The RFC 1071 sum of the bytes taken as big-endian words, folded; 0xffff over a packet part
// that carries its own correct checksum.
std::uint16_t OnesSum(const Bytes& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t low = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    sum += (static_cast<std::uint32_t>(bytes[i]) << 8) | low;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

bool ChecksumsHold(const Bytes& packet) {
  const bool v6 = (packet[0] >> 4) == 6;
  const std::size_t ipHeader = v6 ? 40 : 20;
  Bytes pseudo;
  if (v6) {
    pseudo.assign(packet.begin() + 8, packet.begin() + 40);
    pseudo.insert(pseudo.end(), {0, 0, packet[4], packet[5], 0, 0, 0, 17});
  } else {
    if (OnesSum(Bytes(packet.begin(), packet.begin() + 20)) != 0xFFFF) return false;
    pseudo.assign(packet.begin() + 12, packet.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 17, packet[24], packet[25]});
  }
  pseudo.insert(pseudo.end(), packet.begin() + static_cast<std::ptrdiff_t>(ipHeader), packet.end());
  return OnesSum(pseudo) == 0xFFFF;
}

std::unique_ptr<netstack::OwnedPacket> Own(const Bytes& bytes) {
  auto buffer = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.get());
  auto parsed = netstack::IPPacket::Parse({buffer.get(), bytes.size()});
  EXPECT_TRUE(parsed.has_value());
  return std::make_unique<netstack::OwnedPacket>(
      netstack::OwnedPacket{std::move(buffer), std::move(*parsed)});
}

class UdpRelayTest : public ::testing::Test {
 protected:
  UdpRelayTest() {
    logging::Configure("", "", "debug", true);
    capture_.Reattach();
    bridge::TokenInfo base;
    base.UserToken = "user-secret-token";
    base.UserName = "alice";
    bridge_->SetBaseInfo(base);
  }
  ~UdpRelayTest() override {
    if (relay_.Stop) relay_.Stop();
  }

  static UdpRelayOptions Fast() {
    UdpRelayOptions options;
    options.aliveWait = 400ms;
    options.repeatedLinePeriod = 0ms;  // the cases here check each line they cause
    options.answerLifetime = 0ms;      // and each packet's question to the bridge
    return options;
  }

  void Start(UdpRelayOptions options = Fast()) { relay_ = MakeUdpRelay(*bridge_, options); }

  void Answer(const UdpGateway& gateway, const std::string& token = kToken,
              const std::string& session = kSession) {
    bridge_->SetProxyInfo({"127.0.0.1", gateway.port(), token, session}, true);
  }

  void Send(const PacketBuilder& packet) {
    relay_.ProxyUDP(ctx_, Own(packet.Build()), "127.0.0.1:9", tun_);
  }

  static PacketBuilder AppPacket(Bytes payload = Text("ping")) {
    return std::move(PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(5000, 53).Payload(payload));
  }

  bool Logged(const std::string& text) const {
    return capture_.sink().Text().find(text) != std::string::npos;
  }
  bool WaitLogged(const std::string& text, std::chrono::milliseconds timeout = 3s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Logged(text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  mutable LogCapture capture_;
  std::shared_ptr<TestBridge> bridge_ = std::make_shared<TestBridge>();
  FakeTun tun_;
  std::shared_ptr<Context> ctx_ = Context::WithCancel(nullptr).context;
  UdpRelayFns relay_;
};

TEST_F(UdpRelayTest, DestinationsNoGatewayShouldSeeAreIgnoredWithoutAskingTheBridge) {
  Start();
  const struct {
    const char* dst;
    bool v6;
  } cases[] = {{"12.0.0.255", false},  {"13.0.0.255", false},
               {"224.0.0.251", false}, {"255.255.255.255", false},
               {"127.0.0.1", false},   {"169.254.1.1", false},
               {"0.0.0.0", false},     {"ff02::fb", true},
               {"fe80::1", true},      {"::1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst);
    capture_.sink().Clear();
    auto packet =
        c.v6 ? PacketBuilder::V6("2001:db8::1", c.dst) : PacketBuilder::V4("13.0.0.1", c.dst);
    Send(packet.Udp(5353, 5353).Payload(Text("q")));
    EXPECT_TRUE(Logged("ignore"));
  }
  EXPECT_EQ(bridge_->CountOf("GetProxyInfo"), 0u);
  EXPECT_EQ(bridge_->CountOf("GetBaseInfo"), 0u);
}

// Whatever the bridge's answer can't be used for drops the packet before any socket is made.
TEST_F(UdpRelayTest, UnusableCredentialsDropThePacket) {
  UdpGateway gateway;
  Start();
  const struct {
    const char* session;
    const char* token;
    const char* logged;
  } cases[] = {
      {"00112233445566778899aabbccddee", kToken, "app session id length is not 16"},
      {"", kToken, "app session id length is not 16"},
      {"00112233445566778899aabbccddeeffz", kToken, "got error when decode app session id:"},
      {"0011223344556677889zaabbccddeeff", kToken, "got error when decode app session id:"},
      {kSession, "twenty-bytes-token!!", "crypto/aes: invalid key size 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    capture_.sink().Clear();
    Answer(gateway, c.token, c.session);
    Send(AppPacket());
    EXPECT_TRUE(Logged(c.logged));
    EXPECT_FALSE(gateway.Receive(50ms));
  }
  EXPECT_FALSE(Logged("twenty-bytes-token"));
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionNew"), 0u);
}

struct RoundTrip {
  const char* name;
  bool v6;
  std::size_t payload;
};

class UdpRoundTripTest : public UdpRelayTest, public ::testing::WithParamInterface<RoundTrip> {};

// The gateway checks what the engine sent byte for byte and answers; the answer reaches the
// adapter as a complete packet from the real destination to the application.
TEST_P(UdpRoundTripTest, ReplyIsWrittenWholeWithCorrectChecksums) {
  const RoundTrip& c = GetParam();
  UdpGateway gateway;
  Answer(gateway);
  Start();
  const std::string app = c.v6 ? "2001:db8::1" : "13.0.0.1";
  const std::string dst = c.v6 ? "2001:db8:100::5" : "10.1.2.3";
  auto packet = c.v6 ? PacketBuilder::V6(app, dst) : PacketBuilder::V4(app, dst);
  Send(packet.Udp(5000, 53).Payload(Text("question")));

  const auto datagram = gateway.Receive(2s);
  ASSERT_TRUE(datagram);
  const auto opened = UdpGateway::Open(*datagram, kToken);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(HexEncode(opened->session), kSessionLower);
  const std::uint8_t family = c.v6 ? protocol::kFamilyUDPv6 : protocol::kFamilyUDPv4;
  EXPECT_EQ(opened->header.family, family);
  EXPECT_EQ(opened->header.source->ToString(), FormatIpPort(*ParseIp(app), 5000));
  EXPECT_EQ(opened->header.destination->ToString(), FormatIpPort(*ParseIp(dst), 53));
  ASSERT_EQ(opened->header.tlvs.size(), 1u);
  EXPECT_EQ(opened->header.tlvs[0].type, 0xA6);
  EXPECT_EQ(opened->header.tlvs[0].value, Text("01"));
  EXPECT_EQ(opened->payload, Text("question"));

  Bytes answer(c.payload);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<std::uint8_t>(i * 7);
  gateway.Reply(UdpGateway::Data(Session(kSession), kToken, family, *opened->header.destination,
                                 *opened->header.source, answer));
  ASSERT_TRUE(tun_.WaitForWrites(1, 3s));
  const Bytes written = tun_.Writes()[0];
  const std::size_t ipHeader = c.v6 ? 40 : 20;
  ASSERT_EQ(written.size(), ipHeader + 8 + answer.size());
  EXPECT_TRUE(ChecksumsHold(written));
  if (c.v6) {
    EXPECT_EQ(written[0], 0x60);
    EXPECT_EQ(written[6], 17);  // next header
    EXPECT_EQ(written[7], 64);  // hop limit
    EXPECT_EQ((written[4] << 8) | written[5], 8 + static_cast<int>(answer.size()));
    const auto from = ParseIp(dst)->bytes16();
    const auto to = ParseIp(app)->bytes16();
    EXPECT_EQ(Bytes(written.begin() + 8, written.begin() + 24), Bytes(from.begin(), from.end()));
    EXPECT_EQ(Bytes(written.begin() + 24, written.begin() + 40), Bytes(to.begin(), to.end()));
  } else {
    EXPECT_EQ(written[0], 0x45);
    EXPECT_EQ(written[8], 64);  // TTL
    EXPECT_EQ(written[9], 17);
    EXPECT_EQ((written[2] << 8) | written[3], static_cast<int>(written.size()));
    EXPECT_EQ(Bytes(written.begin() + 12, written.begin() + 16), (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(Bytes(written.begin() + 16, written.begin() + 20), (Bytes{13, 0, 0, 1}));
  }
  const std::size_t udp = ipHeader;
  EXPECT_EQ((written[udp] << 8) | written[udp + 1], 53);
  EXPECT_EQ((written[udp + 2] << 8) | written[udp + 3], 5000);
  EXPECT_EQ((written[udp + 4] << 8) | written[udp + 5], 8 + static_cast<int>(answer.size()));
  EXPECT_EQ(Bytes(written.begin() + static_cast<std::ptrdiff_t>(udp + 8), written.end()), answer);

  const auto events = bridge_->ConnectionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::New);
  EXPECT_EQ(events[0].flags, 3);
  EXPECT_EQ(events[0].apptoken, kToken);
  EXPECT_EQ(events[0].ipport, FormatIpPort(*ParseIp(dst), 53));
  EXPECT_EQ(events[0].gwipport, "127.0.0.1:" + std::to_string(gateway.port()));
  const std::string flowLogger = FormatIpPort(*ParseIp(app), 5000) + "->" + events[0].ipport;
  EXPECT_TRUE(Logged(flowLogger));
  EXPECT_TRUE(Logged("->" + events[0].gwipport + "->" + events[0].ipport));
  EXPECT_FALSE(Logged(kToken));
  EXPECT_FALSE(Logged("user-secret-token"));
}

INSTANTIATE_TEST_SUITE_P(UdpFamilies, UdpRoundTripTest,
                         ::testing::Values(RoundTrip{"v4", false, 5},
                                           RoundTrip{"v4big", false, 4500},
                                           RoundTrip{"v6big", true, 4500}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A flood of packets that can't be sent and of replies that can't be used: the first of each
// run is written as it always was, the repeats are counted and summed up once a second.
TEST_F(UdpRelayTest, RepeatedDropLinesAreCountedNotWritten) {
  UdpGateway gateway;
  std::atomic<std::int64_t> ticks{0};  // milliseconds on a clock of the test's
  auto options = Fast();
  options.repeatedLinePeriod = 1000ms;
  options.logClock = [&] {
    return std::chrono::steady_clock::time_point() + std::chrono::milliseconds(ticks.load());
  };
  Start(options);
  Answer(gateway, kToken, "");  // no session yet: every packet is dropped
  for (int n = 0; n < 50; ++n) {
    Send(AppPacket());
    ticks += 30;  // 50 packets in 1.5 s
  }
  EXPECT_EQ(capture_.Count("app session id length is not 16"), 2u) << capture_.sink().Text();
  EXPECT_EQ(capture_.Count("]): app session id length is not 16\n"), 1u);
  EXPECT_EQ(capture_.Count("]): app session id:\n"), 1u);
  EXPECT_EQ(capture_.Count("]): 33 repeats in 1.0s not written: app session id length is not 16"),
            1u)
      << capture_.sink().Text();

  // Replies with a bad digest, on the socket of a flow that works.
  capture_.sink().Clear();
  Answer(gateway);
  Send(AppPacket());
  const auto datagram = gateway.Receive(2s);
  ASSERT_TRUE(datagram);
  const auto opened = UdpGateway::Open(*datagram, kToken);
  ASSERT_TRUE(opened);
  Bytes badHash = UdpGateway::Data(Session(kSession), kToken, protocol::kFamilyUDPv4,
                                   *opened->header.destination, *opened->header.source, Text("x"));
  badHash.back() ^= 0x01;
  for (int n = 0; n < 20; ++n) gateway.Reply(badHash);
  // The relay's Stop sums up what is still held back.
  ASSERT_TRUE(WaitLogged("hash not match "));
  std::this_thread::sleep_for(100ms);
  relay_.Stop();
  EXPECT_EQ(capture_.Count("]): hash not match "), 1u) << capture_.sink().Text();
  EXPECT_EQ(capture_.Count("]): 19 repeats in 0.0s not written: hash not match"), 1u)
      << capture_.sink().Text();
  EXPECT_TRUE(tun_.Writes().empty());
}

// The bridge's answer serves a flow's packets for its lifetime; then, or once the gateway was
// reported (a reset from the gateway here), the next packet asks again. Other flows ask for
// themselves.
TEST_F(UdpRelayTest, AnAnswerServesItsFlowUntilItIsOldOrItsGatewayWasReported) {
  UdpGateway gateway;
  Answer(gateway);
  auto options = Fast();
  options.answerLifetime = 300ms;
  options.inactiveLimit = 2h;  // no liveness checks: a silent gateway would be reported too
  Start(options);
  const auto asked = [this] { return bridge_->CountOf("GetProxyInfo"); };
  for (int n = 0; n < 5; ++n) Send(AppPacket(Text("n" + std::to_string(n))));
  EXPECT_EQ(asked(), 1u);
  Send(PacketBuilder::V4("13.0.0.1", "10.1.2.4").Udp(5000, 53).Payload(Text("b")));
  Send(PacketBuilder::V4("13.0.0.1", "10.1.2.3").Udp(5001, 53).Payload(Text("c")));
  EXPECT_EQ(asked(), 3u) << "another destination, another source port: each its own answer";
  for (int n = 0; n < 7; ++n) ASSERT_TRUE(gateway.Receive(2s)) << n;

  // A changed answer (another token) is taken up after the lifetime; the replies then check
  // against the new token.
  const std::string newToken = "fedcba9876543210";
  Answer(gateway, newToken);
  Send(AppPacket(Text("still old")));
  auto datagram = gateway.Receive(2s);
  ASSERT_TRUE(datagram);
  EXPECT_TRUE(UdpGateway::Open(*datagram, kToken));
  std::this_thread::sleep_for(350ms);
  Send(AppPacket(Text("new")));
  datagram = gateway.Receive(2s);
  ASSERT_TRUE(datagram);
  const auto opened = UdpGateway::Open(*datagram, newToken);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->payload, Text("new"));
  EXPECT_EQ(asked(), 4u);

  // The gateway says the connection state is invalid: the relay reports it, and the flow's
  // next packet asks the bridge again, within the lifetime.
  gateway.Reply(UdpGateway::Status(Session(kSession), 0));
  ASSERT_TRUE(WaitLogged("invalid connection state"));
  std::this_thread::sleep_for(50ms);
  Send(AppPacket());
  EXPECT_EQ(asked(), 5u);
}

// The datagram is byte for byte what the gateway's wire format asks for, for payloads around
// the cipher's block size and for every key size; the buffer it is built in is reused.
TEST(DatagramSealer, SealsTheBytesOfTheWireFormat) {
  udp::DatagramSealer sealer;
  const Bytes header = Text("PROXY-ish header bytes, 31 long");
  for (const std::string token :
       {"0123456789abcdef", "0123456789abcdef01234567", "0123456789abcdef0123456789abcdef"}) {
    for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 33u, 1400u, 4500u}) {
      SCOPED_TRACE(std::to_string(token.size()) + "-byte key, payload " + std::to_string(size));
      Bytes payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
      const auto expected =
          protocol::AppUDPDatagram(Session(kSession), AsBytes(token), header, payload);
      ASSERT_TRUE(expected);
      const auto sealed = sealer.Seal(Session(kSession), AsBytes(token), header, payload);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(Bytes(sealed->begin(), sealed->end()), *expected);
    }
  }
  const auto bad =
      sealer.Seal(Session(kSession), AsBytes(std::string_view("twenty-bytes-token!!")), header, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "crypto/aes: invalid key size 20");
  // A failure leaves the sealer usable.
  EXPECT_TRUE(sealer.Seal(Session(kSession), AsBytes(std::string_view(kToken)), header, {}));
}

// One opener and one reply, kept across replies under keys of every size, faults between them
// and paddings that the lenient reading cuts short or empties, read exactly as the one-off
// reading does.
TEST(ReplyOpener, ReadsEveryReplyAsTheOneOffReadingDoes) {
  const auto ep = [](std::string_view ip, std::uint16_t port) {
    return protocol::Endpoint{ParseIp(ip).value(), port};
  };
  const auto session = Session(kSession);
  const auto data = [&](const std::string& token, std::uint8_t family, std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
    if (family == protocol::kFamilyUDPv6) {
      return UdpGateway::Data(session, token, family, ep("2001:db8::53", 53),
                              ep("2001:db8::3", 5353), payload);
    }
    return UdpGateway::Data(session, token, family, ep("203.0.113.53", 53),
                            ep("192.0.2.20", 40000), payload);
  };
  // Cipher blocks as given (no padding added), signed as a gateway signs them.
  const auto raw = [&](const std::string& token, const Bytes& plain) {
    Bytes out(session.begin(), session.end());
    const auto key = AsBytes(token);
    const auto cipher = AesCbcEncryptBlocks(plain, key, key.first(16));
    out.insert(out.end(), cipher->begin(), cipher->end());
    Bytes signedPart = out;
    signedPart.insert(signedPart.end(), token.begin(), token.end());
    const auto digest = *Sha256(signedPart);
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
  };
  const std::string k16 = "0123456789abcdef", k24 = "0123456789abcdef01234567", k32 = kToken;
  // Plaintexts whose last byte claims a padding that cuts into the payload, or one longer than
  // the plaintext itself.
  const Bytes header = *protocol::FormatHeader(protocol::kFamilyUDPv4, ep("203.0.113.53", 53),
                                         ep("192.0.2.20", 40000), {});
  Bytes cutShort = header;
  cutShort.resize((cutShort.size() / 16 + 2) * 16, 0x41);
  cutShort.back() = 5;  // five bytes of "padding" come off
  Bytes emptied = header;
  emptied.resize((emptied.size() / 16 + 1) * 16, 0x41);
  emptied.back() = 0xFF;  // longer than the plaintext: nothing is left
  Bytes tampered = data(k32, protocol::kFamilyUDPv4, 100);
  tampered[20] ^= 0x01;

  struct Step {
    const char* name;
    Bytes datagram;
    std::string token;
  };
  const Step steps[] = {
      {"16-byte key", data(k16, protocol::kFamilyUDPv4, 0), k16},
      {"32-byte key, IPv6", data(k32, protocol::kFamilyUDPv6, 512), k32},
      {"24-byte key", data(k24, protocol::kFamilyUDPv4, 17), k24},
      {"status", UdpGateway::Status(session, 503), k24},
      {"digest altered", tampered, k32},
      {"32-byte key after a fault", data(k32, protocol::kFamilyUDPv4, 1400), k32},
      {"key of 20 bytes", data(k32, protocol::kFamilyUDPv4, 5), "twenty-bytes-token!!"},
      {"padding cuts into the payload", raw(k16, cutShort), k16},
      {"padding longer than the plaintext", raw(k16, emptied), k16},
      {"not whole blocks", [&] {
         Bytes odd(session.begin(), session.end());
         odd.insert(odd.end(), {1, 2, 3, 4, 5});
         Bytes signedPart = odd;
         signedPart.insert(signedPart.end(), k16.begin(), k16.end());
         const auto digest = *Sha256(signedPart);
         odd.insert(odd.end(), digest.begin(), digest.end());
         return odd;
       }(), k16},
      {"16-byte key again", data(k16, protocol::kFamilyUDPv6, 33), k16},
  };
  udp::ReplyOpener opener;
  protocol::GatewayReply kept;
  kept.plaintext.reserve(2048);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto expected = protocol::ParseGatewayReply(step.datagram, AsBytes(step.token));
    const auto got =
        protocol::ParseGatewayReplyInto(step.datagram, AsBytes(step.token), opener, kept);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
      EXPECT_EQ(got.error().fault, expected.error().fault);
      EXPECT_EQ(got.error().message(), expected.error().message());
      EXPECT_EQ(got.error().computed, expected.error().computed);
      continue;
    }
    EXPECT_EQ(kept.session, expected->session);
    EXPECT_EQ(kept.status, expected->status);
    EXPECT_EQ(kept.family, expected->family);
    EXPECT_EQ(kept.source, expected->source);
    EXPECT_EQ(kept.destination, expected->destination);
    EXPECT_EQ(Bytes(kept.Payload().begin(), kept.Payload().end()),
              Bytes(expected->Payload().begin(), expected->Payload().end()));
  }
}

// A relay with one flow through the gateway, ready for the gateway's replies.
class UdpReplyTest : public UdpRelayTest {
 protected:
  void SetUp() override {
    Answer(gateway_);
    Start();
    Send(AppPacket());
    const auto datagram = gateway_.Receive(2s);
    ASSERT_TRUE(datagram);
    auto opened = UdpGateway::Open(*datagram, kToken);
    ASSERT_TRUE(opened);
    sent_ = std::move(*opened);
  }

  Bytes GoodReply(const Bytes& payload = Text("answer")) const {
    return UdpGateway::Data(Session(kSession), kToken, protocol::kFamilyUDPv4,
                            *sent_.header.destination, *sent_.header.source, payload);
  }

  UdpGateway gateway_;
  UdpGateway::Opened sent_;
};

// Replies that can't be delivered are dropped with their line; the listener goes on, and nothing
// of theirs reaches the adapter.
TEST_F(UdpReplyTest, BadRepliesAreDroppedAndTheListenerGoesOn) {
  Bytes badHash = GoodReply();
  badHash.back() ^= 0x01;
  const auto session = Session(kSession);
  Bytes thirty(session.begin(), session.end());
  thirty.resize(30, 0xAB);
  const auto wrongToken = UdpGateway::Data(Session(kSession), "fedcba9876543210fedcba9876543210",
                                           protocol::kFamilyUDPv4, *sent_.header.destination,
                                           *sent_.header.source, Text("x"));
  const auto tcpFamily =
      UdpGateway::Data(Session(kSession), kToken, protocol::kFamilyTCPv4, *sent_.header.destination,
                       *sent_.header.source, Text("x"));
  // A header of the LOCAL command, which carries no endpoints.
  const auto localCommand = *protocol::AppUDPDatagram(
      Session(kSession), AsBytes(std::string_view(kToken)),
      *HexDecode("0d0a0d0a000d0a515549540a20000000"), AsBytes(std::string_view("x")));
  Bytes notWholeBlocks(session.begin(), session.end());
  notWholeBlocks.insert(notWholeBlocks.end(), {1, 2, 3, 4, 5});
  {
    Bytes signedPart = notWholeBlocks;
    const std::string token = kToken;
    signedPart.insert(signedPart.end(), token.begin(), token.end());
    const auto digest = *Sha256(signedPart);
    notWholeBlocks.insert(notWholeBlocks.end(), digest.begin(), digest.end());
  }
  const struct {
    const char* name;
    Bytes datagram;
    std::string logged;
  } cases[] = {
      {"short", Bytes(10, 0x11), "read 10 byte from udp connection 127.0.0.1:"},
      {"unknown session", UdpGateway::Status(Session("ffeeddccbbaa99887766554433221100"), 0),
       "invalid appSessionId ffeeddccbbaa99887766554433221100"},
      {"thirty bytes", thirty, ""},
      {"bad hash", badHash, "hash not match "},
      {"other token", wrongToken, "hash not match "},
      {"tcp family", tcpFamily, "unsupported transport protocol"},
      {"no endpoints", localCommand, "get ip fail from proxy protocol"},
      {"no header",
       *protocol::AppUDPDatagram(Session(kSession), AsBytes(std::string_view(kToken)),
                                 Text("not a header"), {}),
       "read protocol fail:"},
      {"cipher text not whole blocks", notWholeBlocks, "decrypt fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().Clear();
    gateway_.Reply(c.datagram);
    if (!c.logged.empty()) {
      EXPECT_TRUE(WaitLogged(c.logged));
    }
  }
  // The bad hash line carries both digests in full.
  gateway_.Reply(badHash);
  ASSERT_TRUE(WaitLogged("hash not match "));
  const std::string text = capture_.sink().Text();
  const auto at = text.find("hash not match ") + 15;
  EXPECT_EQ(text.substr(at + 64, 4), " != ");
  EXPECT_EQ(text.substr(at + 68, 64), HexEncode(ByteView(badHash).last(32)));

  gateway_.Reply(GoodReply(Text("after")));
  ASSERT_TRUE(tun_.WaitForWrites(1, 3s));
  std::this_thread::sleep_for(50ms);
  const auto writes = tun_.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Bytes(writes[0].end() - 5, writes[0].end()), Text("after"));
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionReset"), 0u);
}

TEST_F(UdpReplyTest, StatusZeroAsksForAResetAndOtherCodesOnlyLog) {
  gateway_.Reply(UdpGateway::Status(Session(kSession), 1));
  ASSERT_TRUE(WaitLogged("got error code of udp: 1"));
  gateway_.Reply(UdpGateway::Status(Session(kSession), 0));
  ASSERT_TRUE(bridge_->WaitForCalls("NotifyConnectionReset", 1, 3s));
  EXPECT_TRUE(Logged("got error code of udp: 0"));
  EXPECT_TRUE(Logged(std::string("invalid connection state ") + kSessionLower));
  const auto events = bridge_->ConnectionEvents();
  const auto reset = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.kind == Kind::Reset; });
  ASSERT_NE(reset, events.end());
  EXPECT_EQ(reset->flags, 3);
  EXPECT_EQ(reset->apptoken, kToken);
  EXPECT_EQ(reset->ipport, "10.1.2.3:53");
  EXPECT_EQ(reset->gwipport, "127.0.0.1:" + std::to_string(gateway_.port()));
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionReset"), 1u);
  EXPECT_TRUE(tun_.Writes().empty());
}

// A burst of replies, taken from the socket many at a time, is still handled reply by reply: the
// good ones reach the adapter in the order sent, each with its own checksums, and those between
// them log or notify as they would alone.
TEST_F(UdpReplyTest, ABurstIsHandledReplyByReplyInOrder) {
  Bytes badHash = GoodReply();
  badHash.back() ^= 0x01;
  constexpr int kReplies = 80;
  std::vector<Bytes> expected;
  for (int i = 0; i < kReplies; ++i) {
    if (i == 20) {
      gateway_.Reply(UdpGateway::Status(Session(kSession), 0));
    } else if (i == 45) {
      gateway_.Reply(badHash);
    } else if (i == 60) {
      gateway_.Reply(UdpGateway::Status(Session(kSession), 1));
    } else {
      // Sizes that vary, so that no two neighbours look alike.
      Bytes payload = Text("reply " + std::to_string(i) + " ");
      payload.resize(payload.size() + static_cast<std::size_t>(i % 7) * 100, 'x');
      gateway_.Reply(GoodReply(payload));
      expected.push_back(payload);
    }
  }
  ASSERT_TRUE(tun_.WaitForWrites(expected.size(), 5s));
  ASSERT_TRUE(bridge_->WaitForCalls("NotifyConnectionReset", 1, 3s));
  std::this_thread::sleep_for(50ms);
  const auto writes = tun_.Writes();
  ASSERT_EQ(writes.size(), expected.size());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    ASSERT_GE(writes[i].size(), 28 + expected[i].size());
    EXPECT_EQ(Bytes(writes[i].begin() + 28, writes[i].end()), expected[i]) << i;
    EXPECT_TRUE(ChecksumsHold(writes[i])) << i;
  }
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionReset"), 1u);
  EXPECT_TRUE(Logged(std::string("invalid connection state ") + kSessionLower));
  EXPECT_TRUE(Logged("hash not match "));
  EXPECT_TRUE(Logged("got error code of udp: 1"));
}

// Two applications behind one gateway: one socket, one "new connection" notification, and the
// replies told apart by their session alone, each checked with its own token.
TEST_F(UdpRelayTest, FlowsBehindOneGatewayShareOneSocket) {
  UdpGateway gateway;
  const std::string otherToken = "fedcba9876543210";  // AES-128
  const std::string otherSession = "ffeeddccbbaa99887766554433221100";
  bridge_->SetProxyInfoHook([&](std::int32_t, const std::string& ipPort) {
    if (ipPort == "10.1.2.3:53") {
      return std::pair{bridge::ProxyInfo{"127.0.0.1", gateway.port(), kToken, kSession}, true};
    }
    return std::pair{bridge::ProxyInfo{"127.0.0.1", gateway.port(), otherToken, otherSession},
                     true};
  });
  Start();
  Send(AppPacket());
  const auto first = gateway.Receive(2s);
  ASSERT_TRUE(first);
  const auto firstPeer = gateway.peer();
  Send(std::move(PacketBuilder::V4("13.0.0.1", "10.1.9.9").Udp(6000, 7).Payload(Text("two"))));
  const auto second = gateway.Receive(2s);
  ASSERT_TRUE(second);
  EXPECT_EQ(gateway.peer(), firstPeer);
  const auto opened = UdpGateway::Open(*second, otherToken);
  ASSERT_TRUE(opened);

  gateway.Reply(UdpGateway::Data(Session(otherSession), otherToken, protocol::kFamilyUDPv4,
                                 *opened->header.destination, *opened->header.source,
                                 Text("for-two")));
  gateway.Reply(UdpGateway::Data(Session(kSession), kToken, protocol::kFamilyUDPv4,
                                 {*ParseIp("10.1.2.3"), 53}, {*ParseIp("13.0.0.1"), 5000},
                                 Text("for-one")));
  ASSERT_TRUE(tun_.WaitForWrites(2, 3s));
  const auto writes = tun_.Writes();
  EXPECT_EQ(Bytes(writes[0].end() - 7, writes[0].end()), Text("for-two"));
  EXPECT_EQ(writes[0][21], 7);  // source port of the second flow's destination
  EXPECT_EQ(Bytes(writes[1].end() - 7, writes[1].end()), Text("for-one"));
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionNew"), 1u);
}

TEST_F(UdpRelayTest, NewConnectionIsNotifiedAgainOnlyAfterTheInterval) {
  UdpGateway gateway;
  Answer(gateway);
  auto options = Fast();
  options.renotifyInterval = 300ms;
  Start(options);
  Send(AppPacket());
  Send(AppPacket());
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionNew"), 1u);
  std::this_thread::sleep_for(400ms);
  Send(AppPacket());
  Send(AppPacket());
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionNew"), 2u);
}

// The last answer starts an hour in the past, so the first datagram raises a check at once; a
// gateway that stays silent is then reported, with an empty token.
TEST_F(UdpRelayTest, SilentGatewayIsReportedAfterTheFirstCheck) {
  UdpGateway gateway;
  Answer(gateway);
  Start();
  Send(AppPacket());
  ASSERT_TRUE(bridge_->WaitForCalls("NotifyConnectionError", 1, 3s));
  EXPECT_TRUE(Logged("checking"));
  EXPECT_TRUE(Logged("server not responding, may die"));
  const auto events = bridge_->ConnectionEvents();
  const auto error = std::find_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.kind == Kind::Error; });
  ASSERT_NE(error, events.end());
  EXPECT_EQ(error->flags, 3);
  EXPECT_EQ(error->apptoken, "");
  EXPECT_EQ(error->ipport, "10.1.2.3:53");
  EXPECT_EQ(error->gwipport, "127.0.0.1:" + std::to_string(gateway.port()));
}

// The bridge's calls run on a pool of the test's own, with one worker, so a test can hold them.
// A silent gateway makes the relay's monitor report it aliveWait (400 ms) after the first datagram.
class UdpRelayStopTest : public UdpRelayTest {
 protected:
  ~UdpRelayStopTest() override {
    release_.Fire();
    relay_.Stop();
    pool_.join();
  }

  void StartOnPool() {
    auto options = Fast();
    options.policy_executor = pool_.get_executor();
    Answer(gateway_);
    Start(options);
  }

  // Holds the pool's worker until release_ fires (or a few seconds have passed).
  void HoldThePool() {
    asio::post(pool_, [this] {
      held_.Fire();
      release_.WaitFor(5s);
    });
    ASSERT_TRUE(held_.WaitFor(3s));
  }

  UdpGateway gateway_;
  asio::thread_pool pool_{1};
  OneShotSignal held_;
  OneShotSignal release_;
};

// Whatever the relay started is over once Stop has returned: a report still queued for a worker
// never reaches the bridge, also when the worker comes free only after Stop.
TEST_F(UdpRelayStopTest, QueuedNotificationIsDroppedByStop) {
  StartOnPool();
  Send(AppPacket());
  ASSERT_TRUE(gateway_.Receive(2s));
  HoldThePool();
  ASSERT_TRUE(WaitLogged("server not responding, may die"));
  std::this_thread::sleep_for(50ms);  // the report is handed to the held pool meanwhile
  relay_.Stop();
  release_.Fire();
  pool_.join();
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionError"), 0u);
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionNew"), 1u);
}

// A report inside the bridge when Stop is called has returned when Stop returns.
TEST_F(UdpRelayStopTest, StopWaitsForTheNotificationInsideTheBridge) {
  std::atomic<bool> returned{false};
  bridge_->SetConnectionEventHook([&](const TestBridge::ConnectionEvent& event) {
    if (event.kind != Kind::Error) return;
    std::this_thread::sleep_for(300ms);
    returned = true;
  });
  StartOnPool();
  Send(AppPacket());
  ASSERT_TRUE(bridge_->WaitForCalls("NotifyConnectionError", 1, 3s));
  relay_.Stop();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(Logged("udp relay stopped while a bridge notification still runs"));
}

TEST_F(UdpReplyTest, AnsweringGatewayPassesTheCheckAndRaisesNoNewOne) {
  gateway_.Reply(GoodReply());
  ASSERT_TRUE(tun_.WaitForWrites(1, 3s));
  ASSERT_TRUE(WaitLogged("server tell us it's alive"));
  EXPECT_TRUE(Logged("checking"));
  capture_.sink().Clear();
  // Within the inactivity limit of the last answer: no new check.
  Send(AppPacket());
  ASSERT_TRUE(gateway_.Receive(2s));
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(Logged("checking"));
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionError"), 0u);
}

// Stop ends the sockets: a later reply reaches nothing; the next packet starts afresh.
TEST_F(UdpReplyTest, StopClosesTheSocketsAndTheNextPacketStartsAfresh) {
  relay_.Stop();
  gateway_.Reply(GoodReply());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(tun_.Writes().empty());

  Send(AppPacket());
  const auto again = gateway_.Receive(2s);
  ASSERT_TRUE(again);
  EXPECT_EQ(bridge_->CountOf("NotifyConnectionNew"), 2u);
  gateway_.Reply(GoodReply());
  EXPECT_TRUE(tun_.WaitForWrites(1, 3s));
}

TEST_F(UdpReplyTest, FailedAdapterWritesAreLogged) {
  tun_.PushWriteResult(std::size_t{3});
  tun_.PushWriteResult(std::unexpected(Error("adapter gone")));
  gateway_.Reply(GoodReply());
  EXPECT_TRUE(WaitLogged("write udp packet fail: 3 != 34"));
  gateway_.Reply(GoodReply());
  EXPECT_TRUE(WaitLogged("adapter gone"));
}

// A gateway's address text is looked up once, not for every packet; a failed lookup is not kept,
// and each text of its own is looked up on its own.
TEST_F(UdpRelayTest, GatewayIsResolvedOncePerText) {
  UdpGateway gateway;
  std::mutex mutex;
  std::vector<std::string> lookups;
  bool failNext = true;
  auto options = Fast();
  // No liveness checks: this gateway never answers, and a check would hold every send.
  options.inactiveLimit = 2h;
  options.resolve = [&](const std::string& proxyserver,
                        bool udp6) -> Result<asio::ip::udp::endpoint> {
    const std::lock_guard lock(mutex);
    lookups.push_back(proxyserver + (udp6 ? " udp6" : " udp"));
    if (std::exchange(failNext, false)) return Fail("resolve " + proxyserver + ": try again");
    return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<asio::ip::port_type>(gateway.port()));
  };
  bridge_->SetProxyInfo({"gateway.test", gateway.port(), kToken, kSession}, true);
  Start(options);
  const std::string text = "gateway.test:" + std::to_string(gateway.port());
  Send(AppPacket());
  EXPECT_TRUE(Logged("resolve " + text + ": try again"));
  EXPECT_FALSE(gateway.Receive(50ms)) << "a packet whose gateway can't be found is dropped";
  for (int i = 0; i < 20; ++i) Send(AppPacket());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(gateway.Receive(2s)) << i;
  bridge_->SetProxyInfo({"127.0.0.1", gateway.port(), kToken, kSession}, true);
  for (int i = 0; i < 5; ++i) Send(AppPacket());
  const std::lock_guard lock(mutex);
  EXPECT_EQ(lookups,
            (std::vector<std::string>{text + " udp", text + " udp",
                                      "127.0.0.1:" + std::to_string(gateway.port()) + " udp"}));
}

}  // namespace
}  // namespace maro::proxy

namespace maro::proxy {
namespace {

// A batch is what its packets one by one would be: each packet asks the bridge, each flow's
// datagrams reach its gateway in capture order and byte for byte as the one-by-one path seals
// them (the cipher is deterministic), packets no gateway should see are dropped within the batch,
// and a batch longer than the relay's own batches goes out whole.
TEST_F(UdpRelayTest, ABatchIsRelayedAsItsPacketsOneByOne) {
  UdpGateway first;
  UdpGateway second;
  const std::string otherToken = "fedcba9876543210";  // AES-128
  const std::string otherSession = "ffeeddccbbaa99887766554433221100";
  bridge_->SetProxyInfoHook([&](std::int32_t, const std::string& ipPort) {
    if (ipPort.starts_with("10.1.2.3:")) {
      return std::pair{bridge::ProxyInfo{"127.0.0.1", first.port(), kToken, kSession}, true};
    }
    return std::pair{bridge::ProxyInfo{"127.0.0.1", second.port(), otherToken, otherSession}, true};
  });
  auto options = Fast();
  options.inactiveLimit = 2h;  // these gateways never answer; no liveness checks in between
  Start(options);

  // Three flows, two behind the first gateway, interleaved; a large datagram among them; and
  // multicast packets that are dropped without a question.
  constexpr int kPackets = 90;
  const auto packets = [] {
    std::vector<std::unique_ptr<netstack::OwnedPacket>> batch;
    for (int i = 0; i < kPackets; ++i) {
      const int flow = i % 3;
      Bytes payload = Text("datagram " + std::to_string(i));
      if (i == 40) payload.resize(4500, 'x');
      batch.push_back(Own(PacketBuilder::V4("13.0.0.1", flow == 2 ? "10.1.9.9" : "10.1.2.3")
                              .Udp(static_cast<std::uint16_t>(5000 + flow), 53)
                              .Payload(payload)
                              .Build()));
      if (i % 30 == 7) {
        batch.push_back(Own(PacketBuilder::V4("13.0.0.1", "224.0.0.251").Udp(5353, 5353).Build()));
      }
    }
    return batch;
  };
  const auto receiveAll = [](UdpGateway& gateway, std::size_t count) {
    std::vector<Bytes> got;
    while (got.size() < count) {
      auto datagram = gateway.Receive(2s);
      if (!datagram) break;
      got.push_back(std::move(*datagram));
    }
    return got;
  };

  for (auto& pkt : packets()) relay_.ProxyUDP(ctx_, std::move(pkt), "127.0.0.1:9", tun_);
  const auto oneByOneFirst = receiveAll(first, 60);
  const auto oneByOneSecond = receiveAll(second, 30);
  ASSERT_EQ(oneByOneFirst.size(), 60u);
  ASSERT_EQ(oneByOneSecond.size(), 30u);
  bridge_->ClearCalls();

  const auto batch = packets();
  relay_.ProxyUDPBatch(ctx_, batch, "127.0.0.1:9", tun_);
  EXPECT_EQ(bridge_->CountOf("GetProxyInfo"), static_cast<std::size_t>(kPackets))
      << "every packet asks the bridge";
  EXPECT_EQ(receiveAll(first, 60), oneByOneFirst);
  EXPECT_EQ(receiveAll(second, 30), oneByOneSecond);
  EXPECT_FALSE(first.Receive(50ms));

  // And they are the flows' datagrams in capture order.
  for (std::size_t n = 0; n < oneByOneFirst.size(); ++n) {
    const auto opened = UdpGateway::Open(oneByOneFirst[n], kToken);
    ASSERT_TRUE(opened) << n;
    const int i = static_cast<int>(n / 2 * 3 + n % 2);
    EXPECT_EQ(opened->header.source->port, 5000 + i % 3) << n;
    const std::string prefix = "datagram " + std::to_string(i);
    EXPECT_EQ(Bytes(opened->payload.begin(),
                    opened->payload.begin() + static_cast<std::ptrdiff_t>(prefix.size())),
              Text(prefix));
  }
}

// The bridge failing one packet's question costs that packet only.
TEST_F(UdpRelayTest, ABridgeThatThrowsForOnePacketOfABatchCostsThatPacketOnly) {
  UdpGateway gateway;
  std::atomic<int> questions{0};
  bridge_->SetProxyInfoHook([&](std::int32_t, const std::string&) {
    if (++questions == 2) throw std::runtime_error("bridge failed");
    return std::pair{bridge::ProxyInfo{"127.0.0.1", gateway.port(), kToken, kSession}, true};
  });
  auto options = Fast();
  options.inactiveLimit = 2h;
  Start(options);
  std::vector<std::unique_ptr<netstack::OwnedPacket>> batch;
  for (const char* payload : {"p0", "p1", "p2", "p3"})
    batch.push_back(Own(AppPacket(Text(payload)).Build()));
  relay_.ProxyUDPBatch(ctx_, batch, "127.0.0.1:9", tun_);
  std::vector<Bytes> payloads;
  while (auto datagram = gateway.Receive(500ms)) {
    const auto opened = UdpGateway::Open(*datagram, kToken);
    ASSERT_TRUE(opened);
    payloads.push_back(opened->payload);
  }
  EXPECT_EQ(payloads, (std::vector<Bytes>{Text("p0"), Text("p2"), Text("p3")}));
  EXPECT_TRUE(Logged("udp relay: bridge failed; packet dropped"));
}

}  // namespace
}  // namespace maro::proxy
