// Options for the relays' long-lived TCP connections: keep-alive probes that find a peer which
// vanished without a reset (a cut link, a gateway that lost power), and no coalescing of small
// writes, which would delay interactive traffic behind a relay by up to an acknowledgement time.
#pragma once

#include <chrono>

#include "common/result.h"
#include "platform/socket_io.h"

namespace maro::platform {

// When a silent peer counts as gone.
struct KeepAlive {
  std::chrono::seconds idle{15};     // silence before the first probe
  std::chrono::seconds interval{5};  // between unanswered probes
  int count = 3;                     // unanswered probes before the connection fails

  // The longest a vanished peer goes unnoticed: idle + interval × count.
  std::chrono::seconds Limit() const { return idle + interval * count; }
};

// Turns on keep-alive with these timings and TCP_NODELAY on a connected TCP socket. Probes are
// only sent while nothing is waiting to be acknowledged, so data that stays unacknowledged for
// Limit() fails the connection as well; otherwise a peer that vanished mid-transfer would be
// retried for a quarter of an hour. Errors name the option that could not be set.
Status TuneRelaySocket(NativeSocket socket, const KeepAlive& keepAlive);

}  // namespace maro::platform
