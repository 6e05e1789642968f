// The application UDP relay. Every captured UDP packet of a protected application goes to the
// application's gateway as one encrypted, hashed datagram, over one UDP socket per gateway. Each
// gateway socket has a listener that checks and decrypts the gateway's replies and writes them
// into the adapter as complete IP packets, and a liveness monitor that reports a gateway which
// stops answering.
//
// The relay keeps its sockets, caches and tasks in one object made per data plane; its tasks run
// on one I/O thread of its own, and the bridge's notifications from them on a small worker pool.
// Stop ends all of it (sockets closed, tasks finished, threads joined, state cleared); the next
// packet after a Stop starts afresh.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>

#include "bridge/bridge.h"
#include "common/result.h"
#include "proxy/relays.h"

namespace maro::proxy {

struct UdpRelayOptions {
  // How long a liveness monitor waits for its gateway after it took a check request.
  std::chrono::milliseconds aliveWait{std::chrono::seconds(5)};
  // How long no gateway may stay silent before a sent datagram raises a check request.
  std::chrono::milliseconds inactiveLimit{std::chrono::seconds(15)};
  // Least time between two "new connection" notifications for one gateway while it is used.
  std::chrono::milliseconds renotifyInterval{std::chrono::seconds(30)};
  // Where the bridge's calls run (empty: the process's workers). A packet whose bridge call is
  // still running when the data plane's context is cancelled is given up at once. Stop drops the
  // calls that have not begun and waits, for a bounded time, for the notifications inside the
  // bridge, so the relay reports nothing once Stop has returned; a question inside the bridge
  // (seconds, for a knock) runs on, its answer dropped.
  asio::any_io_executor policy_executor;
  // How a gateway's address text is looked up for "udp" (any family) or "udp6" (IPv6 only); the
  // system's resolver when empty. A text is looked up once, not for every packet.
  std::function<Result<asio::ip::udp::endpoint>(const std::string& proxyserver, bool udp6)> resolve;
  // Error lines that a flood of packets or replies would repeat (a gateway that answers garbage,
  // a session without a token): the first of a run is written, the repeats counted and summed up
  // once per this period. Zero writes every line. The clock is the steady clock when empty.
  std::chrono::milliseconds repeatedLinePeriod{std::chrono::seconds(1)};
  // How long the bridge's answer for a flow (its gateway, token and session) serves the flow's
  // next packets before the bridge is asked again; a gateway reported as failed or reset is
  // asked about again at once. Zero, the engine's setting, asks for every packet, so that a new
  // token or gateway reaches the very next datagram; a lifetime saves each packet the hop to
  // the policy workers and the answer's allocations.
  std::chrono::milliseconds answerLifetime{0};
  std::function<std::chrono::steady_clock::time_point()> logClock;
};

// ProxyUDP as the data plane calls it, asking `bridge` for the gateway and credentials. The relay
// lives as long as the returned function (and its copies); the last copy ends it.
ProxyUDPFn MakeProxyUDP(bridge::BridgeInf& bridge, UdpRelayOptions options);

// The same entry point, its batch form (for RelaySet::ProxyUDPBatch), together with the call that ends the relay's sockets and tasks, for a
// RelaySet's ProxyUDP and Stop. Stop may be called from any thread but the relay's own, any
// number of times.
struct UdpRelayFns {
  ProxyUDPFn ProxyUDP;
  ProxyUDPBatchFn ProxyUDPBatch;
  std::function<void()> Stop;
};
UdpRelayFns MakeUdpRelay(bridge::BridgeInf& bridge, UdpRelayOptions options);

}  // namespace maro::proxy
