// How UDP endpoints and connected UDP sockets are named in error texts.
#pragma once

#include <asio.hpp>
#include <string>
#include <system_error>

#include "common/address.h"

namespace maro::proxy::protocol {

// "a.b.c.d:port" or "[v6]:port".
inline std::string UdpEndpointText(const asio::ip::udp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), endpoint.port());
}

// "local->remote" of a connected socket.
inline std::string UdpConnText(const asio::ip::udp::socket& socket) {
  std::error_code ignored;
  return UdpEndpointText(socket.local_endpoint(ignored)) + "->" +
         UdpEndpointText(socket.remote_endpoint(ignored));
}

}  // namespace maro::proxy::protocol
