#include "netstack/converter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/encoding.h"
#include "common/log.h"
#include "support/fake_tun.h"
#include "support/log_capture.h"
#include "support/packet_builder.h"

namespace maro::netstack {
namespace {

using namespace std::chrono_literals;
using testing::PacketBuilder;
using Bytes = std::vector<std::uint8_t>;

Bytes Payload(std::size_t n) {
  Bytes payload(n);
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
  return payload;
}

// A plain 16-bit-at-a-time Internet checksum, kept apart from the code under test.
std::uint32_t Sum16(const Bytes& bytes, std::size_t from, std::size_t to) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < to; i += 2) {
    sum += static_cast<std::uint32_t>(bytes[i] << 8) | (i + 1 < to ? bytes[i + 1] : 0u);
  }
  return sum;
}

bool ChecksumsVerify(const Bytes& packet) {
  auto fold = [](std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
  };
  std::size_t transport = 0;
  std::uint32_t pseudo = 0;
  if (packet[0] >> 4 == 4) {
    const std::size_t header = (packet[0] & 0x0F) * 4u;
    if (fold(Sum16(packet, 0, header)) != 0xFFFF) return false;
    transport = header;
    pseudo = Sum16(packet, 12, 20) + packet[9] + static_cast<std::uint32_t>(packet.size() - header);
  } else {
    transport = 40;  // the tests' IPv6 TCP packets carry no extension headers
    pseudo = Sum16(packet, 8, 40) + packet[6] + static_cast<std::uint32_t>(packet.size() - 40);
  }
  return fold(pseudo + Sum16(packet, transport, packet.size())) == 0xFFFF;
}

// Compares everything but the checksum fields (IPv4 header, TCP), which the converter updates.
void ExpectSameButChecksums(const Bytes& got, const Bytes& want) {
  ASSERT_EQ(got.size(), want.size());
  const bool v4 = want[0] >> 4 == 4;
  const std::size_t transport = v4 ? (want[0] & 0x0F) * 4u : 40u;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (v4 && (i == 10 || i == 11)) continue;
    if (i == transport + 16 || i == transport + 17) continue;
    EXPECT_EQ(got[i], want[i]) << "byte " << i;
  }
  EXPECT_TRUE(ChecksumsVerify(got));
}

class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Configure("stdout", "", "debug", false);
    capture_.Reattach();
  }

  void TearDown() override {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
  }

  void Start() {
    auto [context, cancel] = WithCancel(nullptr);
    ctx_ = context;
    cancel_ = cancel;
    thread_ = std::thread([this] {
      result_ = Convert(
          ctx_, tun_,
          [this](std::unique_ptr<OwnedPacket> packet) {
            std::lock_guard lock(mutex_);
            udp_.push_back(std::move(packet));
          },
          shared_);
    });
  }

  // A TCP segment with valid checksums, as a sender makes it (the converter updates checksums,
  // it never makes them); other packets, and those that can't be built, stay as they are.
  static Bytes Sealed(Bytes packet) {
    Bytes copy = packet;
    auto parsed = IPPacket::Parse(copy);
    if (parsed && parsed->HasTcp() && parsed->Build()) return copy;
    return packet;
  }

  // Hands the packets, with valid checksums, to the converter and waits until it is reading
  // again: every one of them has then been handled.
  void Feed(const std::vector<Bytes>& packets) {
    for (const Bytes& packet : packets) tun_.PushRead(Sealed(packet));
    ASSERT_TRUE(tun_.WaitUntilIdle(5s));
  }

  Status Stop() {
    cancel_();
    thread_.join();
    return result_;
  }

  // Waits for Convert to return on its own.
  Status Join() {
    thread_.join();
    return result_;
  }

  // "[LEVEL] message" for each line logged so far.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : capture_.Lines()) {
      const std::size_t level = line.find(" [");
      const std::size_t message = line.find("): ");
      std::string text = line.substr(message + 3);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(line.substr(level + 1, 8) + text);
    }
    return out;
  }

  bool Logged(const std::string& message) const {
    for (const std::string& m : Messages()) {
      if (m == message) return true;
    }
    return false;
  }

  std::size_t UdpCount() {
    std::lock_guard lock(mutex_);
    return udp_.size();
  }

  testing::LogCapture capture_;
  testing::FakeTun tun_;
  ConverterShared shared_;
  std::shared_ptr<Context> ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  Status result_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<OwnedPacket>> udp_;
};

