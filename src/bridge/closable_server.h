// An HTTP server (cpp-httplib's router and request parser) that can be closed at once: the
// listening socket and every open connection, idle keep-alive ones and those with a request in
// progress included. The library's own stop() only closes the listener and then waits for
// every connection to end by itself (an idle keep-alive connection holds it for its whole
// time-out), so this server runs the connections itself and keeps track of their sockets.
//
// Every local process can connect, so one connection must not be able to hold the server or
// its memory: each connection gets its own thread (up to a bound), each request has a deadline
// for arriving whole and another for its answer, and a body has a size limit that is checked
// before the body is read.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/socket_io.h"

namespace maro::bridge {

class SocketStream;

struct ConnectionLimits {
  // The largest request body, counted after any transfer or content decoding. A larger one is
  // answered 413 without being read, and the connection is closed after the answer.
  std::size_t max_body = std::size_t{8} << 20;
  // The time a request has from its first byte to its last (head and body), and again its
  // answer from the first byte written to the last. A connection that misses either is closed.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
  // Connections served at once; more wait until a thread is free.
  std::size_t max_threads = 128;
  // How long a connection is drained after a refused body (SocketStream::Drain).
  std::chrono::milliseconds drain_time = std::chrono::seconds(2);
};

class ClosableHttpServer : public httplib::Server {
 public:
  explicit ClosableHttpServer(ConnectionLimits limits = {});

  // Binds host:port; false when the port can't be bound (in use, no permission).
  bool Bind(const std::string& host, int port);
  // Serves on the bound socket until CloseAll; returns once every connection's task has ended.
  // After CloseAll the listening socket is closed and Serve returns at once (on Windows too,
  // where a shut-down listening socket is not woken). When accepting fails, it binds the same
  // address again and goes on serving; failures that keep coming end it.
  void Serve();
  // Stops accepting and cuts every open connection. Never blocks; may be called from any
  // thread (a request handler included), before, during or after Serve, any number of times.
  void CloseAll();

 private:
  // Runs one connection: requests one after the other while the client keeps it alive.
  bool process_and_close_socket(socket_t sock) override;
  // False once the server is closed: the connection is then not served at all.
  bool Track(socket_t sock);
  // Waits up to `most` for the next request to start on sock: false when it doesn't, or when
  // the server closes meanwhile.
  bool WaitForRequest(socket_t sock, std::chrono::milliseconds most) const;
  // Takes the listening socket away from the accept loop, stops and closes it; mutex_ held.
  void StopListener();
  void Untrack(socket_t sock);
  // Once the head of a request is read: how much body the stream may deliver, and whether the
  // connection ends after this request's answer.
  void LimitBody(httplib::Request& req, SocketStream& stream) const;

  const ConnectionLimits limits_;
  std::mutex mutex_;
  bool closed_ = false;
  // closed_, for the connections' idle waits to look at without the lock.
  std::atomic<bool> closing_{false};
  std::set<socket_t> connections_;
  std::unique_ptr<platform::ListenerStopper> listener_stopper_;
  // Where Bind listened, to listen there again after a failed accept.
  std::string host_;
  int port_ = 0;
};

// httplib's Stream over a connected socket, with the server's time-outs and a read buffer
// (the request parser reads its lines one byte at a time). On top of the time-out of each read
// and write, a request's reads share one deadline and a byte budget, and so do its writes.
class SocketStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  SocketStream(socket_t sock, std::chrono::microseconds read_timeout,
               std::chrono::microseconds write_timeout, std::chrono::milliseconds deadline);

  // A new request starts: its reads may go on until the deadline and deliver `budget` bytes.
  void BeginRequest(std::size_t budget);
  // The rest of the request (its body) may deliver `budget` more bytes; 0 refuses any read.
  void LimitReads(std::size_t budget) { read_budget_ = budget; }
  // The connection ends after the current request: what is left unread can't be trusted to
  // start a request. With `drain`, what the client still sends is read and dropped for a
  // moment before closing, so that a client still sending a refused body gets to read the
  // answer instead of a reset.
  void CloseAfterRequest(bool drain) {
    close_after_ = true;
    drain_ = drain_ || drain;
  }
  bool CloseRequested() const { return close_after_; }
  bool DrainRequested() const { return drain_; }
  // Reads and drops what arrives until the client ends its side, `time` has passed or `most`
  // bytes were dropped.
  void Drain(std::chrono::milliseconds time, std::size_t most);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // Bytes already received but not yet read (the start of a pipelined request).
  bool HasBuffered() const { return begin_ < end_; }

 private:
  // How long the next wait may take: the time-out, cut short by the deadline. Zero once the
  // deadline has passed.
  static std::chrono::microseconds WaitTime(std::chrono::microseconds timeout,
                                            Clock::time_point deadline);

  socket_t sock_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  std::chrono::milliseconds deadline_;
  Clock::time_point read_deadline_;
  // Set by the first write after a read: an answer's writes share one deadline.
  std::optional<Clock::time_point> write_deadline_;
  std::size_t read_budget_ = 0;
  bool close_after_ = false;
  bool drain_ = false;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace maro::bridge
