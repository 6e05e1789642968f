// Several datagrams per system call on a connected datagram socket, where the system allows it
// (Linux: sendmmsg and recvmmsg). Elsewhere each datagram keeps a call of its own behind the same
// interface, so callers batch the same way on every system.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include "common/result.h"
#include "platform/socket_io.h"

namespace maro::platform {

// How many datagrams one call hands to the system at most; callers size their batches by it.
inline constexpr std::size_t kDatagramBatch = 64;

// One datagram to send, and after SendDatagrams the bytes the system took of it (a datagram is
// sent whole or not at all, so this is its size unless the system says otherwise).
struct OutgoingDatagram {
  std::span<const char> data;
  std::size_t sent = 0;
};

// What one SendDatagrams call did: the first `sent` datagrams went out. When that is fewer than
// were given, datagram number `sent` failed with `failure` and those after it were not tried;
// the caller drops the failed one and goes on with the rest.
struct BatchSent {
  std::size_t sent = 0;
  Status failure;
};

// Sends the datagrams in order, from any thread. A send buffer that stays full for `timeout`
// fails the datagram it holds up (as SendDatagram does); so does what the system reports for
// the peer (e.g. a refusal) or for the datagram (too long).
BatchSent SendDatagrams(NativeSocket socket, std::span<OutgoingDatagram> datagrams,
                        std::chrono::milliseconds timeout);

// A buffer for one received datagram; after ReceiveDatagrams, `size` bytes of it hold the
// datagram, cut to the buffer's length when it was longer (`cut` then says so).
struct IncomingDatagram {
  std::span<char> buffer;
  std::size_t size = 0;
  bool cut = false;
};

// Takes the datagrams already waiting on the socket, never waiting for one: the count filled, in
// order of arrival; 0 when none is waiting. As many per call as the system allows (one on
// systems without a batch call). A failure comes back only when no datagram was taken.
Result<std::size_t> ReceiveDatagrams(NativeSocket socket, std::span<IncomingDatagram> datagrams);

}  // namespace maro::platform
