// The UDP relay's state and tasks, shared by its send side (udp_relay.cpp: ProxyUDP, start and
// stop) and its receive side (udp_listener.cpp: ListenResponses and the liveness monitor).
//
// Threads: ProxyUDP runs on the data plane's UDP consumer; the listeners and monitors are
// coroutines on the relay's one I/O thread, which alone touches the gateway sockets after they
// are made (ProxyUDP hands its sends over and waits for them) and the monitors' shared state
// (`checkchan`, each socket's `alivechan`). The bridge's notifications from the listeners and
// monitors run on a small worker pool, so a slow bridge holds no other gateway's replies.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "common/bytes.h"
#include "common/context.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/run_on.h"
#include "netstack/ip_packet.h"
#include "platform/datagram_batch.h"
#include "platform/socket_io.h"
#include "proxy/protocol/messages.h"
#include "proxy/udp_relay.h"
#include "proxy/udp_relay_seal.h"
#include "tun/device.h"

namespace maro::proxy::udp {

using Clock = std::chrono::steady_clock;

inline constexpr std::int32_t kFlow = bridge::kFlowAppUdp;
// The largest UDP payload over IPv4; one buffer of this size per listener.
inline constexpr std::size_t kReceiveBuffer = 65507;

// A map that ProxyUDP writes while the listeners read it.
template <class V>
class ConcurrentMap {
 public:
  std::optional<V> Get(const std::string& key) const {
    const std::lock_guard lock(mutex_);
    const auto found = map_.find(key);
    if (found == map_.end()) return std::nullopt;
    return found->second;
  }
  void Set(const std::string& key, V value) {
    const std::lock_guard lock(mutex_);
    map_.insert_or_assign(key, std::move(value));
  }
  // Runs fn on the map under the lock: read-modify-write of one entry.
  template <class Fn>
  auto With(Fn fn) {
    const std::lock_guard lock(mutex_);
    return fn(map_);
  }
  void Clear() {
    const std::lock_guard lock(mutex_);
    map_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, V> map_;
};

// One gateway socket with what its listener and monitor share. Made by ProxyUDP, then used on
// the I/O thread, except for sending: ProxyUDP sends on the descriptor itself, under
// send_mutex, so that a datagram costs one system call and no hop between threads.
struct GatewaySocket {
  GatewaySocket(asio::ip::udp::socket connected, std::string realRemote, tun::ReadWriterTun& out);

  asio::ip::udp::socket conn;
  const platform::NativeSocket handle;  // conn's descriptor, for sends from ProxyUDP
  std::mutex send_mutex;
  bool send_closed = false;  // guarded by send_mutex; set before conn is closed
  void CloseForSends() {
    const std::lock_guard lock(send_mutex);
    send_closed = true;
  }
  // The flow whose packet made the socket: named in the notifications of every flow that
  // shares it.
  const std::string realRemoteAddr;
  const std::string local;    // the socket's local address:port
  const std::string gateway;  // the gateway's address:port
  tun::ReadWriterTun& writer;
  const logging::Logger log;  // "listen <local>-><gateway>-><realRemoteAddr>"
  // `alivechan`: a value is waiting for the monitor (capacity 1).
  bool alive = false;
  // Set when the relay stops: the listener and the monitor of this socket end, also one that
  // resumes only after the relay has started afresh.
  bool closed = false;
  // The monitor sleeps on this timer; cancelling it wakes the monitor to look at its channels.
  asio::steady_timer wake;
};

struct udpConnCacheItem {
  std::shared_ptr<GatewaySocket> conn;
  Clock::time_point lastupdate;
};

// A caller on another thread waiting for the I/O thread to do something for it.
struct Waiter {
  bool done = false;
};

// The relay's error lines on paths that run per packet or per reply, each limited on its own
// (common/log_limit.h). Those of the send side are used by ProxyUDP, the others on the I/O
// thread.
struct RepeatedLines {
  RepeatedLines(std::chrono::milliseconds period, const logging::RepeatLimiter::Now& now);
  // Writes the counts still held back.
  void Flush();

