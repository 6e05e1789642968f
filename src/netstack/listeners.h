// The local listeners: one TCP listener that receives every flow the converter redirects (and
// the connections the filter library diverts), and UDP listeners for the DNS ports. They run as
// coroutines on a strand of the data plane's io_context and stop when ctx is cancelled.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "netstack/port_map.h"

namespace maro::netstack {

// "address:port", or "[address]:port" for IPv6, in the converter's key form (an IPv4 peer of a
// dual-stack socket prints as plain IPv4).
std::string EndpointText(const asio::ip::address& address, std::uint16_t port);

struct TcpDispatch {
  // Where accepted connections and their tasks run (not the listener's strand).
  asio::any_io_executor conn_executor;
  const PortMap* port_map = nullptr;
  // The real destination of a connection the converter did not redirect: (address without
  // brackets, port). Blocking work must happen off the I/O threads.
  std::function<asio::awaitable<std::pair<std::string, std::int32_t>>(std::string srcip,
                                                                      std::int32_t srcport)>
      transparent_dst;
  // Runs on a task of its own for each accepted connection.
  std::function<asio::awaitable<void>(asio::ip::tcp::socket conn, std::string realRemoteAddr)>
      onNewConn;
};

// Listens on port on all local addresses, IPv4 and IPv6, until ctx is cancelled (no error) or
// binding or accepting fails (the error). Must run on a strand.
asio::awaitable<Status> ListenTCP(std::shared_ptr<Context> ctx, std::uint16_t port,
                                  TcpDispatch dispatch);

using UdpPacketHandler =
    std::function<void(std::shared_ptr<asio::ip::udp::socket> listenerConn,
                       asio::ip::udp::endpoint fromaddr, std::vector<std::uint8_t> data)>;

// Receives datagrams on port on all local addresses until ctx is cancelled or receiving fails;
// onPkt runs on the listener's own task. Must run on a strand.
asio::awaitable<Status> ListenUDP(std::shared_ptr<Context> ctx, std::uint16_t port,
                                  UdpPacketHandler onPkt);

}  // namespace maro::netstack