// The redirection both ways, for IPv4 on the TAP adapter and IPv6: the outbound segment goes to
// the listener with the real port remembered, the listener's answer comes back from the real
// port. Everything but addresses, ports and checksums stays as it was.
TEST_F(ConverterTest, RedirectsAFlowToTheListenerAndBack) {
  struct Case {
    const char* name;
    PacketBuilder (*make)(std::string_view, std::string_view);
    const char* app;
    std::uint16_t app_port;
    const char* remote;
    const char* key;
  };
  const Case cases[] = {
      {"IPv4", PacketBuilder::V4, "12.0.0.1", 51000, "10.1.2.3", "10.1.2.3:51000"},
      {"IPv6", PacketBuilder::V6, "::c00:1", 50000, "2001:db8::5", "[2001:db8::5]:50000"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().Clear();
    const std::size_t before = tun_.Writes().size();
    const Bytes options = {0x02, 0x04, 0x05, 0xb4, 0x04, 0x02};
    const Bytes syn = c.make(c.app, c.remote)
                          .Tcp(c.app_port, 443)
                          .TcpOptions(options)
                          .Payload(Payload(7))
                          .Build();
    const Bytes answer = c.make(c.app, c.remote)
                             .Tcp(18080, c.app_port)
                             .TcpOptions(options)
                             .Payload(Payload(9))
                             .Build();
    Feed({syn, answer});

    EXPECT_EQ(shared_.PortMap.Load(c.key), 443);
    const auto writes = tun_.Writes();
    ASSERT_EQ(writes.size(), before + 2);
    ExpectSameButChecksums(writes[before], c.make(c.remote, c.app)
                                               .Tcp(c.app_port, 18080)
                                               .TcpOptions(options)
                                               .Payload(Payload(7))
                                               .Build());
    ExpectSameButChecksums(writes[before + 1], c.make(c.remote, c.app)
                                                   .Tcp(443, c.app_port)
                                                   .TcpOptions(options)
                                                   .Payload(Payload(9))
                                                   .Build());

    const std::vector<std::string> expected = {
        "[DEBUG] read " + std::to_string(syn.size()),
        "[DEBUG] " + std::to_string(syn.size()) + " written",
        "[DEBUG] read " + std::to_string(answer.size()),
        "[DEBUG] " + std::to_string(answer.size()) + " written",
    };
    EXPECT_EQ(Messages(), expected);
  }
  EXPECT_EQ(UdpCount(), 0u);
  EXPECT_TRUE(Stop().has_value());
}

// The listener's port is read for every segment: a move takes effect with the next one.
TEST_F(ConverterTest, FollowsTheListenerPort) {
  Start();
  shared_.TUN_TCP_PORT.store(18079);
  Feed({PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build(),
        PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(18079, 51000).Build(),
        // 18080 is no longer the listener's: an ordinary outbound port now.
        PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(18080, 22).Build()});
  const auto writes = tun_.Writes();
  ASSERT_EQ(writes.size(), 3u);
  ExpectSameButChecksums(writes[0],
                         PacketBuilder::V4("10.1.2.3", "12.0.0.1").Tcp(51000, 18079).Build());
  ExpectSameButChecksums(writes[1],
                         PacketBuilder::V4("10.1.2.3", "12.0.0.1").Tcp(443, 51000).Build());
  ExpectSameButChecksums(writes[2],
                         PacketBuilder::V4("10.1.2.3", "12.0.0.1").Tcp(18080, 18079).Build());
  EXPECT_EQ(shared_.PortMap.Load("10.1.2.3:18080"), 22);
}

// An application whose own port is the listener's looks like a return segment: looked up, not
// stored. Without an entry, the segment still goes back with swapped addresses and its ports.
TEST_F(ConverterTest, ReturnSegmentWithoutEntryKeepsItsPortsAndLogsTheKey) {
  Start();
  Feed({PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(18080, 443).Payload(Payload(3)).Build(),
        PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(18080, 50000).Build()});

  EXPECT_EQ(shared_.PortMap.Size(), 0u);
  const auto writes = tun_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  ExpectSameButChecksums(
      writes[0],
      PacketBuilder::V4("10.1.2.3", "12.0.0.1").Tcp(18080, 443).Payload(Payload(3)).Build());
  ExpectSameButChecksums(writes[1],
                         PacketBuilder::V6("2001:db8::5", "::c00:1").Tcp(18080, 50000).Build());
  EXPECT_TRUE(Logged("[ERROR] not found key map in 10.1.2.3:443"));
  EXPECT_TRUE(Logged("[ERROR] not found key map in [2001:db8::5]:50000"));
}

// Two flows to the same remote address from the same application port share one key.
TEST_F(ConverterTest, LaterFlowOnTheSameKeyWins) {
  Start();
  Feed({PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build(),
        PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 8443).Build(),
        PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(18080, 51000).Build()});
  EXPECT_EQ(shared_.PortMap.Size(), 1u);
  EXPECT_EQ(shared_.PortMap.Load("10.1.2.3:51000"), 8443);
  const auto writes = tun_.Writes();
  ASSERT_EQ(writes.size(), 3u);
  ExpectSameButChecksums(writes[2],
                         PacketBuilder::V4("10.1.2.3", "12.0.0.1").Tcp(8443, 51000).Build());
}

