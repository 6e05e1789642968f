// The SOCKS5 client (RFC 1928) behind the relay's dialer abstraction: CONNECT without
// authentication, straight to the SOCKS5 server; no header, no TLVs, no TLS.
#pragma once

#include <memory>
#include <string>

#include "proxy/protocol/dialer.h"

namespace maro::proxy::protocol {

class SOCKS5Dialer final : public Dialer {
 public:
  // Use NewSOCKS5Dialer.
  explicit SOCKS5Dialer(tcp::endpoint server) : server_(std::move(server)) {}

  // Connects to the server, offers "no authentication" (05 01 00), and asks it to CONNECT to
  // `addr` ("a.b.c.d:port", "[v6]:port" or "name:port", sent as IPv4, IPv6 or domain name). The
  // returned stream carries the payload from then on. Errors name the server and, for a refusal,
  // the reply code's meaning, e.g. "socks connect tcp 127.0.0.1:1080->203.0.113.7:443: connection
  // refused (reply 0x05)". The connect and the handshake are each bounded by the dialer's limits
  // ("...: i/o timeout", "...: context canceled"). On error the connection is closed and no
  // stream is returned.
  asio::awaitable<DialResult> Dial(std::string network, std::string addr) override;

 private:
  tcp::endpoint server_;
};

// `network` must be "tcp"; `server` is "a.b.c.d:port" or "[v6]:port" (an empty host: see
// ResolveGatewayAddr).
Result<std::shared_ptr<SOCKS5Dialer>> NewSOCKS5Dialer(std::string network, std::string server);

// The meaning of a SOCKS5 reply code ("general SOCKS server failure", ...; "unknown code" else).
std::string Socks5ReplyText(std::uint8_t code);

}  // namespace maro::proxy::protocol
