// The application TCP relay: one captured connection of a protected application, relayed to the
// application's gateway behind the PROXY header (TLS) or through a SOCKS5 server.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "common/context.h"
#include "platform/tcp_options.h"
#include "proxy/protocol/dialer.h"
#include "proxy/relay_log.h"
#include "proxy/relay_socket.h"
#include "proxy/relays.h"

namespace maro::proxy {

struct TcpRelayOptions {
  // Where the bridge's blocking calls run, never on an I/O thread.
  asio::any_io_executor policy_executor;
  // Trust anchors for the gateways' certificates.
  protocol::TlsTrust trust;
  // Keep-alive on both connections of a flow (the production timings unless a test shortens
  // them).
  platform::KeepAlive keepAlive = RelayKeepAlive();
  // The longest each step of opening the gateway connection may take: the TCP connect, then the
  // TLS handshake with the header, or the SOCKS5 handshake. Cancelling the data plane's context
  // ends a pending step at once.
  std::chrono::milliseconds handshakeTimeout = protocol::kHandshakeTimeout;
};

// ProxyTCP as the data plane calls it, asking `bridge` for the gateway and credentials.
ProxyTCPFn MakeProxyTCP(bridge::BridgeInf& bridge, TcpRelayOptions options);

}  // namespace maro::proxy
