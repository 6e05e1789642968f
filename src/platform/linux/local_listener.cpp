/*
 * Socket helpers for listeners: options set before use, a sorting of accept errors by how the
 * caller should react, and reading one waiting datagram with its sender, local destination and
 * arrival interface. ReportDatagramDestination has to be applied to the socket before
 * ReceiveWaitingDatagram can fill destination and interface_index, because only then does the
 * kernel attach packet-info control messages.
 */
#include "platform/local_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/linux/unique_fd.h"

namespace maro::platform {
namespace {

using linux_impl::ErrorText;

int Fd(NativeSocket socket) {
  return static_cast<int>(socket);
}

// Switches a boolean socket option on; name only labels the error.
Status SetFlag(NativeSocket socket, int level, int option, const char* name) {
  const int yes = 1;
  if (::setsockopt(Fd(socket), level, option, &yes, sizeof yes) != 0) {
    return Fail(std::string("setsockopt ") + name + ": " + ErrorText(errno));
  }
  return {};
}

// The bytes stay in network order, as held in the socket structure.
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
  // Each branch copies into a typed address by memcpy; only IPv6 carries a scope id, so an IPv4
  // sender leaves sender_scope_id at its default.
  if (from.ss_family == AF_INET6) {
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

// Walks every control message; if both IPv6 and IPv4 packet info appear, the later one wins, and
// with none the fields keep their defaults.
void ReadDestination(msghdr& message, ReceivedDatagram& datagram) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      datagram.destination = FromV6(info.ipi6_addr);
      datagram.interface_index = static_cast<std::uint32_t>(info.ipi6_ifindex);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      datagram.destination = FromV4(info.ipi_addr);
      datagram.interface_index = static_cast<std::uint32_t>(info.ipi_ifindex);
    }
  }
}

}  // namespace

Status PrepareLocalListener(NativeSocket socket, ListenerProtocol protocol) {
  // Every protocol but Udp gets SO_REUSEADDR.
  if (protocol == ListenerProtocol::Udp) return {};
  return SetFlag(socket, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR");
}

// True for errors meaning descriptors, buffers or memory ran out.
bool SystemIsShort(int error_number) {
  switch (error_number) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Shortages give Exhausted, errors tied to one connection or the network give ConnectionLost, and
// any other error is taken as a broken listener.
AcceptFailure ClassifyAcceptError(int error_number) {
  if (SystemIsShort(error_number)) return AcceptFailure::Exhausted;
  switch (error_number) {
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return AcceptFailure::ConnectionLost;
    default:
      return AcceptFailure::ListenerBroken;
  }
}

Status ReportDatagramDestination(NativeSocket socket) {
  // The IPv6 option goes first; if it fails, the IPv4 one is not tried.
  if (auto st = SetFlag(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, "IPV6_RECVPKTINFO"); !st) {
    return st;
  }
  return SetFlag(socket, IPPROTO_IP, IP_PKTINFO, "IP_PKTINFO");
}

Result<std::optional<ReceivedDatagram>> ReceiveWaitingDatagram(NativeSocket socket,
                                                               std::span<std::uint8_t> buffer) {
  sockaddr_storage from{};
  iovec data{buffer.data(), buffer.size()};
  // Room for one IPv6 and one IPv4 packet-info message, aligned as cmsghdr requires.
  alignas(cmsghdr)
      std::array<char, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))>
          control{};
  for (;;) {
    // Rebuilt on each try because recvmsg rewrites msg_namelen, msg_controllen and msg_flags.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // With MSG_DONTWAIT an empty queue gives EAGAIN at once, returned as an empty optional.
    const ssize_t n = ::recvmsg(Fd(socket), &message, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Fail("recvmsg: " + ErrorText(errno));
    }
    ReceivedDatagram datagram;
    // n counts only the bytes placed in buffer.
    datagram.size = static_cast<std::size_t>(n);
    if (!ReadSender(from, datagram)) return Fail("recvmsg: sender of an unknown address family");
    ReadDestination(message, datagram);
    return datagram;
  }
}

}  // namespace maro::platform