  // send side
  logging::LimitedLine decode, length, resolve, encrypt, dial, send, shortSend;
  // receive side
  logging::LimitedLine receive, tooShort, unknownSession, hash, decrypt, header, noAddresses,
      notUdp, build, write, shortWrite;
};

class UdpRelay {
 public:
  UdpRelay(bridge::BridgeInf& bridge, UdpRelayOptions options);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  void ProxyUDP(const std::shared_ptr<Context>& ctx, const netstack::IPPacket& pkt,
                const std::string& defaultProxyServer, tun::ReadWriterTun& writter);
  // ProxyUDP for each packet in turn, with one hop to the bridge for all of their questions and
  // the datagrams of one gateway sent together.
  void ProxyBatch(const std::shared_ptr<Context>& ctx,
                  std::span<const netstack::IPPacket* const> pkts,
                  const std::string& defaultProxyServer, tun::ReadWriterTun& writter);
  void Stop();

 private:
  struct Flow;
  struct Credentials;
  struct FlowEntry;
  struct Answer;
  struct Pending;
  static constexpr std::size_t kFlowSlots = 256;
  // Packets handled together: the questions of one hop to the bridge, the datagrams of one send.
  static constexpr std::size_t kBatch = platform::kDatagramBatch;
  // The sealed datagrams waiting to be sent are flushed before they pass this many bytes.
  static constexpr std::size_t kPendingBytes = 256 * 1024;

  // Up to kBatch packets (ProxyBatch cuts longer runs).
  void HandleBatch(const std::shared_ptr<Context>& ctx,
                   std::span<const netstack::IPPacket* const> pkts,
                   const std::string& defaultProxyServer, tun::ReadWriterTun& writter);
  // The bridge's answers to the flows' questions, asked in one hop, in order; nothing when the
  // data plane stopped meanwhile.
  std::optional<std::vector<Answer>> AskBridge(const std::shared_ptr<Context>& ctx,
                                               std::vector<std::string> realRemoteAddrs);
  // pkt's flow entry brought up to date with the bridge's answer: kept as it is when the answer
  // is the one it holds, made anew otherwise. Nothing when the packet is dropped.
  FlowEntry* ApplyAnswer(const std::shared_ptr<Context>& ctx, FlowEntry& entry,
                         const netstack::IPPacket& pkt, const IpAddress& src, const IpAddress& dst,
                         Answer& answer, const std::string& defaultProxyServer);
  // The datagrams sealed so far, sent; the batch is empty afterwards.
  void Flush(const std::shared_ptr<Context>& ctx);
  // What a reported gateway or a failed socket changes: the next packet of every flow asks.
  void ForgetAnswers() { answersGeneration_.fetch_add(1, std::memory_order_relaxed); }

  // --- send side (udp_relay.cpp), on the caller's thread ---
  // The bridge's answer for a flow, checked; nothing (logged) when it can't be used.
  std::optional<Credentials> CheckAnswer(const Flow& flow, const Answer& answer,
                                         const std::string& defaultProxyServer);
  // The header of a flow's datagrams (its endpoints, TLV 0xA6 "01").
  static Result<Bytes> WriteHeader(const Flow& flow);
  // The gateway's address for its text, from resolved_ when it was looked up before.
  Result<asio::ip::udp::endpoint> ResolveGateway(const std::string& proxyserver, bool udp6);
  std::shared_ptr<GatewaySocket> SocketFor(const std::shared_ptr<Context>& ctx, const Flow& flow,
                                           const Credentials& credentials,
                                           const asio::ip::udp::endpoint& gateway,
                                           tun::ReadWriterTun& writter);
  void RequestCheck(const std::shared_ptr<Context>& ctx);
  void EnsureRunning();
  // Waits until the I/O thread completed waiter; false when the relay stops or ctx is cancelled
  // first.
  bool Await(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Waiter>& waiter);
  bool Stopping();

