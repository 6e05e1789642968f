#include "platform/datagram_batch.h"

#include <winsock2.h>

#include <climits>
#include <string>

#include "platform/win32/win_util.h"

namespace maro::platform {

// Winsock has no call that sends several datagrams: one SendDatagram each, stopping at the first
// that fails, as the batch call does elsewhere.
BatchSent SendDatagrams(NativeSocket socket, std::span<OutgoingDatagram> datagrams,
                        std::chrono::milliseconds timeout) {
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    const auto sent = SendDatagram(socket, datagrams[i].data, timeout);
    if (!sent) return {i, std::unexpected(sent.error())};
    datagrams[i].sent = *sent;
  }
  return {datagrams.size(), {}};
}

// One recv a datagram, without waiting: the socket is switched to non-blocking mode (Asio's
// overlapped operations on it are unaffected), and a datagram longer than its buffer comes back
// cut, as WSAEMSGSIZE reports it.
Result<std::size_t> ReceiveDatagrams(NativeSocket socket, std::span<IncomingDatagram> datagrams) {
  const auto handle = static_cast<SOCKET>(socket);
  u_long nonBlocking = 1;
  if (::ioctlsocket(handle, FIONBIO, &nonBlocking) != 0) {
    return Fail("ioctlsocket FIONBIO: " +
                win32_impl::ErrorText(static_cast<DWORD>(::WSAGetLastError())));
  }
  std::size_t taken = 0;
  while (taken < datagrams.size()) {
    auto& datagram = datagrams[taken];
    const int length = datagram.buffer.size() > static_cast<std::size_t>(INT_MAX)
                           ? INT_MAX
                           : static_cast<int>(datagram.buffer.size());
    const int n = ::recv(handle, datagram.buffer.data(), length, 0);
    if (n >= 0) {
      datagram.size = static_cast<std::size_t>(n);
      datagram.cut = false;
      ++taken;
      continue;
    }
    const int error = ::WSAGetLastError();
    if (error == WSAEMSGSIZE) {
      datagram.size = static_cast<std::size_t>(length);
      datagram.cut = true;
      ++taken;
      continue;
    }
    if (error == WSAEINTR) continue;
    if (taken > 0 || error == WSAEWOULDBLOCK) break;
    // A refusal reported by the system for an earlier send (WSAECONNRESET) and the like.
    return Fail("recv: " + win32_impl::ErrorText(static_cast<DWORD>(error)));
  }
  return taken;
}

}  // namespace maro::platform