// A segment that arrived corrupted leaves corrupted by exactly as much, both ways and for both IP
// versions: its checksums are updated for the new addresses and ports, never made anew, so
// mending the damaged byte in what was written makes it valid again.
TEST_F(ConverterTest, ACorruptedSegmentStaysInvalid) {
  const Bytes out4 = Sealed(
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Payload(301)).Build());
  const Bytes back4 = Sealed(
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(18080, 51000).Payload(Payload(40)).Build());
  const Bytes out6 = Sealed(
      PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(50000, 443).Payload(Payload(301)).Build());
  const Bytes back6 = Sealed(
      PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(18080, 50000).Payload(Payload(40)).Build());
  const struct {
    const char* what;
    const Bytes& segment;
    std::size_t at;
  } damages[] = {
      {"IPv4 outbound payload", out4, out4.size() - 10},
      {"IPv4 outbound time to live", out4, 8},
      {"IPv4 outbound sequence number", out4, 20 + 5},
      {"IPv4 return payload", back4, back4.size() - 1},
      {"IPv4 return window", back4, 20 + 14},
      {"IPv6 outbound payload", out6, out6.size() - 10},
      {"IPv6 outbound sequence number", out6, 40 + 5},
      {"IPv6 return payload", back6, back6.size() - 1},
  };
  shared_.PortMap.Store("10.1.2.3:51000", 443);
  shared_.PortMap.Store("[2001:db8::5]:50000", 443);
  Start();
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    ASSERT_TRUE(ChecksumsVerify(damage.segment));
    Bytes bad = damage.segment;
    bad[damage.at] ^= 0x10;
    const std::size_t before = tun_.Writes().size();
    tun_.PushRead(bad);
    ASSERT_TRUE(tun_.WaitUntilIdle(5s));
    const auto writes = tun_.Writes();
    ASSERT_EQ(writes.size(), before + 1);
    Bytes out = writes.back();
    EXPECT_FALSE(ChecksumsVerify(out));
    out[damage.at] ^= 0x10;
    EXPECT_TRUE(ChecksumsVerify(out));
  }
}

// Only whole TCP segments are written back; ICMP, fragments and undecodable transports are
// dropped without a word.
TEST_F(ConverterTest, DropsWhatIsNotAWholeTcpSegmentOrUdpDatagram) {
  struct Case {
    const char* name;
    Bytes packet;
  };
  Bytes bad_tcp = PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build();
  bad_tcp[32] = 0x40;  // data offset 4 words
  const Case cases[] = {
      {"ping", PacketBuilder::V4("12.0.0.1", "10.1.2.3").Icmp().Payload(Payload(8)).Build()},
      {"IPv6 ping", PacketBuilder::V6("::c00:1", "2001:db8::5").Icmp().Build()},
      {"IPv4 TCP first fragment", PacketBuilder::V4("12.0.0.1", "10.1.2.3")
                                      .Tcp(51000, 443)
                                      .Payload(Payload(16))
                                      .Fragment(0, true)
                                      .Build()},
      {"IPv4 UDP later fragment",
       PacketBuilder::V4("12.0.0.1", "10.1.2.3").Udp(51000, 53).Fragment(3, false).Build()},
      {"IPv6 TCP fragment",
       PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(50000, 443).Fragment(0, true).Build()},
      {"IPv6 UDP fragment",
       PacketBuilder::V6("::c00:1", "2001:db8::5").Udp(50000, 53).Fragment(0, false).Build()},
      {"TCP header that does not decode", bad_tcp},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().Clear();
    Feed({c.packet});
    EXPECT_EQ(Messages(),
              std::vector<std::string>{"[DEBUG] read " + std::to_string(c.packet.size())});
  }
  EXPECT_TRUE(tun_.Writes().empty());
  EXPECT_EQ(UdpCount(), 0u);
  EXPECT_EQ(shared_.PortMap.Size(), 0u);
}