  // --- receive side (udp_listener.cpp), on the I/O thread ---
  // What a listener keeps from one batch of replies to the next (its buffers, the packets'
  // writer), so that a reply allocates nothing of its own.
  struct ReplyListener;
  asio::awaitable<void> ListenResponses(std::shared_ptr<GatewaySocket> udpConn);
  asio::awaitable<void> Monitor(std::shared_ptr<GatewaySocket> udpConn);
  // Handles one reply; the access token when the reply asks for a reset notification.
  std::optional<std::string> HandleReply(GatewaySocket& udpConn, ReplyListener& listener,
                                         ByteView datagram);
  // The line a reply that can't be used is dropped with.
  void LogRejected(GatewaySocket& udpConn, const protocol::ReplyError& error);
  // A data reply as an IP packet into the adapter (held back a moment where the adapter takes
  // several of a flow in one write).
  void WriteReply(GatewaySocket& udpConn, ReplyListener& listener,
                  const protocol::GatewayReply& reply);
  template <class Ready>
  asio::awaitable<void> WaitUntil(GatewaySocket& udpConn, Clock::time_point deadline, Ready ready);
  asio::awaitable<void> Notify(void (bridge::BridgeInf::*event)(std::int32_t, const std::string&,
                                                                const std::string&,
                                                                const std::string&),
                               std::string apptoken, std::string ipport, std::string gwipport);
  void TakeCheck();
  void WakeMonitors();
  void CloseAll();
  // Marks waiter done (from the I/O thread) and wakes its caller.
  void Complete(const std::shared_ptr<Waiter>& waiter);

  // A connection event from the consumer's thread, given up when ctx is cancelled.
  void NotifyAndWait(const std::shared_ptr<Context>& ctx,
                     void (bridge::BridgeInf::*event)(std::int32_t, const std::string&,
                                                      const std::string&, const std::string&),
                     const std::string& apptoken, const std::string& ipport,
                     const std::string& gwipport);

  bridge::BridgeInf& bridge_;
  const UdpRelayOptions options_;
  RepeatedLines lines_;
  // Where the bridge's calls run, and those calls, which Stop ends: the questions (a knock, an
  // HTTPS request: seconds) are cut loose, the notifications waited for.
  const asio::any_io_executor policy_;
  CallsInFlight asks_;
  CallsInFlight notifications_;

  // Module state.
  ConcurrentMap<udpConnCacheItem> udpConnCache_;
  ConcurrentMap<std::string> appIdTokenCache_;
  std::atomic<Clock::time_point> lastInactiveSentTimeV_;

  // Held by ProxyUDP for a whole packet and by Stop, so no socket is made while stopping.
  std::mutex lifecycle_mutex_;
  // Gateway addresses by their text and network, guarded by lifecycle_mutex_.
  struct ResolvedGateway {
    asio::ip::udp::endpoint endpoint;
    Clock::time_point expires;
  };
  static constexpr std::size_t kResolvedLimit = 256;
  static constexpr std::chrono::seconds kNameLifetime{60};
  std::map<std::pair<std::string, bool>, ResolvedGateway> resolved_;
  // The flows' answers (guarded by lifecycle_mutex_), by a hash of their endpoints, and the
  // buffer their datagrams are sealed in.
  std::unique_ptr<FlowEntry[]> flows_;
  std::atomic<std::uint64_t> answersGeneration_{1};
  // Counts the writes to appIdTokenCache_ (ProxyUDP's thread only): an entry whose own write is
  // the latest need not write again.
  std::uint64_t tokenWrites_ = 0;
  DatagramSealer sealer_;
  // The datagrams sealed and not yet sent (guarded by lifecycle_mutex_), all for one socket, in
  // one buffer that grows to the largest batch seen and then stays.
  Bytes pendingBytes_;
  std::size_t pendingUsed_ = 0;
  std::unique_ptr<Pending[]> pending_;
  std::size_t pendingCount_ = 0;
  std::shared_ptr<GatewaySocket> pendingSocket_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;

  // Waiting callers; stopped_ is set while Stop runs.
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  bool stopped_ = false;

  // I/O thread only.
  std::vector<std::shared_ptr<GatewaySocket>> gateways_;
  // `checkchan`: a pending request (capacity 1) and the callers waiting to put the next one.
  bool checkPending_ = false;
  std::deque<std::shared_ptr<Waiter>> checkPushers_;
  bool closing_ = false;
};

}  // namespace maro::proxy::udp
