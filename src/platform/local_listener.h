// The data plane's local listeners as the system sees them: how their sockets take a port, which
// accept errors pass by themselves, and where a datagram was sent to and through which
// interface it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/address.h"
#include "common/result.h"
#include "platform/socket_io.h"

namespace maro::platform {

enum class ListenerProtocol { Tcp, Udp };

// Options for a listener socket that is open but not bound yet. Afterwards the port belongs to
// this socket alone: while it is open, no other socket of any process binds the same port, on
// the wildcard address or on a more specific one, with or without options of its own; a TCP
// port whose earlier connections linger in TIME_WAIT can still be bound again.
//   Linux:   TCP: SO_REUSEADDR, for the TIME_WAIT case only: Linux never lets a second socket
//            bind a port on which a socket listens (only SO_REUSEPORT on both would, and we
//            never set it). UDP: no option at all, since SO_REUSEADDR on a datagram socket lets
//            any later socket that also sets it share the port.
//   Windows: SO_EXCLUSIVEADDRUSE = TRUE on TCP and UDP, and never SO_REUSEADDR: there
//            SO_REUSEADDR, or a plain bind to a more specific address than ours, would let
//            another socket take the same port, and with it the redirected flows. (A port with
//            connections in TIME_WAIT then stays unusable until they end; the port selection
//            moves down in that case.) UDP also gets SIO_UDP_CONNRESET = FALSE, so an ICMP port
//            unreachable drawn by an answer to a vanished asker does not fail the next receive.
Status PrepareLocalListener(NativeSocket socket, ListenerProtocol protocol);

// Whether error_number (the system's own: errno on Linux, the WSA error on Windows) says that the
// system is short of descriptors or memory for the moment (Linux: EMFILE, ENFILE, ENOBUFS,
// ENOMEM; Windows: WSAEMFILE, WSAENOBUFS): waiting is the cure, not another port.
bool SystemIsShort(int error_number);

// What a failed accept means for the listener.
enum class AcceptFailure {
  // The system is short of descriptors or memory (SystemIsShort). The connection waits in the
  // backlog: accept again after a short pause.
  Exhausted,
  // That one connection failed before it was taken: accept the next one at once. Linux:
  // ECONNABORTED, EPERM (a firewall rule), and the network errors that Linux passes on from the
  // pending connection (EPROTO, ENOPROTOOPT, ENETDOWN, ENETUNREACH, EHOSTDOWN, EHOSTUNREACH,
  // ENONET, EOPNOTSUPP). Windows: WSAECONNRESET, WSAECONNABORTED, WSAENETDOWN.
  ConnectionLost,
  // The listening socket itself is closed or broken; listen again.
  ListenerBroken,
};
// error_number is the system's own, as for SystemIsShort.
AcceptFailure ClassifyAcceptError(int error_number);

// Asks the system to tell, for each datagram received on this (dual-stack IPv6) socket, the
// address it was sent to and the interface it came in on. Linux: IPV6_RECVPKTINFO, and
// IP_PKTINFO for IPv4 datagrams. Windows: IPV6_PKTINFO and IP_PKTINFO, read back through
// WSARecvMsg.
Status ReportDatagramDestination(NativeSocket socket);

struct ReceivedDatagram {
  std::size_t size = 0;
  // The sender. An IPv4 sender on a dual-stack socket is in its IPv4-mapped form; scope_id is
  // the zone of an IPv6 link-local sender (0 otherwise).
  IpAddress sender;
  std::uint16_t sender_port = 0;
  std::uint32_t sender_scope_id = 0;
  // Where the datagram was sent to and the index of the interface it came in on, when the
  // system told (see ReportDatagramDestination).
  std::optional<IpAddress> destination;
  std::uint32_t interface_index = 0;
};

// Takes the datagram waiting on the socket into buffer without ever blocking (Linux: recvmsg
// with MSG_DONTWAIT; Windows: WSARecvMsg on a socket in non-blocking mode). Nothing when no
// datagram is waiting. A datagram longer than buffer is cut to its size.
Result<std::optional<ReceivedDatagram>> ReceiveWaitingDatagram(NativeSocket socket,
                                                               std::span<std::uint8_t> buffer);

}  // namespace maro::platform
