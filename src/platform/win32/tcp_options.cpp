#include "platform/tcp_options.h"

#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <string>

#include "platform/win32/win_util.h"

// Options of Windows 10 (1709) and later that older headers may lack.
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace maro::platform {
namespace {

std::string SocketErrorText() {
  return win32_impl::ErrorText(static_cast<DWORD>(::WSAGetLastError()));
}

Status Set(SOCKET socket, int level, int name, long long value, const char* what) {
  const DWORD option = static_cast<DWORD>(std::clamp<long long>(value, 0, INT_MAX));
  if (::setsockopt(socket, level, name, reinterpret_cast<const char*>(&option), sizeof option) !=
      0) {
    return Fail(std::string("setsockopt ") + what + ": " + SocketErrorText());
  }
  return {};
}

}  // namespace

Status TuneRelaySocket(NativeSocket native, const KeepAlive& keepAlive) {
  const SOCKET socket = static_cast<SOCKET>(native);
  // The same ranges as on Linux, so that both systems probe alike.
  const long long idle = std::clamp<long long>(keepAlive.idle.count(), 1, 32767);
  const long long interval = std::clamp<long long>(keepAlive.interval.count(), 1, 32767);
  const long long count = std::clamp(keepAlive.count, 1, 127);
  const long long limit = idle + interval * count;

  if (auto done = Set(socket, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"); !done) return done;
  if (auto done = Set(socket, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !done) return done;

  // Idle time and interval in milliseconds; this also turns keep-alive on, on every version.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(idle * 1000);
  values.keepaliveinterval = static_cast<ULONG>(interval * 1000);
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return Fail("WSAIoctl SIO_KEEPALIVE_VALS: " + SocketErrorText());
  }
  // The number of probes can be set from Windows 10 1703 on; before that the system sends ten,
  // and the retransmission limit below still ends a connection whose data goes unanswered.
  const DWORD probes = static_cast<DWORD>(count);
  if (::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
                   sizeof probes) != 0) {
    const int error = ::WSAGetLastError();
    if (error != WSAENOPROTOOPT && error != WSAEINVAL) {
      return Fail("setsockopt TCP_KEEPCNT: " + win32_impl::ErrorText(static_cast<DWORD>(error)));
    }
  }
  // Unacknowledged data fails the connection after the same time (seconds).
  return Set(socket, IPPROTO_TCP, TCP_MAXRT, limit, "TCP_MAXRT");
}

}  // namespace maro::platform
