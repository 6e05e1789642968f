#include "bridge/closable_server.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "bridge/connection_threads.h"
#include "common/log.h"

namespace maro::bridge {
namespace {

constexpr std::size_t kReadBufferSize = 4096;
// What the request line and the header lines of one request may take together. The library
// limits each line, not their number.
constexpr std::size_t kHeadBudget = 64 * 1024;
// Room for a chunked body's framing (sizes, line ends, trailers) on top of the body itself.
constexpr std::size_t kChunkFraming = 64 * 1024;
// The most a refused body is drained by before the connection is closed regardless.
constexpr std::size_t kDrainBytes = std::size_t{64} << 20;

std::chrono::microseconds Duration(time_t seconds, time_t microseconds) {
  return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

// Whether the library reads a body for this request when it carries no length: up to the end
// of the stream.
bool ReadsToEnd(const httplib::Request& req) {
  return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
         req.method == "PRI";
}

bool IsChunked(const httplib::Request& req) {
  std::string coding = req.get_header_value("Transfer-Encoding");
  std::transform(coding.begin(), coding.end(), coding.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return coding == "chunked";
}

}  // namespace

ClosableHttpServer::ClosableHttpServer(ConnectionLimits limits) : limits_(limits) {
  // A declared length above the limit is answered 413 by the library itself; the stream then
  // refuses to deliver the body, so it isn't read (LimitBody).
  set_payload_max_length(limits_.max_body);
  new_task_queue = [max_threads = limits_.max_threads] {
    return new ConnectionThreads(max_threads);
  };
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
  host_ = host;
  port_ = port;
  listener_stopper_ = std::move(*stopper);
  if (closed_) StopListener();
  return true;
}

void ClosableHttpServer::Serve() {
  // A failed accept ends the library's loop for good and closes its listener: a peer that
  // resets its connection before it is accepted (Windows: WSAECONNRESET) or a network error
  // passed on by accept (Linux) would leave the engine deaf to the UI. Unless the server was
  // closed, it listens again on the same address; only failures that keep coming end it.
  constexpr int kMostQuickFailures = 5;
  constexpr auto kQuick = std::chrono::seconds(10);
  constexpr auto kPause = std::chrono::milliseconds(100);
  int quick_failures = 0;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    // The library's accept loop runs while it holds a listening socket: it ends once CloseAll
    // has taken the socket away and closed it, or on an accept error of its own. It then
    // waits for the connection tasks.
    listen_after_bind();
    std::string host;
    int port = 0;
    {
      // After an accept error the library has closed its socket but still holds the number:
      // it is dropped unclosed, so that a later CloseAll can't close whatever socket reuses
      // it; the stopper's own handle goes with it (on Windows it would keep the port bound).
      const std::lock_guard lock(mutex_);
      svr_sock_.store(INVALID_SOCKET);
      listener_stopper_.reset();
      if (closed_) return;
      host = host_;
      port = port_;
    }
    quick_failures = std::chrono::steady_clock::now() - began < kQuick ? quick_failures + 1 : 1;
    if (quick_failures > kMostQuickFailures) {
      logging::Error("control server: accepting on ", host, ":", port,
                     " keeps failing; no longer listening");
      return;
    }
    logging::Error("control server: accepting on ", host, ":", port,
                   " failed; listening again");
    std::this_thread::sleep_for(kPause);
    if (!Bind(host, port)) {
      logging::Error("control server: can't listen on ", host, ":", port, " again");
      return;
    }
  }
}

void ClosableHttpServer::StopListener() {
  // Taken out of the library atomically, as its own stop() does: its accept loop reads the
  // socket afresh before each wait and each accept, so from now on it neither uses nor closes
  // this one, and only this call closes it.
  const socket_t listener = svr_sock_.exchange(INVALID_SOCKET);
  if (listener == INVALID_SOCKET) return;
  // Linux: the shutdown fails the accept at once. Windows: a wait or an accept blocked on a
  // listening socket ends only when the socket itself is closed, that is its last handle: the
  // library's, then the stopper's own.
  if (listener_stopper_) listener_stopper_->Stop();
  platform::CloseSocket(listener);
  listener_stopper_.reset();
}

void ClosableHttpServer::CloseAll() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  closing_.store(true);
  StopListener();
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

bool ClosableHttpServer::WaitForRequest(socket_t sock, std::chrono::milliseconds most) const {
  // In short steps: a shut-down socket wakes the wait on Linux, but not on Windows, where an
  // idle connection would otherwise hold the closing server for its whole keep-alive time.
  constexpr std::chrono::milliseconds kStep{50};
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    if (closing_.load()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return false;
    switch (platform::WaitReadable(sock, std::min(left, kStep))) {
      case platform::WaitResult::Ready:
        return true;
      case platform::WaitResult::Timeout:
        continue;
      default:
        return false;
    }
  }
}

void ClosableHttpServer::Untrack(socket_t sock) {
  const std::lock_guard lock(mutex_);
  connections_.erase(sock);
}

void ClosableHttpServer::LimitBody(httplib::Request& req, SocketStream& stream) const {
  const bool chunked = IsChunked(req);
  if (!chunked && req.has_header("Content-Length")) {
    const auto length = req.get_header_value<std::uint64_t>("Content-Length");
    if (length <= limits_.max_body) {
      stream.LimitReads(static_cast<std::size_t>(length));
      return;
    }
    stream.LimitReads(0);
  } else if (chunked || ReadsToEnd(req)) {
    // Where such a body ends is only known once it is read; a body refused half-way leaves
    // the rest unread.
    stream.LimitReads(limits_.max_body + kChunkFraming);
  } else {
    stream.LimitReads(0);  // no body is read for this request
    return;
  }
  stream.CloseAfterRequest(/*drain=*/true);
  // The answer says so, so that the client doesn't send another request on this connection.
  req.headers.erase("Connection");
  req.set_header("Connection", "close");
}

bool ClosableHttpServer::process_and_close_socket(socket_t sock) {
  bool served = false;
  if (Track(sock)) {
    SocketStream stream(sock, Duration(read_timeout_sec_, read_timeout_usec_),
                        Duration(write_timeout_sec_, write_timeout_usec_),
                        limits_.request_deadline);
    const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
    const auto limit_body = [this, &stream](httplib::Request& req) { LimitBody(req, stream); };
    try {
      for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        // A client that stays silent past the keep-alive time, or a connection cut by
        // CloseAll, ends here (a cut socket reads as the end of the stream).
        if (!stream.HasBuffered() && !WaitForRequest(sock, keep_alive)) break;
        stream.BeginRequest(kHeadBudget);
        bool connection_closed = false;
        served = process_request(stream, left == 1, connection_closed, limit_body);
        if (!served || connection_closed || stream.CloseRequested()) break;
      }
    } catch (const std::exception& e) {
      // Out of memory in the parser, say: this connection ends, the server goes on.
      logging::Error("control server: connection failed: ", e.what());
      served = false;
    }
    if (served && stream.DrainRequested()) stream.Drain(limits_.drain_time, kDrainBytes);
    Untrack(sock);
  }
  platform::ShutdownSocket(sock);
  platform::CloseSocket(sock);
  return served;
}

SocketStream::SocketStream(socket_t sock, std::chrono::microseconds read_timeout,
                           std::chrono::microseconds write_timeout,
                           std::chrono::milliseconds deadline)
    : sock_(sock),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      deadline_(deadline),
      read_deadline_(Clock::now() + deadline),
      buffer_(kReadBufferSize) {}

void SocketStream::BeginRequest(std::size_t budget) {
  read_deadline_ = Clock::now() + deadline_;
  write_deadline_.reset();
  read_budget_ = budget;
}

std::chrono::microseconds SocketStream::WaitTime(std::chrono::microseconds timeout,
                                                 Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left <= std::chrono::microseconds::zero()) return std::chrono::microseconds::zero();
  return std::min(timeout, left);
}

