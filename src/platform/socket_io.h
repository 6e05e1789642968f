// Blocking I/O on sockets that a library accepted for us (the control server's connections):
// waiting with a deadline, reading, writing, shutting down from another thread, and stopping a
// listener without touching the descriptor its accept loop owns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/result.h"

namespace maro::platform {

// A socket handle of the system (a descriptor on Linux, a SOCKET on Windows), wide enough for
// both.
using NativeSocket = std::int64_t;

enum class WaitResult { Ready, Timeout, Failed };

// Waits until the socket can be read (data, end of stream or an error pending) or written.
WaitResult WaitReadable(NativeSocket socket, std::chrono::microseconds timeout);
WaitResult WaitWritable(NativeSocket socket, std::chrono::microseconds timeout);

// Bytes read into buffer; 0 when the peer has closed its side.
Result<std::size_t> ReceiveSome(NativeSocket socket, std::span<char> buffer);
// Bytes written. A peer that has gone away is an error, never a signal to the process.
Result<std::size_t> SendSome(NativeSocket socket, std::span<const char> data);

// One datagram on a connected datagram socket, from any thread. A send buffer that stays full
// for `timeout` is an error; so is what the system reports for the peer (e.g. a refusal).
Result<std::size_t> SendDatagram(NativeSocket socket, std::span<const char> data,
                                 std::chrono::milliseconds timeout);

// Shuts both directions down. A thread blocked on the socket wakes up and sees the end of the
// stream; the handle stays open until its owner closes it.
void ShutdownSocket(NativeSocket socket);
void CloseSocket(NativeSocket socket);

struct SocketEndpoint {
  std::string ip;
  int port = 0;
};
// The peer's and the socket's own address; nothing when the system can't tell.
std::optional<SocketEndpoint> PeerEndpoint(NativeSocket socket);
std::optional<SocketEndpoint> LocalEndpoint(NativeSocket socket);

// Options for a listening socket before it binds: an address in TIME_WAIT may be reused, but
// the port is never shared with another listener (a second server on the same port must fail
// to bind).
Status PrepareListener(NativeSocket socket);

// Stops a listening socket that another thread accepts on: the blocked accept returns with an
// error and no new connection is taken. It holds its own reference to the socket, so stopping
// is safe even after the accepting side has closed its handle.
class ListenerStopper {
 public:
  virtual ~ListenerStopper() = default;
  virtual void Stop() = 0;
};
Result<std::unique_ptr<ListenerStopper>> MakeListenerStopper(NativeSocket listener);

}  // namespace maro::platform
