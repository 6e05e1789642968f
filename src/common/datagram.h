#pragma once
// Reading UDP datagrams whole.
#include <cstddef>

namespace maro {

// What every datagram read is made into. No UDP datagram carries more than 65527 bytes (65535
// less the UDP header, IPv6), so none is ever longer than the buffer: on Windows such a read
// fails (WSAEMSGSIZE) yet also posts its completion to the completion port, and Asio, having
// completed the operation already, would take that second completion for another operation.
// Readers that keep less cut the datagram to their own length afterwards.
inline constexpr std::size_t kDatagramReadBuffer = 65536;

}  // namespace maro
