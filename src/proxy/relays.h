// The relays' entry points as the data plane calls them. The data plane owns a RelaySet so that
// tests and the lab can plug in relays of their own; DefaultRelays() is what the engine runs.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "netstack/ip_packet.h"
#include "tun/device.h"

namespace maro::proxy {

// An application TCP flow that came through the adapter, to the real destination
// realRemoteAddr ("address:port", "[address]:port" for IPv6). The relay owns the connection.
using ProxyTCPFn = std::function<asio::awaitable<void>(
    std::shared_ptr<Context> ctx, asio::ip::tcp::socket c, std::string proxyType,
    std::string defaultProxyServer, std::string realRemoteAddr)>;

// A connection that reached the listener without passing the adapter (diverted in global mode).
using ProxyRawTCPFn = std::function<asio::awaitable<void>(
    std::shared_ptr<Context> ctx, asio::ip::tcp::socket c, std::string realRemoteAddr)>;

// One captured UDP packet; replies go into the adapter through writter. Called by the data
// plane's single UDP consumer, one packet after the other; must return promptly once ctx is
// cancelled.
using ProxyUDPFn =
    std::function<void(std::shared_ptr<Context> ctx, std::unique_ptr<netstack::OwnedPacket> pkt,
                       std::string defaultProxyServer, tun::ReadWriterTun& writter)>;

// Captured UDP packets in the order they were captured, handed over together when several were
// waiting: the same as ProxyUDP for each of them in turn, in fewer steps. The packets stay the
// caller's; the relay is done with them when it returns.
using ProxyUDPBatchFn = std::function<void(
    std::shared_ptr<Context> ctx, std::span<const std::unique_ptr<netstack::OwnedPacket>> pkts,
    std::string defaultProxyServer, tun::ReadWriterTun& writter)>;

// One DNS datagram received on a local DNS port; the answer goes back through listenerConn.
using ProxyDNSFn = std::function<asio::awaitable<void>(
    std::shared_ptr<Context> ctx, std::shared_ptr<asio::ip::udp::socket> listenerConn,
    asio::ip::udp::endpoint fromaddr, std::vector<std::uint8_t> data,
    std::string defaultProxyServer)>;

struct RelaySet {
  ProxyTCPFn ProxyTCP;
  ProxyRawTCPFn ProxyRawTCP;
  ProxyUDPFn ProxyUDP;
  ProxyDNSFn ProxyDNS;
  // Ends what the relays keep between calls (the UDP relay's gateway sockets and their tasks).
  // The data plane calls it once no packet can reach ProxyUDP any more, while the adapter is
  // still open; empty when there is nothing to end.
  std::function<void()> Stop;
  // Optional: when set, the data plane's UDP consumer hands over every packet waiting in its
  // queue at once through this instead of ProxyUDP.
  ProxyUDPBatchFn ProxyUDPBatch;
};

// The relays that need nothing but their arguments. The application TCP relay needs the bridge
// (tcp_relay.h: MakeProxyTCP); until a relay is plugged in, its entry point closes what it is
// given and says so in the log, once per flow.
RelaySet DefaultRelays();

}  // namespace maro::proxy
