#include "platform/socket_io.h"

#include <winsock2.h>

#include <ws2tcpip.h>

#include <climits>
#include <string>

#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::ErrorText;

SOCKET Handle(NativeSocket socket) {
  return static_cast<SOCKET>(socket);
}

std::string SocketErrorText() {
  return ErrorText(static_cast<DWORD>(::WSAGetLastError()));
}

// Winsock takes lengths as int: a longer buffer is used up to INT_MAX bytes per call.
int Length(std::size_t size) {
  return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

INT PollMilliseconds(std::chrono::microseconds timeout) {
  if (timeout.count() <= 0) return 0;
  // Round up, so a short wait is a wait and not a busy poll.
  const auto ms = (timeout.count() + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<INT>(ms);
}

WaitResult Wait(NativeSocket socket, SHORT events, std::chrono::microseconds timeout) {
  WSAPOLLFD pfd{};
  pfd.fd = Handle(socket);
  pfd.events = events;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    pfd.revents = 0;
    const int ready = ::WSAPoll(&pfd, 1, PollMilliseconds(left));
    // An error or a hang-up pending counts as ready: the next call reports it.
    if (ready > 0) return (pfd.revents & POLLNVAL) != 0 ? WaitResult::Failed : WaitResult::Ready;
    if (ready == 0) return WaitResult::Timeout;
    if (::WSAGetLastError() != WSAEINTR) return WaitResult::Failed;
  }
}

std::optional<SocketEndpoint> Endpoint(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketEndpoint{text, ntohs(v4->sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return SocketEndpoint{text, ntohs(v6->sin6_port)};
  }
  return std::nullopt;
}

// Owns a second handle to the listening socket, made with WSADuplicateSocketW: the socket lives
// on while either handle is open, so Stop never acts on an unrelated socket that reused a
// closed handle's value.
class DuplicateStopper final : public ListenerStopper {
 public:
  explicit DuplicateStopper(SOCKET socket) : socket_(socket) {}
  ~DuplicateStopper() override { ::closesocket(socket_); }
  DuplicateStopper(const DuplicateStopper&) = delete;
  DuplicateStopper& operator=(const DuplicateStopper&) = delete;

  // Windows may refuse shutdown on a listening socket (WSAENOTCONN) and then keeps accepting
  // through the owner's handle: only closing that handle ends the listener for good.
  void Stop() override {
    ::shutdown(socket_, SD_BOTH);
    // Aborts an accept blocked on the socket, whichever handle it was started through.
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket_), nullptr);
  }

 private:
  SOCKET socket_;
};

}  // namespace

WaitResult WaitReadable(NativeSocket socket, std::chrono::microseconds timeout) {
  return Wait(socket, POLLRDNORM, timeout);
}

WaitResult WaitWritable(NativeSocket socket, std::chrono::microseconds timeout) {
  return Wait(socket, POLLWRNORM, timeout);
}

Result<std::size_t> ReceiveSome(NativeSocket socket, std::span<char> buffer) {
  for (;;) {
    const int n = ::recv(Handle(socket), buffer.data(), Length(buffer.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = ::WSAGetLastError();
    // A socket shut down by ShutdownSocket reads as the end of the stream, as on Linux.
    if (error == WSAESHUTDOWN) return std::size_t{0};
    if (error != WSAEINTR) return Fail("recv: " + ErrorText(static_cast<DWORD>(error)));
  }
}

Result<std::size_t> SendSome(NativeSocket socket, std::span<const char> data) {
  // Windows raises no signal for a peer that has gone away; the send fails instead.
  for (;;) {
    const int n = ::send(Handle(socket), data.data(), Length(data.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (::WSAGetLastError() != WSAEINTR) return Fail("send: " + SocketErrorText());
  }
}

Result<std::size_t> SendDatagram(NativeSocket socket, std::span<const char> data,
                                 std::chrono::milliseconds timeout) {
  // Only a socket in non-blocking mode lets the wait below keep the deadline; Asio's overlapped
  // operations on the socket are unaffected by the mode.
  u_long nonBlocking = 1;
  if (::ioctlsocket(Handle(socket), FIONBIO, &nonBlocking) != 0) {
    return Fail("ioctlsocket FIONBIO: " + SocketErrorText());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int n = ::send(Handle(socket), data.data(), Length(data.size()), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int error = ::WSAGetLastError();
    if (error == WSAEINTR) continue;
    if (error != WSAEWOULDBLOCK) return Fail("send: " + ErrorText(static_cast<DWORD>(error)));
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitWritable(socket, left) != WaitResult::Ready) {
      return Fail("send: " + ErrorText(WSAEWOULDBLOCK));
    }
  }
}

void ShutdownSocket(NativeSocket socket) {
  ::shutdown(Handle(socket), SD_BOTH);
}

void CloseSocket(NativeSocket socket) {
  ::closesocket(Handle(socket));
}

std::optional<SocketEndpoint> PeerEndpoint(NativeSocket socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getpeername(Handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return Endpoint(address);
}

std::optional<SocketEndpoint> LocalEndpoint(NativeSocket socket) {
  sockaddr_storage address{};
  int length = sizeof address;
  if (::getsockname(Handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return Endpoint(address);
}

Status PrepareListener(NativeSocket /*socket*/) {
  // Windows' default already fits: a port whose connections linger in TIME_WAIT binds again,
  // and a second listener on the port fails to bind unless it sets SO_REUSEADDR itself.
  // SO_REUSEADDR here would let any other socket take the port; SO_EXCLUSIVEADDRUSE would keep
  // the port unusable for minutes after a restart while closed connections linger.
  return {};
}

Result<std::unique_ptr<ListenerStopper>> MakeListenerStopper(NativeSocket listener) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(Handle(listener), ::GetCurrentProcessId(), &info) != 0) {
    return Fail("duplicate listening socket: " + SocketErrorText());
  }
  const SOCKET duplicate = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                        &info, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (duplicate == INVALID_SOCKET) {
    return Fail("duplicate listening socket: " + SocketErrorText());
  }
  return std::make_unique<DuplicateStopper>(duplicate);
}

}  // namespace maro::platform
