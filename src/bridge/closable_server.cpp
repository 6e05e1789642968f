#include "bridge/closable_server.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "common/log.h"

namespace maro::bridge {
namespace {

constexpr std::size_t kReadBufferSize = 4096;

std::chrono::microseconds Duration(time_t seconds, time_t microseconds) {
  return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

}  // namespace

ClosableHttpServer::ClosableHttpServer() {
  // The library's default lets a second server share the port (SO_REUSEPORT); the engine's
  // port belongs to one engine only, and a second one must fail to bind.
  set_socket_options([](socket_t sock) {
    if (auto st = platform::PrepareListener(sock); !st) {
      logging::Error("control server: ", st.error());
    }
  });
}

bool ClosableHttpServer::Bind(const std::string& host, int port) {
  if (!bind_to_port(host, port)) return false;
  auto stopper = platform::MakeListenerStopper(svr_sock_.load());
  if (!stopper) {
    // Without a way to stop it, the listener must not serve at all.
    logging::Error("control server: ", stopper.error());
    platform::CloseSocket(svr_sock_.exchange(INVALID_SOCKET));
    return false;
  }
  const std::lock_guard lock(mutex_);
  listener_stopper_ = std::move(*stopper);
  if (closed_) listener_stopper_->Stop();
  return true;
}

void ClosableHttpServer::Serve() {
  // Ends when the stopped listener fails its accept; the library then closes the listener and
  // waits for the connection tasks. Why serving ended is of no interest here.
  listen_after_bind();
}

void ClosableHttpServer::CloseAll() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  if (listener_stopper_) listener_stopper_->Stop();
  // Only shut down: each connection's task closes its own socket after it has untracked it,
  // so no number here can belong to another socket by now.
  for (const socket_t sock : connections_) platform::ShutdownSocket(sock);
}

bool ClosableHttpServer::Track(socket_t sock) {
  const std::lock_guard lock(mutex_);
  if (closed_) return false;
  connections_.insert(sock);
  return true;
}

void ClosableHttpServer::Untrack(socket_t sock) {
  const std::lock_guard lock(mutex_);
  connections_.erase(sock);
}

bool ClosableHttpServer::process_and_close_socket(socket_t sock) {
  bool served = false;
  if (Track(sock)) {
    SocketStream stream(sock, Duration(read_timeout_sec_, read_timeout_usec_),
                        Duration(write_timeout_sec_, write_timeout_usec_));
    const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      // A client that stays silent past the keep-alive time, or a connection cut by CloseAll,
      // ends here (a cut socket reads as the end of the stream).
      if (!stream.HasBuffered() &&
          platform::WaitReadable(sock, keep_alive) != platform::WaitResult::Ready) {
        break;
      }
      bool connection_closed = false;
      served = process_request(stream, left == 1, connection_closed, nullptr);
      if (!served || connection_closed) break;
    }
    Untrack(sock);
  }
  platform::ShutdownSocket(sock);
  platform::CloseSocket(sock);
  return served;
}

SocketStream::SocketStream(socket_t sock, std::chrono::microseconds read_timeout,
                           std::chrono::microseconds write_timeout)
    : sock_(sock),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      buffer_(kReadBufferSize) {}

bool SocketStream::is_readable() const {
  return HasBuffered() ||
         platform::WaitReadable(sock_, read_timeout_) == platform::WaitResult::Ready;
}

bool SocketStream::is_writable() const {
  return platform::WaitWritable(sock_, write_timeout_) == platform::WaitResult::Ready;
}

ssize_t SocketStream::read(char* ptr, size_t size) {
  if (!HasBuffered()) {
    if (!is_readable()) return -1;
    // Large reads (a body) go straight to the caller.
    if (size >= buffer_.size()) {
      const auto received = platform::ReceiveSome(sock_, std::span<char>(ptr, size));
      return received ? static_cast<ssize_t>(*received) : -1;
    }
    const auto received = platform::ReceiveSome(sock_, buffer_);
    if (!received) return -1;
    begin_ = 0;
    end_ = *received;
    if (end_ == 0) return 0;
  }
  const std::size_t n = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  const auto sent = platform::SendSome(sock_, std::span<const char>(ptr, size));
  return sent ? static_cast<ssize_t>(*sent) : -1;
}

void SocketStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  if (const auto endpoint = platform::PeerEndpoint(sock_)) {
    ip = endpoint->ip;
    port = endpoint->port;
  }
}

void SocketStream::get_local_ip_and_port(std::string& ip, int& port) const {
  if (const auto endpoint = platform::LocalEndpoint(sock_)) {
    ip = endpoint->ip;
    port = endpoint->port;
  }
}

}  // namespace maro::bridge