bool SocketStream::is_readable() const {
  if (HasBuffered()) return true;
  const auto wait = WaitTime(read_timeout_, read_deadline_);
  return wait > std::chrono::microseconds::zero() &&
         platform::WaitReadable(sock_, wait) == platform::WaitResult::Ready;
}

bool SocketStream::is_writable() const {
  const auto deadline = write_deadline_.value_or(Clock::now() + deadline_);
  const auto wait = WaitTime(write_timeout_, deadline);
  return wait > std::chrono::microseconds::zero() &&
         platform::WaitWritable(sock_, wait) == platform::WaitResult::Ready;
}

ssize_t SocketStream::read(char* ptr, size_t size) {
  // Reading again means the answer's writes (a "100 Continue", say) are over.
  write_deadline_.reset();
  // Out of budget or past the deadline: the request can't be read as it is, and what follows
  // on the connection can't be trusted to start the next one. A request refused for its size
  // still gets its answer read (drain); a late one doesn't get more time.
  if (read_budget_ == 0) {
    CloseAfterRequest(/*drain=*/true);
    return -1;
  }
  if (!is_readable()) {
    close_after_ = true;
    drain_ = false;
    return -1;
  }
  size = std::min(size, read_budget_);
  std::size_t n = 0;
  if (HasBuffered()) {
    n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
  } else if (size >= buffer_.size()) {
    // Large reads (a body) go straight to the caller.
    const auto received = platform::ReceiveSome(sock_, std::span<char>(ptr, size));
    if (!received) {
      close_after_ = true;
      return -1;
    }
    n = *received;
  } else {
    const auto received = platform::ReceiveSome(sock_, buffer_);
    if (!received) {
      close_after_ = true;
      return -1;
    }
    begin_ = 0;
    end_ = *received;
    n = std::min(size, end_);
    std::memcpy(ptr, buffer_.data(), n);
    begin_ = n;
  }
  read_budget_ -= n;
  return static_cast<ssize_t>(n);
}

void SocketStream::Drain(std::chrono::milliseconds time, std::size_t most) {
  const auto until = Clock::now() + time;
  begin_ = end_ = 0;
  for (std::size_t dropped = 0; dropped < most;) {
    const auto wait = WaitTime(read_timeout_, until);
    // A connection cut by CloseAll reads as the end of the stream here too.
    if (wait == std::chrono::microseconds::zero() ||
        platform::WaitReadable(sock_, wait) != platform::WaitResult::Ready) {
      return;
    }
    const auto received = platform::ReceiveSome(sock_, buffer_);
    if (!received || *received == 0) return;
    dropped += *received;
  }
}

ssize_t SocketStream::write(const char* ptr, size_t size) {
  if (!write_deadline_) write_deadline_ = Clock::now() + deadline_;
  if (!is_writable()) {
    close_after_ = true;
    return -1;
  }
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