TEST_F(ConverterTest, UnknownVersionsAndEmptyReadsAreDroppedAtDebug) {
  Start();
  Feed({Bytes{0x50, 0, 0, 20}, Bytes{}});
  const std::vector<std::string> expected = {
      "[DEBUG] read 4",
      "[DEBUG] unknown protocol type: 5",
      "[DEBUG] read 0",
      "[DEBUG] unknown protocol type: 0",
  };
  EXPECT_EQ(Messages(), expected);
  EXPECT_TRUE(tun_.Writes().empty());
}

// UDP leaves the converter exactly once, unchanged and with a buffer of its own that later
// packets never touch.
TEST_F(ConverterTest, HandsUdpOverOnceWithItsOwnBuffer) {
  const Bytes udp4 =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Udp(5353, 53).Payload(Payload(20)).Build();
  const Bytes udp6 =
      PacketBuilder::V6("::c00:1", "2001:db8::5").Udp(50000, 443).Payload(Payload(30)).Build();
  const Bytes tcp =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Bytes(200, 0x55)).Build();
  Start();
  Feed({udp4, tcp, udp6, tcp});

  EXPECT_EQ(tun_.Writes().size(), 2u);  // the TCP segments only
  std::lock_guard lock(mutex_);
  ASSERT_EQ(udp_.size(), 2u);
  const Bytes* originals[] = {&udp4, &udp6};
  for (std::size_t i = 0; i < 2; ++i) {
    const OwnedPacket& owned = *udp_[i];
    ASSERT_TRUE(owned.packet.HasUdp());
    const auto bytes = owned.packet.Bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), *originals[i]);
    EXPECT_EQ(bytes.data(), owned.buffer.get());
  }
  EXPECT_NE(udp_[0]->buffer.get(), udp_[1]->buffer.get());
  EXPECT_EQ(udp_[1]->packet.DstPort(), 443);
}

// Handed-over datagrams lie in recycled buffers: one is reused only after its packet was deleted.
// A consumer that holds more datagrams than the converter keeps buffers for finds every one of
// them whole, while the converter goes on reading TCP segments and datagrams into buffers of the
// same pool (under AddressSanitizer a reused buffer would also be reported).
TEST_F(ConverterTest, DatagramsHeldByTheConsumerStayWholeWhileReadingGoesOn) {
  const auto udp = [](int n) {
    Bytes payload(40 + n % 200);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(n + i);
    return PacketBuilder::V4("12.0.0.1", "10.1.2.3")
        .Udp(static_cast<std::uint16_t>(20000 + n), 53)
        .Payload(payload)
        .Build();
  };
  const Bytes tcp =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Bytes(1000, 0x55)).Build();
  Start();
  std::vector<Bytes> batch;
  for (int n = 0; n < 600; ++n) {
    batch.push_back(udp(n));
    if (n % 3 == 0) batch.push_back(tcp);
  }
  Feed(batch);
  {
    // Half of them go back, the rest stay held while more arrive.
    std::lock_guard lock(mutex_);
    ASSERT_EQ(udp_.size(), 600u);
    for (std::size_t i = 0; i < udp_.size(); i += 2) udp_[i].reset();
  }
  Feed({udp(600), tcp, udp(601), udp(602)});
  EXPECT_EQ(tun_.Writes().size(), 201u);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(udp_.size(), 603u);
  for (std::size_t i = 1; i < udp_.size(); ++i) {
    if (i < 600 && i % 2 == 0) continue;  // given back
    const auto bytes = udp_[i]->packet.Bytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), udp(static_cast<int>(i))) << "datagram " << i;
  }
}

