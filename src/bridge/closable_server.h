// An HTTP server (cpp-httplib's router and request parser) that can be closed at once: the
// listening socket and every open connection, idle keep-alive ones and those with a request in
// progress included. The library's own stop() only closes the listener and then waits for
// every connection to end by itself (an idle keep-alive connection holds it for its whole
// time-out), so this server runs the connections itself and keeps track of their sockets.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/socket_io.h"

namespace maro::bridge {

class ClosableHttpServer : public httplib::Server {
 public:
  ClosableHttpServer();

  // Binds host:port; false when the port can't be bound (in use, no permission).
  bool Bind(const std::string& host, int port);
  // Serves on the bound socket until CloseAll; returns once every connection's task has ended.
  void Serve();
  // Stops accepting and cuts every open connection. Never blocks; may be called from any
  // thread (a request handler included), before, during or after Serve, any number of times.
  void CloseAll();

 private:
  // Runs one connection: requests one after the other while the client keeps it alive.
  bool process_and_close_socket(socket_t sock) override;
  // False once the server is closed: the connection is then not served at all.
  bool Track(socket_t sock);
  void Untrack(socket_t sock);

  std::mutex mutex_;
  bool closed_ = false;
  std::set<socket_t> connections_;
  std::unique_ptr<platform::ListenerStopper> listener_stopper_;
};

// httplib's Stream over a connected socket, with the server's time-outs and a read buffer
// (the request parser reads its lines one byte at a time).
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(socket_t sock, std::chrono::microseconds read_timeout,
               std::chrono::microseconds write_timeout);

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
  socket_t sock_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace maro::bridge
