/*
 * Wraps POSIX socket calls for the platform layer, treating each NativeSocket as an int
 * descriptor. Waits go through poll with a deadline fixed once, so a signal shortens the wait
 * rather than restarting it. Receive and send retry on EINTR and hand partial counts back to the
 * caller, while SendDatagram keeps retrying a full buffer until its timeout. Sends pass
 * MSG_NOSIGNAL, so writing to a closed peer gives an error instead of raising SIGPIPE. Endpoint
 * turns addresses into text and a port, and a listener can be stopped from another thread through
 * a duplicate descriptor that shuts the socket down.
 */
#include "platform/socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/linux/unique_fd.h"

namespace maro::platform {
namespace {

using linux_impl::ErrorText;
using linux_impl::UniqueFd;

int Fd(NativeSocket socket) {
  return static_cast<int>(socket);
}

// Converts to poll's milliseconds, rounding up: 1 µs gives 1 ms and 1500 µs gives 2 ms. Zero or
// less gives 0, an immediate check, and anything above INT_MAX milliseconds is clamped to it.
int PollMilliseconds(std::chrono::microseconds timeout) {
  if (timeout.count() <= 0) return 0;
  // Round up, so a short wait is a wait and not a busy poll.
  const auto ms = (timeout.count() + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// POLLNVAL, a descriptor that is not open, counts as failure. POLLERR or POLLHUP count as ready,
// which leaves the following recv or send to report the error.
WaitResult Wait(NativeSocket socket, short events, std::chrono::microseconds timeout) {
  pollfd pfd{};
  pfd.fd = Fd(socket);
  pfd.events = events;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&pfd, 1, PollMilliseconds(left));
    if (ready > 0) return (pfd.revents & POLLNVAL) != 0 ? WaitResult::Failed : WaitResult::Ready;
    if (ready == 0) return WaitResult::Timeout;
    if (errno != EINTR) return WaitResult::Failed;
  }
}

// INET6_ADDRSTRLEN has room for either family's text, and ports are turned from network to host
// order. Any other family gives nullopt.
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

class DuplicateStopper final : public ListenerStopper {
 public:
  explicit DuplicateStopper(UniqueFd fd) : fd_(std::move(fd)) {}
  // shutdown acts on the socket, not on the descriptor: the accept blocked on the original
  // descriptor returns EINVAL. Our duplicate keeps the socket alive, so the call can never hit
  // an unrelated socket that reused a closed descriptor's number.
  void Stop() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  UniqueFd fd_;
};

}  // namespace

WaitResult WaitReadable(NativeSocket socket, std::chrono::microseconds timeout) {
  return Wait(socket, POLLIN, timeout);
}

WaitResult WaitWritable(NativeSocket socket, std::chrono::microseconds timeout) {
  return Wait(socket, POLLOUT, timeout);
}

// A count of 0 is passed back as is; on a stream socket it means the peer closed its side.
Result<std::size_t> ReceiveSome(NativeSocket socket, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(Fd(socket), buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail("recv: " + ErrorText(errno));
  }
}

// This may send only part of data; callers loop on the returned count.
Result<std::size_t> SendSome(NativeSocket socket, std::span<const char> data) {
  for (;;) {
    const ssize_t n = ::send(Fd(socket), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail("send: " + ErrorText(errno));
  }
}

// This is for a non-blocking socket: on EAGAIN it waits for room until the deadline, then sends
// again. When the deadline has passed or the wait ends other than Ready, the failure carries
// EAGAIN's text, whatever the wait returned.
Result<std::size_t> SendDatagram(NativeSocket socket, std::span<const char> data,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const ssize_t n = ::send(Fd(socket), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail("send: " + ErrorText(errno));
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || WaitWritable(socket, left) != WaitResult::Ready) {
      return Fail("send: " + ErrorText(EAGAIN));
    }
  }
}

void ShutdownSocket(NativeSocket socket) {
  ::shutdown(Fd(socket), SHUT_RDWR);
}

void CloseSocket(NativeSocket socket) {
  ::close(Fd(socket));
}

std::optional<SocketEndpoint> PeerEndpoint(NativeSocket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return Endpoint(address);
}

std::optional<SocketEndpoint> LocalEndpoint(NativeSocket socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return Endpoint(address);
}

// SO_REUSEADDR lets the listener bind a port still held by connections in TIME_WAIT. It only takes
// effect when set before bind.
Status PrepareListener(NativeSocket socket) {
  const int yes = 1;
  if (::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
    return Fail("setsockopt SO_REUSEADDR: " + ErrorText(errno));
  }
  return {};
}

// F_DUPFD_CLOEXEC takes the lowest free number and marks it close-on-exec, so child programs do
// not inherit the duplicate.
Result<std::unique_ptr<ListenerStopper>> MakeListenerStopper(NativeSocket listener) {
  UniqueFd duplicate(::fcntl(Fd(listener), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) return Fail("duplicate listening socket: " + ErrorText(errno));
  return std::make_unique<DuplicateStopper>(std::move(duplicate));
}

}  // namespace maro::platform
