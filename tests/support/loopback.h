// Plain TCP on 127.0.0.1 for tests of local servers: free ports, connection checks, and a raw
// connection whose every read has a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace maro::testing {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();
// True when host:port accepts a TCP connection (closed again at once).
bool CanConnect(int port, const std::string& host = "127.0.0.1");
// Tries to connect until it works or timeout has passed.
bool WaitUntilAccepting(int port, std::chrono::milliseconds timeout);
// Whether a connection to the port on 127.0.0.1 is refused within `timeout`. (Under Wine the
// system socket behind a closed listener may go a moment after its last handle.)
bool WaitUntilRefused(int port, std::chrono::milliseconds timeout);

class RawConnection {
 public:
  // Nothing when the connection is refused.
  static std::unique_ptr<RawConnection> Connect(int port, const std::string& host = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view data);
  // One HTTP response: the head and a body of its Content-Length. Nothing when the connection
  // ends or the deadline passes first.
  std::optional<std::string> ReadResponse(std::chrono::milliseconds timeout);
  // True when the peer ends the connection (end of stream or reset) within timeout; data that
  // arrives meanwhile is kept for ReadResponse.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit RawConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An HTTP request text with a body and Content-Length; the connection is kept alive.
std::string HttpRequestText(std::string_view method, std::string_view path, std::string_view body);

}  // namespace maro::testing
