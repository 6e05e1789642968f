#include "proxy/udp_relay.h"

#include <array>
#include <exception>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/encoding.h"
#include "common/run_on.h"
#include "netstack/listeners.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/messages.h"
#include "proxy/relay_log.h"
#include "proxy/udp_relay_core.h"

namespace maro::proxy {

namespace udp {

namespace {

using asio::ip::udp;
using namespace std::chrono_literals;

constexpr std::size_t kSessionIdLength = 16;
// How long a send waits for room in a full send buffer before the datagram counts as failed.
constexpr std::chrono::milliseconds kSendWait{1000};
// How long Stop waits for the bridge's notifications that are running when it stops the relay.
constexpr std::chrono::milliseconds kBridgeCallWait{2000};

// Go's IP.IsGlobalUnicast: not unspecified, loopback, multicast, link-local, or the limited
// broadcast address.
bool IsGlobalUnicast(const IpAddress& ip) {
  if (const auto v4 = ip.To4()) {
    const auto& b = *v4;
    if (b == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
    if (b == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
    if (b[0] == 127) return false;
    if ((b[0] & 0xF0) == 0xE0) return false;
    return !(b[0] == 169 && b[1] == 254);
  }
  const auto& b = ip.bytes16();
  static constexpr std::array<std::uint8_t, 16> kUnspecified{};
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kUnspecified || b == kLoopback) return false;
  if (b[0] == 0xFF) return false;
  return !(b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

// The gateway's address, resolved for "udp" (any family) or "udp6" (IPv6 only).
Result<udp::endpoint> Resolve(const std::string& proxyserver, bool udp6) {
  auto hostPort = SplitHostPort(proxyserver);
  if (!hostPort) return std::unexpected(hostPort.error());
  std::error_code error;
  asio::io_context io;
  udp::resolver resolver(io);
  const auto results =
      resolver.resolve(hostPort->host, hostPort->port, udp::resolver::flags(), error);
  if (error) return Fail("resolve " + proxyserver + ": " + error.message());
  std::optional<udp::endpoint> chosen;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    if (udp6 && !endpoint.address().is_v6()) continue;
    // Like Go's resolver for "udp", an IPv4 address first.
    if (!chosen || (endpoint.address().is_v4() && !chosen->address().is_v4())) chosen = endpoint;
  }
  if (!chosen) return Fail("resolve " + proxyserver + ": no suitable address");
  return *chosen;
}

std::string EndpointTextOf(const udp::socket& socket, bool remote) {
  std::error_code error;
  const auto endpoint = remote ? socket.remote_endpoint(error) : socket.local_endpoint(error);
  return error ? std::string() : netstack::EndpointText(endpoint.address(), endpoint.port());
}

// What each gateway socket asks for as its receive and send buffers.
constexpr int kGatewaySocketBuffer = 4 * 1024 * 1024;

Result<std::shared_ptr<GatewaySocket>> Dial(asio::io_context& io, const udp::endpoint& gateway,
                                            const std::string& realRemoteAddr,
                                            tun::ReadWriterTun& writter) {
  udp::socket conn(io);
  std::error_code error;
  conn.open(gateway.protocol(), error);
  if (!error) {
    // Room for a burst of replies and of datagrams to send while the relay's thread is busy; the
    // system may grant less (Linux caps it at net.core.rmem_max/wmem_max), which is no error.
    std::error_code ignored;
    conn.set_option(udp::socket::receive_buffer_size(kGatewaySocketBuffer), ignored);
    conn.set_option(udp::socket::send_buffer_size(kGatewaySocketBuffer), ignored);
    conn.connect(gateway, error);
  }
  if (error) {
    return Fail("dial udp " + netstack::EndpointText(gateway.address(), gateway.port()) + ": " +
                error.message());
  }
  return std::make_shared<GatewaySocket>(std::move(conn), realRemoteAddr, writter);
}

}  // namespace

GatewaySocket::GatewaySocket(udp::socket connected, std::string realRemote, tun::ReadWriterTun& out)
    : conn(std::move(connected)),
      handle(static_cast<platform::NativeSocket>(conn.native_handle())),
      realRemoteAddr(std::move(realRemote)),
      local(EndpointTextOf(conn, false)),
      gateway(EndpointTextOf(conn, true)),
      writer(out),
      log(logging::For("listen " + local + "->" + gateway + "->" + realRemoteAddr)),
      wake(conn.get_executor(), Clock::time_point::max()) {}

// What one captured packet says about its flow.
struct UdpRelay::Flow {
  std::uint8_t family = 0;
  protocol::Endpoint local;
  protocol::Endpoint remote;
  std::string realRemoteAddr;
  logging::Logger log;
};

// The bridge's answer for a flow, checked.
struct UdpRelay::Credentials {
  std::string apptoken;
  protocol::SessionId appSessionIdBytes{};
  std::string proxyserver;
  bool udp6 = false;
};

RepeatedLines::RepeatedLines(std::chrono::milliseconds period,
                             const logging::RepeatLimiter::Now& now)
    : decode("got error when decode app session id:", period, now),
      length("app session id length is not 16, app session id:", period, now),
      resolve("", period, now),
      encrypt("", period, now),
      dial("", period, now),
      send("", period, now),
      shortSend("write data error", period, now),
      receive("", period, now),
      tooShort("read short datagram from udp connection", period, now),
      unknownSession("invalid appSessionId ", period, now),
      hash("hash not match", period, now),
      decrypt("", period, now),
      header("read protocol fail:", period, now),
      noAddresses("get ip fail from proxy protocol", period, now),
      notUdp("unsupported transport protocol", period, now),
      build("", period, now),
      write("", period, now),
      shortWrite("write udp packet fail", period, now) {}

void RepeatedLines::Flush() {
  for (auto* line : {&decode, &length, &resolve, &encrypt, &dial, &send, &shortSend, &receive,
                     &tooShort, &unknownSession, &hash, &decrypt, &header, &noAddresses, &notUdp,
                     &build, &write, &shortWrite}) {
    line->Flush(logging::DefaultLogger());
  }
}

UdpRelay::UdpRelay(bridge::BridgeInf& bridge, UdpRelayOptions options)
    : bridge_(bridge),
      options_(options),
      lines_(options_.repeatedLinePeriod, options_.logClock),
      policy_(options_.policy_executor ? options_.policy_executor
                                       : ProcessWorkers().get_executor()),
      lastInactiveSentTimeV_(Clock::now() - 1h),
      flows_(std::make_unique<FlowEntry[]>(kFlowSlots)),
      pending_(std::make_unique<Pending[]>(kBatch)) {}

UdpRelay::~UdpRelay() {
  Stop();
}

// The answer for one flow and what its datagrams share, kept between its packets.
struct UdpRelay::FlowEntry {
  bool used = false;
  std::uint64_t generation = 0;
  Clock::time_point expires;
  IpAddress src;
  IpAddress dst;
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  std::optional<Flow> flow;
  Credentials credentials;
  udp::endpoint gateway;
  Bytes header;
  // The bridge's answer that credentials, gateway and sessionHex were made from.
  bool answered = false;
  bridge::ProxyInfo answer;
  bool answerGatewayGiven = false;
  std::string answerDefault;  // the default gateway, when the answer named none
  std::string sessionHex;
  // The count of appIdTokenCache_'s writes when this entry wrote its token last; 0: not yet.
  std::uint64_t tokenWrite = 0;

  // The entry describes this flow (its answer may be unusable).
  bool Holds(const IpAddress& s, std::uint16_t sp, const IpAddress& d, std::uint16_t dp) const {
    return flow && srcPort == sp && dstPort == dp && src == s && dst == d;
  }
  // The entry holds a usable answer for this flow.
  bool Serves(const IpAddress& s, std::uint16_t sp, const IpAddress& d, std::uint16_t dp) const {
    return used && Holds(s, sp, d, dp);
  }
};

namespace {

// Where a flow's entry lies.
std::size_t SlotOf(const IpAddress& src, std::uint16_t srcPort, const IpAddress& dst,
                   std::uint16_t dstPort, std::size_t slots) {
  // FNV-1a over the endpoints.
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (const auto b : src.bytes16()) mix(b);
  for (const auto b : dst.bytes16()) mix(b);
  for (const std::uint16_t port : {srcPort, dstPort}) {
    mix(static_cast<std::uint8_t>(port >> 8));
    mix(static_cast<std::uint8_t>(port));
  }
  return static_cast<std::size_t>(h % slots);
}

// The broadcast addresses of the adapter's networks (Wintun's and TAP's).
bool IsAdapterBroadcast(const IpAddress& ip) {
  const auto v4 = ip.To4();
  return v4 && ((*v4)[0] == 13 || (*v4)[0] == 12) && (*v4)[1] == 0 && (*v4)[2] == 0 &&
         (*v4)[3] == 255;
}

}  // namespace

// What a flow asked the bridge and what it answered: the question's own answer (ProxyInfo and
// whether one was found), the base information, or the exception the bridge threw.
struct UdpRelay::Answer {
  std::unique_ptr<bridge::ProxyInfo> proxyInfo;
  bool ok = false;
  std::unique_ptr<bridge::TokenInfo> baseInfo;
  std::exception_ptr error;
};

// A sealed datagram waiting in pendingBytes_ for its send.
struct UdpRelay::Pending {
  std::size_t offset = 0;
  std::size_t size = 0;
  const logging::Logger* log = nullptr;  // its flow's
};

void UdpRelay::ProxyUDP(const std::shared_ptr<Context>& ctx, const netstack::IPPacket& pkt,
                        const std::string& defaultProxyServer, tun::ReadWriterTun& writter) {
  const netstack::IPPacket* const one[] = {&pkt};
  ProxyBatch(ctx, one, defaultProxyServer, writter);
}

void UdpRelay::ProxyBatch(const std::shared_ptr<Context>& ctx,
                          std::span<const netstack::IPPacket* const> pkts,
                          const std::string& defaultProxyServer, tun::ReadWriterTun& writter) {
  const std::lock_guard lifecycle(lifecycle_mutex_);
  for (std::size_t at = 0; at < pkts.size(); at += kBatch) {
    HandleBatch(ctx, pkts.subspan(at, std::min(kBatch, pkts.size() - at)), defaultProxyServer,
                writter);
  }
}

// Three steps, each packet in capture order: what each packet needs (dropped at once, its flow's
// answer still good, or a question for the bridge); the questions, all in one hop to the bridge's
// thread; then each packet's answer taken, its datagram sealed and queued for its gateway's
// socket. The datagrams queued for one socket leave together, before a packet for another socket
// is queued, so each flow's datagrams keep their order.
void UdpRelay::HandleBatch(const std::shared_ptr<Context>& ctx,
                           std::span<const netstack::IPPacket* const> pkts,
                           const std::string& defaultProxyServer, tun::ReadWriterTun& writter) {
  struct Item {
    const netstack::IPPacket* pkt = nullptr;
    IpAddress src;
    IpAddress dst;
    FlowEntry* entry = nullptr;
    std::size_t question = kBatch;  // the index of its answer; kBatch: none asked
  };
  std::array<Item, kBatch> items;
  std::size_t count = 0;
  std::vector<std::string> questions;
  const auto now = Clock::now();
  const auto generation = answersGeneration_.load(std::memory_order_relaxed);
  for (const netstack::IPPacket* pkt : pkts) {
    const auto src = IpAddress::FromBytes(pkt->SrcIp());
    const auto dst = IpAddress::FromBytes(pkt->DstIp());
    if (!pkt->HasUdp() || !src || !dst || pkt->data().empty()) {
      logging::Error("ProxyUDP: not a UDP packet; dropped");
      continue;
    }
    if (!IsGlobalUnicast(*dst) || IsAdapterBroadcast(*dst)) {
      if (logging::DefaultLogger().Enabled(logging::Level::Debug)) {
        logging::For(FormatIpPort(pkt->SrcIp(), pkt->SrcPort()) + "->" +
                     FormatIpPort(pkt->DstIp(), pkt->DstPort()))
            .Debug("ignore");
      }
      continue;
    }
    if (Stopping()) {
      logging::Debug("udp relay is stopping; packet dropped");
      continue;
    }
    Item& item = items[count++];
    item.pkt = pkt;
    item.src = *src;
    item.dst = *dst;
    item.entry = &flows_[SlotOf(*src, pkt->SrcPort(), *dst, pkt->DstPort(), kFlowSlots)];
    const FlowEntry& entry = *item.entry;
    if (!entry.Serves(*src, pkt->SrcPort(), *dst, pkt->DstPort()) ||
        entry.generation != generation || !(now < entry.expires)) {
      item.question = questions.size();
      questions.push_back(FormatIpPort(pkt->DstIp(), pkt->DstPort()));
    }
  }
  if (count == 0) return;

  std::vector<Answer> answers;
  if (!questions.empty()) {
    auto asked = AskBridge(ctx, std::move(questions));
    if (!asked) {
      logging::Debug("data plane stopping; packet dropped");
      return;
    }
    answers = std::move(*asked);
  }

  for (std::size_t i = 0; i < count; ++i) {
    Item& item = items[i];
    const netstack::IPPacket& pkt = *item.pkt;
    FlowEntry* entry = item.entry;
    if (item.question < answers.size()) {
      Answer& answer = answers[item.question];
      if (answer.error) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(answer.error);
        } catch (const std::exception& error) {
          what = error.what();
        } catch (...) {
        }
        logging::Error("udp relay: ", what, "; packet dropped");
        continue;
      }
      entry = ApplyAnswer(ctx, *entry, pkt, item.src, item.dst, answer, defaultProxyServer);
    } else if (item.question != kBatch) {
      entry = nullptr;  // the bridge did not answer: the relay is stopping
    } else if (!entry->Serves(item.src, pkt.SrcPort(), item.dst, pkt.DstPort())) {
      // An earlier packet of this batch took the entry's place for its own flow: ask again.
      std::vector<std::string> question{FormatIpPort(pkt.DstIp(), pkt.DstPort())};
      auto asked = AskBridge(ctx, std::move(question));
      if (!asked || asked->empty()) {
        logging::Debug("data plane stopping; packet dropped");
        continue;
      }
      Answer& answer = asked->front();
      entry = answer.error
                  ? nullptr
                  : ApplyAnswer(ctx, *entry, pkt, item.src, item.dst, answer, defaultProxyServer);
    }
    if (!entry) continue;
    const Flow& flow = *entry->flow;
    const std::size_t size = DatagramSealer::SealedSize(entry->header.size(), pkt.Payload().size());
    if (pendingCount_ > 0 && pendingUsed_ + size > kPendingBytes) Flush(ctx);
    // Sealed behind the datagrams waiting, and queued once its socket is known.
    const std::size_t offset = pendingUsed_;
    const auto sealed =
        sealer_.SealInto(pendingBytes_, offset, entry->credentials.appSessionIdBytes,
                         AsBytes(entry->credentials.apptoken), entry->header, pkt.Payload());
    if (!sealed) {
      lines_.encrypt(flow.log, sealed.error().message(), [&] { flow.log.Error(sealed.error()); });
      continue;
    }
    auto socket = SocketFor(ctx, flow, entry->credentials, entry->gateway, writter);
    if (!socket) {
      entry->used = false;  // the bridge may know a better gateway for the next packet
      continue;
    }
    if (pendingCount_ > 0 && (socket != pendingSocket_ || pendingCount_ == kBatch)) Flush(ctx);
    pending_[pendingCount_++] = Pending{offset, *sealed, &flow.log};
    pendingUsed_ = offset + *sealed;
    pendingSocket_ = std::move(socket);
  }
  Flush(ctx);
}

std::optional<std::vector<UdpRelay::Answer>> UdpRelay::AskBridge(
    const std::shared_ptr<Context>& ctx, std::vector<std::string> realRemoteAddrs) {
  // The call owns what it uses: when the data plane stops, it is left to run on, and its answers
  // are dropped; one that has not begun by the relay's Stop never begins. Each question is the
  // packet's own: one that throws costs that packet only.
  return CallAndWait(ctx, policy_, asks_.Track([b = &bridge_, addrs = std::move(realRemoteAddrs)] {
    std::vector<Answer> answers(addrs.size());
    for (std::size_t i = 0; i < addrs.size(); ++i) {
      try {
        auto proxy = b->GetProxyInfo(kFlow, addrs[i]);
        answers[i].proxyInfo = std::move(proxy.first);
        answers[i].ok = proxy.second;
        answers[i].baseInfo = b->GetBaseInfo();
      } catch (...) {
        answers[i].error = std::current_exception();
      }
    }
    return answers;
  }));
}

UdpRelay::FlowEntry* UdpRelay::ApplyAnswer(const std::shared_ptr<Context>& ctx, FlowEntry& entry,
                                           const netstack::IPPacket& pkt, const IpAddress& src,
                                           const IpAddress& dst, Answer& answer,
                                           const std::string& defaultProxyServer) {
  const std::uint16_t srcPort = pkt.SrcPort();
  const std::uint16_t dstPort = pkt.DstPort();
  if (!answer.proxyInfo) answer.proxyInfo = std::make_unique<bridge::ProxyInfo>();
  if (!answer.baseInfo) answer.baseInfo = std::make_unique<bridge::TokenInfo>();
  const bridge::ProxyInfo& info = *answer.proxyInfo;
  const bool gatewayGiven = answer.ok && !info.GWIp.empty();
  const auto now = Clock::now();
  const auto generation = answersGeneration_.load(std::memory_order_relaxed);

  if (!entry.Holds(src, srcPort, dst, dstPort)) {
    // Datagrams waiting to be sent may name this entry's logger: they leave first.
    Flush(ctx);
    entry.used = false;
    const bool v4 = (pkt.data()[0] >> 4) == 4;
    const std::string realRemoteAddr = FormatIpPort(pkt.DstIp(), dstPort);
    entry.flow.emplace(
        Flow{v4 ? protocol::kFamilyUDPv4 : protocol::kFamilyUDPv6,
             {src, srcPort},
             {dst, dstPort},
             realRemoteAddr,
             logging::For(FormatIpPort(pkt.SrcIp(), srcPort) + "->" + realRemoteAddr)});
    auto header = WriteHeader(*entry.flow);
    if (!header) {
      entry.flow->log.Error(header.error());
      entry.flow.reset();
      return nullptr;
    }
    entry.header = std::move(*header);
    entry.src = src;
    entry.dst = dst;
    entry.srcPort = srcPort;
    entry.dstPort = dstPort;
    entry.answered = false;
  }
  const Flow& flow = *entry.flow;
  // The same answer as last time: everything made from it stands.
  const bool same =
      entry.answered && entry.answer.AppToken == info.AppToken &&
      entry.answer.AppSessionId == info.AppSessionId && entry.answerGatewayGiven == gatewayGiven &&
      (gatewayGiven ? entry.answer.GWIp == info.GWIp && entry.answer.GWPort == info.GWPort
                    : entry.answerDefault == defaultProxyServer);
  if (same) {
    if (flow.log.Enabled(logging::Level::Debug)) {
      flow.log.Debug("baseinfo:", BaseInfoText(*answer.baseInfo));
      flow.log.Debugf("gateway ip %s port %d", info.GWIp, info.GWPort);
      flow.log.Debug("app session id:", info.AppSessionId);
    }
  } else {
    entry.used = false;
    entry.answered = false;
    auto credentials = CheckAnswer(flow, answer, defaultProxyServer);
    if (!credentials) return nullptr;
    const auto gateway = ResolveGateway(credentials->proxyserver, credentials->udp6);
    if (!gateway) {
      lines_.resolve(flow.log, gateway.error().message(), [&] { flow.log.Error(gateway.error()); });
      return nullptr;
    }
    entry.credentials = std::move(*credentials);
    entry.gateway = *gateway;
    entry.sessionHex = HexEncode(entry.credentials.appSessionIdBytes);
    entry.answer.AppToken = info.AppToken;
    entry.answer.AppSessionId = info.AppSessionId;
    entry.answer.GWIp = info.GWIp;
    entry.answer.GWPort = info.GWPort;
    entry.answerGatewayGiven = gatewayGiven;
    entry.answerDefault = gatewayGiven ? std::string() : defaultProxyServer;
    entry.answered = true;
    entry.tokenWrite = 0;
  }
  // Every answer writes the session's token, unless this entry's own write is the latest.
  if (entry.tokenWrite == 0 || entry.tokenWrite != tokenWrites_) {
    appIdTokenCache_.Set(entry.sessionHex, entry.credentials.apptoken);
    entry.tokenWrite = ++tokenWrites_;
  }
  entry.generation = generation;
  entry.expires = now + options_.answerLifetime;
  entry.used = true;
  return &entry;
}

// Once per gateway text, not per packet: the lookup may ask a name server, and it would run for
// every datagram. An address text stays valid until the relay stops; a host name is looked up
// again after kNameLifetime, so a gateway that moves is followed. A failure is not kept, so the
// next packet tries again.
Result<udp::endpoint> UdpRelay::ResolveGateway(const std::string& proxyserver, bool udp6) {
  const auto key = std::make_pair(proxyserver, udp6);
  const auto now = Clock::now();
  if (const auto found = resolved_.find(key); found != resolved_.end()) {
    if (found->second.expires > now) return found->second.endpoint;
    resolved_.erase(found);
  }
  auto endpoint =
      options_.resolve ? options_.resolve(proxyserver, udp6) : Resolve(proxyserver, udp6);
  if (!endpoint) return endpoint;
  if (resolved_.size() >= kResolvedLimit) {
    // Gateways are few; this many texts means they keep changing: start over.
    resolved_.clear();
  }
  const auto hostPort = SplitHostPort(proxyserver);
  const bool literal = hostPort && ParseIp(hostPort->host).has_value();
  resolved_[key] =
      ResolvedGateway{*endpoint, literal ? Clock::time_point::max() : now + kNameLifetime};
  return endpoint;
}

Result<Bytes> UdpRelay::WriteHeader(const Flow& flow) {
  const auto tlvs = protocol::JoinTLVs(
      std::array{protocol::FixedTLV(protocol::kTLVMarker01, protocol::kMarker01Value)});
  if (!tlvs) return std::unexpected(tlvs.error());
  return protocol::FormatHeader(flow.family, flow.local, flow.remote, *tlvs);
}

std::optional<UdpRelay::Credentials> UdpRelay::CheckAnswer(const Flow& flow, const Answer& answer,
                                                           const std::string& defaultProxyServer) {
  const bridge::ProxyInfo& proxyInfo = *answer.proxyInfo;
  Credentials credentials;
  credentials.apptoken = proxyInfo.AppToken;
  const auto decoded = HexDecode(proxyInfo.AppSessionId);
  if (!decoded) {
    lines_.decode(flow.log, proxyInfo.AppSessionId, [&] {
      flow.log.Error("got error when decode app session id:", decoded.error());
    });
    return std::nullopt;
  }
  if (decoded->size() != kSessionIdLength) {
    lines_.length(flow.log, proxyInfo.AppSessionId, [&] {
      flow.log.Errorf("app session id length is not %d", kSessionIdLength);
      flow.log.Error("app session id:", proxyInfo.AppSessionId);
    });
    return std::nullopt;
  }
  std::copy(decoded->begin(), decoded->end(), credentials.appSessionIdBytes.begin());

  if (answer.ok && !proxyInfo.GWIp.empty()) {
    credentials.udp6 = proxyInfo.GWIp.find(':') != std::string::npos;
    credentials.proxyserver = JoinHostPort(proxyInfo.GWIp, std::to_string(proxyInfo.GWPort));
  } else {
    credentials.proxyserver = defaultProxyServer;
  }
  // Masking the token hashes it: only worth it when the line is written (this runs per packet).
  if (flow.log.Enabled(logging::Level::Debug)) {
    flow.log.Debug("baseinfo:", BaseInfoText(*answer.baseInfo));
    flow.log.Debugf("gateway ip %s port %d", proxyInfo.GWIp, proxyInfo.GWPort);
    flow.log.Debug("app session id:", proxyInfo.AppSessionId);
  }
  return credentials;
}

std::shared_ptr<GatewaySocket> UdpRelay::SocketFor(const std::shared_ptr<Context>& ctx,
                                                   const Flow& flow, const Credentials& credentials,
                                                   const udp::endpoint& gateway,
                                                   tun::ReadWriterTun& writter) {
  const std::string& proxyserver = credentials.proxyserver;
  const auto now = Clock::now();
  bool renotify = false;
  auto cached = udpConnCache_.With([&](auto& map) -> std::shared_ptr<GatewaySocket> {
    const auto found = map.find(proxyserver);
    if (found == map.end()) return nullptr;
    if (found->second.lastupdate + options_.renotifyInterval < now) {
      found->second.lastupdate = now;
      renotify = true;
    }
    return found->second.conn;
  });
  if (cached) {
    if (renotify) {
      NotifyAndWait(ctx, &bridge::BridgeInf::NotifyConnectionNew, credentials.apptoken,
                    flow.realRemoteAddr, proxyserver);
    }
    return cached;
  }

  NotifyAndWait(ctx, &bridge::BridgeInf::NotifyConnectionNew, credentials.apptoken,
                flow.realRemoteAddr, proxyserver);
  if (ctx && ctx->Done()) return nullptr;
  EnsureRunning();
  auto socket = Dial(io_, gateway, flow.realRemoteAddr, writter);
  if (!socket) {
    lines_.dial(flow.log, socket.error().message(), [&] { flow.log.Error(socket.error()); });
    NotifyAndWait(ctx, &bridge::BridgeInf::NotifyConnectionError, credentials.apptoken,
                  flow.realRemoteAddr, proxyserver);
    return nullptr;
  }
  udpConnCache_.Set(proxyserver, udpConnCacheItem{*socket, Clock::now()});
  asio::co_spawn(io_, ListenResponses(*socket), asio::detached);
  return *socket;
}

void UdpRelay::NotifyAndWait(const std::shared_ptr<Context>& ctx,
                             void (bridge::BridgeInf::*event)(std::int32_t, const std::string&,
                                                              const std::string&,
                                                              const std::string&),
                             const std::string& apptoken, const std::string& ipport,
                             const std::string& gwipport) {
  CallAndWait(ctx, policy_, notifications_.Track([b = &bridge_, event, apptoken, ipport, gwipport] {
    (b->*event)(kFlow, apptoken, ipport, gwipport);
    return true;
  }));
}

// Sent from this thread straight on the socket's descriptor, as many datagrams per system call
// as the system takes, in capture order. A send buffer that is full for a moment is waited for,
// as a blocking write would; the relay's stop closes the socket only under send_mutex. A datagram
// the system refuses is dropped with its line, and the rest of the batch goes on.
void UdpRelay::Flush(const std::shared_ptr<Context>& ctx) {
  const std::size_t count = std::exchange(pendingCount_, 0);
  pendingUsed_ = 0;
  auto socket = std::move(pendingSocket_);
  pendingSocket_.reset();
  if (count == 0 || !socket) return;
  std::array<platform::OutgoingDatagram, kBatch> out;
  for (std::size_t i = 0; i < count; ++i) {
    const Pending& p = pending_[i];
    out[i].data = std::span<const char>(
        reinterpret_cast<const char*>(pendingBytes_.data() + p.offset), p.size);
    out[i].sent = 0;
  }
  std::size_t done = 0;
  while (done < count) {
    if (done > 0 && (Stopping() || (ctx && ctx->Done()))) {
      // After a refused datagram: a stopping relay sends no more of the batch.
      pending_[done].log->Debug("udp relay is stopping; packet dropped");
      return;
    }
    platform::BatchSent result;
    {
      const std::lock_guard lock(socket->send_mutex);
      if (socket->send_closed) {
        pending_[done].log->Debug("udp relay is stopping; packet dropped");
        return;
      }
      result = platform::SendDatagrams(
          socket->handle, std::span<platform::OutgoingDatagram>(out.data() + done, count - done),
          kSendWait);
    }
    for (std::size_t i = done; i < done + result.sent; ++i) {
      const logging::Logger& log = *pending_[i].log;
      const std::size_t size = out[i].data.size();
      const std::size_t sent = out[i].sent;
      if (sent < size) {
        lines_.shortSend(log, [&] { log.Errorf("write data error: %d != %d", sent, size); });
        continue;
      }
      RequestCheck(ctx);
    }
    done += result.sent;
    if (done < count) {
      const logging::Logger& log = *pending_[done].log;
      const Error failure =
          result.failure ? Error("send: datagram not taken") : result.failure.error();
      lines_.send(log, failure.message(), [&] { log.Error(failure); });
      ++done;
    }
  }
}

// No gateway has answered for a while: one of the monitors is to check its gateway. Like a
// send on a channel of capacity 1, this waits while an earlier request is still untaken.
void UdpRelay::RequestCheck(const std::shared_ptr<Context>& ctx) {
  if (Clock::now() - lastInactiveSentTimeV_.load() <= options_.inactiveLimit) return;
  auto waiter = std::make_shared<Waiter>();
  asio::post(io_, [this, waiter] {
    if (closing_) return Complete(waiter);
    if (checkPending_) {
      checkPushers_.push_back(waiter);
      return;
    }
    checkPending_ = true;
    WakeMonitors();
    Complete(waiter);
  });
  Await(ctx, waiter);
}

void UdpRelay::EnsureRunning() {
  if (io_thread_.joinable()) return;
  io_.restart();
  work_.emplace(io_.get_executor());
  PendingCallsOf(io_)->Reopen();
  io_thread_ = std::thread([this] { io_.run(); });
}

bool UdpRelay::Await(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Waiter>& waiter) {
  CallbackRegistration cancelled;
  if (ctx) {
    cancelled = ctx->OnCancel([this] {
      const std::lock_guard lock(wait_mutex_);
      wait_cv_.notify_all();
    });
  }
  std::unique_lock lock(wait_mutex_);
  wait_cv_.wait(lock, [&] { return waiter->done || stopped_ || (ctx && ctx->Done()); });
  return waiter->done;
}

void UdpRelay::Complete(const std::shared_ptr<Waiter>& waiter) {
  {
    const std::lock_guard lock(wait_mutex_);
    waiter->done = true;
  }
  wait_cv_.notify_all();
}

bool UdpRelay::Stopping() {
  const std::lock_guard lock(wait_mutex_);
  return stopped_;
}

// Closing the sockets ends the listeners, and the closing flag the monitors; the I/O thread then
// runs out of work and ends. Tasks still waiting for a bridge call to return are ended without it.
// The calls themselves are the relay's too: none that has not begun begins after Stop. A
// notification inside the bridge is waited for, up to kBridgeCallWait, so that the relay reports
// nothing once Stop has returned; a bridge stuck longer is left to return on its own (the
// engine's bridge lives as long as the process), and the log says so. A question inside the
// bridge (a knock, an HTTPS request) is not waited for: its answer is dropped, and a quit never
// waits for a knock.
void UdpRelay::Stop() {
  {
    const std::lock_guard lock(wait_mutex_);
    stopped_ = true;
  }
  wait_cv_.notify_all();
  const std::lock_guard lifecycle(lifecycle_mutex_);
  if (io_thread_.joinable()) {
    asio::post(io_, [this] { CloseAll(); });
    work_.reset();
    PendingCallsOf(io_)->Close();
    io_thread_.join();
  }
  asks_.Close(std::chrono::milliseconds(0));
  if (!notifications_.Close(kBridgeCallWait)) {
    logging::Error("udp relay stopped while a bridge notification still runs");
  }
  lines_.Flush();
  for (std::size_t i = 0; i < kFlowSlots; ++i) flows_[i] = FlowEntry{};
  tokenWrites_ = 0;
  pendingCount_ = 0;
  pendingUsed_ = 0;
  pendingSocket_.reset();
  udpConnCache_.Clear();
  appIdTokenCache_.Clear();
  resolved_.clear();
  gateways_.clear();
  checkPending_ = false;
  checkPushers_.clear();
  closing_ = false;
  lastInactiveSentTimeV_.store(Clock::now() - 1h);
  const std::lock_guard lock(wait_mutex_);
  stopped_ = false;
}

}  // namespace udp

namespace {

ProxyUDPFn Entry(std::shared_ptr<udp::UdpRelay> relay) {
  return [relay = std::move(relay)](std::shared_ptr<Context> ctx,
                                    std::unique_ptr<netstack::OwnedPacket> pkt,
                                    std::string defaultProxyServer, tun::ReadWriterTun& writter) {
    if (pkt) relay->ProxyUDP(ctx, pkt->packet, defaultProxyServer, writter);
  };
}

ProxyUDPBatchFn BatchEntry(std::shared_ptr<udp::UdpRelay> relay) {
  return [relay = std::move(relay)](std::shared_ptr<Context> ctx,
                                    std::span<const std::unique_ptr<netstack::OwnedPacket>> pkts,
                                    std::string defaultProxyServer, tun::ReadWriterTun& writter) {
    // The packets' views, a stack's worth at a time: nothing allocated per batch.
    std::array<const netstack::IPPacket*, platform::kDatagramBatch> views;
    std::size_t count = 0;
    const auto hand_over = [&] {
      relay->ProxyBatch(ctx, std::span<const netstack::IPPacket* const>(views.data(), count),
                        defaultProxyServer, writter);
      count = 0;
    };
    for (const auto& pkt : pkts) {
      if (!pkt) continue;
      views[count++] = &pkt->packet;
      if (count == views.size()) hand_over();
    }
    if (count > 0) hand_over();
  };
}

}  // namespace

UdpRelayFns MakeUdpRelay(bridge::BridgeInf& bridge, UdpRelayOptions options) {
  auto relay = std::make_shared<udp::UdpRelay>(bridge, options);
  std::weak_ptr<udp::UdpRelay> weak = relay;
  return {Entry(relay), BatchEntry(relay), [weak] {
            if (const auto alive = weak.lock()) alive->Stop();
          }};
}

ProxyUDPFn MakeProxyUDP(bridge::BridgeInf& bridge, UdpRelayOptions options) {
  return Entry(std::make_shared<udp::UdpRelay>(bridge, options));
}

}  // namespace maro::proxy
