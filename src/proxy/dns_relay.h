// The DNS relay: one query datagram from a local DNS port, forwarded unchanged to the controller
// (or the default server before login), and the first answer sent back to the asker.
#pragma once

#include <asio.hpp>
#include <chrono>

#include "bridge/bridge.h"
#include "proxy/relays.h"

namespace maro::proxy {

struct DnsRelayOptions {
  // Where the bridge's blocking calls run, never on an I/O thread.
  asio::any_io_executor policy_executor;
  // How long the relay waits for the server's answer.
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(10);
};

// The largest answer relayed: the largest UDP payload over IPv4.
inline constexpr std::size_t kDnsAnswerBuffer = 65507;

// ProxyDNS as the data plane calls it, asking `bridge` where the controller is.
ProxyDNSFn MakeProxyDNS(bridge::BridgeInf& bridge, DnsRelayOptions options);

}  // namespace maro::proxy