// The converter asks the UDP path for room before it hands a datagram over, telling it how many
// TCP segments it has read: one that finds no room is not handed over (the UDP path says so in its
// log), and the packets after it are handled as ever: TCP segments written back, datagrams handed
// over whole.
TEST_F(ConverterTest, ADatagramWithoutRoomIsNotHandedOverAndTheNextOnesAre) {
  std::atomic<int> asked{0};
  std::vector<std::uint64_t> tcp_counts;
  auto [context, cancel] = WithCancel(nullptr);
  ctx_ = context;
  cancel_ = cancel;
  thread_ = std::thread([this, &asked, &tcp_counts] {
    result_ = Convert(
        ctx_, tun_,
        [this](std::unique_ptr<OwnedPacket> packet) {
          std::lock_guard lock(mutex_);
          udp_.push_back(std::move(packet));
        },
        shared_, [&asked, &tcp_counts](std::uint64_t tcp_segments) {
          tcp_counts.push_back(tcp_segments);
          return asked.fetch_add(1) != 1;  // the second finds it full
        });
  });
  const auto udp = [](std::uint16_t port) {
    return PacketBuilder::V4("12.0.0.1", "10.1.2.3").Udp(port, 53).Payload(Payload(30)).Build();
  };
  const Bytes tcp = PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build();
  Feed({udp(1), udp(2), tcp, udp(3)});
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(tcp_counts, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(tun_.Writes().size(), 1u);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(udp_.size(), 2u);
  const auto first = udp_[0]->packet.Bytes();
  const auto second = udp_[1]->packet.Bytes();
  EXPECT_EQ(Bytes(first.begin(), first.end()), udp(1));
  EXPECT_EQ(Bytes(second.begin(), second.end()), udp(3));
}

// The buffer is reused between packets. A read whose IP length claims more than it delivered
// must not pick up what an earlier, longer packet left behind: the packet is cut at the bytes
// read, cannot be built, and is dropped with the buffer dumped as this packet alone.
TEST_F(ConverterTest, ShortReadNeverPicksUpAnEarlierPacketsBytes) {
  const Bytes long_packet =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Bytes(960, 0x77)).Build();
  const Bytes claimed =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(52000, 443).Payload(Payload(960)).Build();
  const Bytes short_read(claimed.begin(), claimed.begin() + 60);
  const Bytes small = PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(53000, 443).Build();
  Start();
  Feed({long_packet, short_read, small});

  const auto writes = tun_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 1000u);
  ExpectSameButChecksums(writes[1],
                         PacketBuilder::V4("10.1.2.3", "12.0.0.1").Tcp(53000, 18080).Build());

  // The dump: the 60 bytes read, as rewritten before the build failed, then zeros. The checksum
  // field (zero: the packet could not be sealed) took the port change: ~(~0 + ~443 + 18080).
  Bytes dump(
      PacketBuilder::V4("10.1.2.3", "12.0.0.1").Tcp(52000, 18080).Payload(Payload(960)).Build());
  dump.resize(60);
  std::uint32_t sum = 0xFFFF + (0xFFFF ^ 443) + 18080;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  dump[36] = static_cast<std::uint8_t>((~sum >> 8) & 0xFF);
  dump[37] = static_cast<std::uint8_t>(~sum & 0xFF);
  dump.resize(kPacketBufferSize, 0);
  EXPECT_TRUE(Logged("[ERROR] IP length 1000 exceeds the 60 bytes of the packet"));
  EXPECT_TRUE(Logged("[ERROR] data: " + HexEncode(dump) + " \n"));
}

// A packet larger than the buffer: the device reports its full size, the first 1500 bytes are
// all there is, and its length field cannot be met.
TEST_F(ConverterTest, OversizedReadIsReportedAndDropped) {
  const Bytes big =
      PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Payload(Bytes(1560, 0x11)).Build();
  Start();
  Feed({big});
  EXPECT_TRUE(tun_.Writes().empty());
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "[DEBUG] read 1600");
  EXPECT_EQ(messages[1], "[ERROR] got 1600 but mtu 1500");
  EXPECT_EQ(messages[2], "[ERROR] IP length 1600 exceeds the 1500 bytes of the packet");
  EXPECT_EQ(messages[3].size(), std::string("[ERROR] data: ").size() + 2 * kPacketBufferSize + 2);
}

