// The application TCP relay: one captured connection of a protected application, relayed to the
// application's gateway behind the PROXY header (TLS) or through a SOCKS5 server.
#pragma once

#include <asio.hpp>
#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "common/context.h"
#include "proxy/protocol/dialer.h"
#include "proxy/relay_log.h"
#include "proxy/relays.h"

namespace maro::proxy {

struct TcpRelayOptions {
  // Where the bridge's blocking calls run, never on an I/O thread.
  asio::any_io_executor policy_executor;
  // Trust anchors for the gateways' certificates.
  protocol::TlsTrust trust;
};

// ProxyTCP as the data plane calls it, asking `bridge` for the gateway and credentials.
ProxyTCPFn MakeProxyTCP(bridge::BridgeInf& bridge, TcpRelayOptions options);

}  // namespace maro::proxy
