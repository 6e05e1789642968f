// The local listeners: one TCP listener that receives every flow the converter redirects (and
// the connections the filter library diverts), and UDP listeners for the DNS ports. They run as
// coroutines on a strand of the data plane's io_context and stop when ctx is cancelled. Their
// sockets take their port through the platform's listener seam, so no other socket can share
// it, and they serve only what came through the adapter or from this machine
// (netstack/listener_admission.h); the rest is dropped with a debug line.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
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

// Why a TCP listener ended before its context was cancelled.
struct ListenFailure {
  // True when the port itself can't be had (binding or listening on it failed): another port
  // may do. False when the listener stopped for a reason another port would not cure (the
  // system was short of descriptors or memory while opening the socket, or the listening socket
  // broke); listening on the same port again is the cure, and keeps the flows' port.
  bool port_unusable = false;
  Error error;
};
using ListenStatus = std::expected<void, ListenFailure>;

// How long the listener waits before it accepts again after the system ran short of
// descriptors or memory (and the port selection before it listens again on the same port).
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Listens on port on all local addresses, IPv4 and IPv6, until ctx is cancelled (no error) or
// the listener can't go on (the failure). A failed accept that passes by itself (the system
// short of descriptors or memory, a connection lost before it was taken) is logged and
// accepting goes on, after kAcceptRetryPause where the system is short. Connections that came
// neither through the adapter nor from this machine are reset. Must run on a strand.
asio::awaitable<ListenStatus> ListenTCP(std::shared_ptr<Context> ctx, std::uint16_t port,
                                        TcpDispatch dispatch);

using UdpPacketHandler =
    std::function<void(std::shared_ptr<asio::ip::udp::socket> listenerConn,
                       asio::ip::udp::endpoint fromaddr, std::vector<std::uint8_t> data)>;

// Receives datagrams on port on all local addresses until ctx is cancelled or receiving fails;
// onPkt runs on the listener's own task for each datagram that came through the adapter or from
// this machine, the others are dropped. Must run on a strand.
asio::awaitable<Status> ListenUDP(std::shared_ptr<Context> ctx, std::uint16_t port,
                                  UdpPacketHandler onPkt);

}  // namespace maro::netstack