// A failed or empty write is logged with the built bytes and the packet dropped; the loop goes
// on with the next packet.
TEST_F(ConverterTest, FailedWritesAreLoggedWithThePacketAndNotRetried) {
  tun_.PushWriteResult(std::unexpected(Error("Write failed: ring full")));
  tun_.PushWriteResult(std::size_t{0});
  Start();
  Feed({PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build(),
        PacketBuilder::V6("::c00:1", "2001:db8::5").Tcp(50000, 443).Build(),
        PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51001, 443).Build()});

  const auto writes = tun_.Writes();
  ASSERT_EQ(writes.size(), 3u);  // each offered once
  const std::vector<std::string> expected = {
      "[DEBUG] read 40",
      "[ERROR] write to tun error:Write failed: ring full",
      "[ERROR] data: " + HexEncode(writes[0]) + " \n",
      "[DEBUG] read 60",
      "[ERROR] write to tun error:0 bytes written",
      "[ERROR] data: " + HexEncode(writes[1]) + " \n",
      "[DEBUG] read 40",
      "[DEBUG] 40 written",
  };
  EXPECT_EQ(Messages(), expected);
}

TEST_F(ConverterTest, CancelClosesTheAdapterAndEndsWithoutError) {
  Start();
  ASSERT_TRUE(tun_.WaitUntilIdle(5s));
  const Status result = Stop();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(tun_.CloseCount(), 1);
  EXPECT_TRUE(Logged("[ERROR] read tun error:file already closed"));
  EXPECT_TRUE(Logged("[INFO ] user cancel"));
  EXPECT_TRUE(Logged("[DEBUG] close tun for cancel"));
  EXPECT_FALSE(Logged("[ERROR] no user cancels but error occurs:file already closed"));
}

TEST_F(ConverterTest, CloseFailureOnCancelIsLoggedAndStoppingGoesOn) {
  tun_.SetCloseResult(std::unexpected(Error("device busy")));
  Start();
  ASSERT_TRUE(tun_.WaitUntilIdle(5s));
  EXPECT_TRUE(Stop().has_value());
  const auto messages = Messages();
  const auto busy = std::find(messages.begin(), messages.end(), "[ERROR] device busy");
  const auto closed = std::find(messages.begin(), messages.end(), "[DEBUG] close tun for cancel");
  ASSERT_NE(busy, messages.end());
  ASSERT_NE(closed, messages.end());
  EXPECT_LT(busy, closed);
}

TEST_F(ConverterTest, AlreadyCancelledContextEndsAtOnce) {
  auto [context, cancel] = WithCancel(nullptr);
  cancel();
  const Status result = Convert(context, tun_, nullptr, shared_);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(tun_.CloseCount(), 1);
}

// The adapter failing by itself is the driver error; the converter closes the adapter once and
// no longer touches it after returning.
TEST_F(ConverterTest, AdapterFailureWithoutCancelIsTheDriverError) {
  tun_.PushRead(PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build());
  tun_.PushReadError(Error("Read failed: device removed"));
  Start();
  const Status result = Join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "driver error");
  EXPECT_EQ(result.error().kind(), ErrorKind::TunDriver);
  EXPECT_EQ(tun_.CloseCount(), 1);
  cancel_();
  EXPECT_EQ(tun_.CloseCount(), 1);

  const std::vector<std::string> expected = {
      "[DEBUG] read 40",
      "[DEBUG] 40 written",
      "[ERROR] read tun error:Read failed: device removed",
      "[ERROR] no user cancels but error occurs:Read failed: device removed",
      "[ERROR] Read failed: device removed",
  };
  EXPECT_EQ(Messages(), expected);
}

// The engine runs at level error: nothing of the per-packet traces is produced then.
TEST_F(ConverterTest, AtLevelErrorOnlyFailuresAreLogged) {
  logging::Configure("stdout", "", "error", false);
  capture_.Reattach();
  Start();
  Feed({PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(51000, 443).Build(),
        PacketBuilder::V4("12.0.0.1", "10.1.2.3").Udp(5353, 53).Build(),
        PacketBuilder::V4("12.0.0.1", "10.1.2.3").Tcp(18080, 40000).Build()});
  EXPECT_EQ(Messages(), std::vector<std::string>{"[ERROR] not found key map in 10.1.2.3:40000"});
}

}  // namespace
}  // namespace maro::netstack
