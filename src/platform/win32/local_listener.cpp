/*
 * Prepares Windows sockets for a local listener and receives UDP datagrams with their addresses.
 * PrepareLocalListener sets the socket options, ClassifyAcceptError sorts accept failures,
 * ReportDatagramDestination asks the socket to attach each datagram's destination, and
 * ReceiveWaitingDatagram takes one waiting datagram through WSARecvMsg. Destination and interface
 * index are filled from control messages, so they keep their defaults unless
 * ReportDatagramDestination was called on the socket first. ReceiveWaitingDatagram leaves the
 * socket in non-blocking mode after it returns.
 */
#include "platform/local_listener.h"

#include <winsock2.h>

#include <mswsock.h>
#include <ws2tcpip.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

SOCKET Handle(NativeSocket socket) {
  return static_cast<SOCKET>(socket);
}

std::string SocketErrorText(int error) {
  return win32_impl::ErrorText(static_cast<DWORD>(error));
}

// Options are passed as a DWORD, the width Winsock takes for its boolean options; the option's
// name only labels the error text.
Status SetOption(NativeSocket socket, int level, int option, DWORD value, const char* name) {
  if (::setsockopt(Handle(socket), level, option, reinterpret_cast<const char*>(&value),
                   sizeof value) != 0) {
    return Fail(std::string("setsockopt ") + name + ": " + SocketErrorText(::WSAGetLastError()));
  }
  return {};
}

IpAddress FromV4(const in_addr& address) {
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &address, bytes.size());
  return IpAddress::V4(bytes);
}

IpAddress FromV6(const in6_addr& address) {
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &address, bytes.size());
  return IpAddress::V6(bytes);
}

// The sender's address; false for a family that is neither IPv4 nor IPv6.
bool ReadSender(const sockaddr_storage& from, ReceivedDatagram& datagram) {
  if (from.ss_family == AF_INET6) {
    // The address is copied out of the sockaddr_storage into the typed struct rather than read
    // through a cast; only IPv6 carries a scope id.
    sockaddr_in6 v6;
    std::memcpy(&v6, &from, sizeof v6);
    datagram.sender = FromV6(v6.sin6_addr);
    datagram.sender_port = ntohs(v6.sin6_port);
    datagram.sender_scope_id = v6.sin6_scope_id;
    return true;
  }
  if (from.ss_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &from, sizeof v4);
    datagram.sender = FromV4(v4.sin_addr);
    datagram.sender_port = ntohs(v4.sin_port);
    return true;
  }
  return false;
}

// If both IPv6 and IPv4 packet info are present, the one read last wins; with neither, destination
// and interface_index are left as they were.
void ReadDestination(WSAMSG& message, ReceivedDatagram& datagram) {
  for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c != nullptr;
       c = WSA_CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      datagram.destination = FromV6(info.ipi6_addr);
      datagram.interface_index = static_cast<std::uint32_t>(info.ipi6_ifindex);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
      datagram.destination = FromV4(info.ipi_addr);
      datagram.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
    }
  }
}

// WSARecvMsg is an extension function: its address comes from the socket's provider.
Result<LPFN_WSARECVMSG> RecvMsgFunction(SOCKET socket) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG function = nullptr;
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function,
                 sizeof function, &returned, nullptr, nullptr) != 0 ||
      function == nullptr) {
    return Fail("WSAIoctl WSARecvMsg: " + SocketErrorText(::WSAGetLastError()));
  }
  return function;
}

}  // namespace

Status PrepareLocalListener(NativeSocket socket, ListenerProtocol protocol) {
  if (auto st = SetOption(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, TRUE, "SO_EXCLUSIVEADDRUSE");
      !st) {
    return st;
  }
  // SO_EXCLUSIVEADDRUSE applies to both protocols; only UDP sockets also get the connection-reset
  // change below.
  if (protocol == ListenerProtocol::Tcp) return {};
  // FALSE keeps an ICMP port-unreachable answer to an earlier send from failing a later receive
  // with WSAECONNRESET.
  BOOL report = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(Handle(socket), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned,
                 nullptr, nullptr) != 0) {
    return Fail("WSAIoctl SIO_UDP_CONNRESET: " + SocketErrorText(::WSAGetLastError()));
  }
  return {};
}

bool SystemIsShort(int error_number) {
  // Too many open sockets (WSAEMFILE) or no buffer space (WSAENOBUFS).
  return error_number == WSAEMFILE || error_number == WSAENOBUFS;
}

// Resource shortage gives Exhausted, a connection dropped before it was taken gives
// ConnectionLost, and any other code gives ListenerBroken.
AcceptFailure ClassifyAcceptError(int error_number) {
  if (SystemIsShort(error_number)) return AcceptFailure::Exhausted;
  switch (error_number) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETDOWN:
      return AcceptFailure::ConnectionLost;
    default:
      return AcceptFailure::ListenerBroken;
  }
}

Status ReportDatagramDestination(NativeSocket socket) {
  // The IPv6 option is set first; if it fails, the IPv4 one is not tried.
  if (auto st = SetOption(socket, IPPROTO_IPV6, IPV6_PKTINFO, TRUE, "IPV6_PKTINFO"); !st) {
    return st;
  }
  return SetOption(socket, IPPROTO_IP, IP_PKTINFO, TRUE, "IP_PKTINFO");
}

Result<std::optional<ReceivedDatagram>> ReceiveWaitingDatagram(NativeSocket native,
                                                               std::span<std::uint8_t> buffer) {
  const SOCKET socket = Handle(native);
  // The extension pointer is looked up again on each call.
  auto receive = RecvMsgFunction(socket);
  if (!receive) return std::unexpected(receive.error());
  // Never block: the socket is put in non-blocking mode (overlapped operations are unaffected).
  u_long nonBlocking = 1;
  if (::ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
    return Fail("ioctlsocket FIONBIO: " + SocketErrorText(::WSAGetLastError()));
  }
  sockaddr_storage from{};
  WSABUF data;
  // A span longer than ULONG can count is received into its first ULONG_MAX bytes.
  data.len = buffer.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(buffer.size());
  data.buf = reinterpret_cast<char*>(buffer.data());
  // Room for one IPv6 and one IPv4 packet-info message, aligned for the control header.
  alignas(WSACMSGHDR)
      std::array<char, WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + WSA_CMSG_SPACE(sizeof(IN_PKTINFO))>
          control{};
  // The loop repeats only after WSAEINTR; every other outcome returns.
  for (;;) {
    // The message is rebuilt on each pass because the call may shorten namelen and Control.len.
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&from);
    message.namelen = sizeof from;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.buf = control.data();
    message.Control.len = static_cast<ULONG>(control.size());
    DWORD received = 0;
    ReceivedDatagram datagram;
    if ((*receive)(socket, &message, &received, nullptr, nullptr) != 0) {
      const int error = ::WSAGetLastError();
      if (error == WSAEINTR) continue;
      if (error == WSAEWOULDBLOCK) return std::nullopt;
      // A datagram longer than the buffer: its start is in the buffer, the rest is dropped.
      if (error != WSAEMSGSIZE) return Fail("WSARecvMsg: " + SocketErrorText(error));
      // The size is then the buffer length: a 2000-byte datagram received into a 1500-byte buffer
      // reports 1500.
      received = data.len;
    }
    datagram.size = static_cast<std::size_t>(received);
    // An unknown sender family fails the whole receive, even though the datagram has already been
    // taken off the socket.
    if (!ReadSender(from, datagram)) {
      return Fail("WSARecvMsg: sender of an unknown address family");
    }
    ReadDestination(message, datagram);
    return datagram;
  }
}

}  // namespace maro::platform
