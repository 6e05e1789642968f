// The TCP legs of the application and global relays: both the application's connection and the
// gateway's get keep-alive and TCP_NODELAY, so that a peer which vanishes without a reset ends
// its flow instead of holding two sockets and their buffers until the data plane stops.
#pragma once

#include <asio.hpp>

#include "common/log.h"
#include "platform/tcp_options.h"

namespace maro::proxy {

// The production timings: the first probe after 15 s of silence, then three more 5 s apart, so
// a vanished peer is found within 30 s, well inside the minute an application or a user waits
// before giving up; three probes ride out one or two lost on a poor link. Tests shorten them.
inline platform::KeepAlive RelayKeepAlive() {
  return platform::KeepAlive{};
}

// Tunes one leg; a failure (the peer may be gone already) is logged and the relay goes on.
inline void TuneLeg(asio::ip::tcp::socket& socket, const platform::KeepAlive& keepAlive) {
  if (!socket.is_open()) return;
  const auto tuned = platform::TuneRelaySocket(
      static_cast<platform::NativeSocket>(socket.native_handle()), keepAlive);
  if (!tuned) logging::Error(tuned.error());
}

}  // namespace maro::proxy
