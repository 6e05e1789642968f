/*
 * Tunes a relay socket with one setsockopt at a time, in a fixed order: Nagle off, keepalive
 * timings clamped to the kernel's ranges, a user timeout derived from them, and keepalive itself
 * switched on last. The first option the kernel refuses stops the run, and its error names that
 * option.
 */
#include "platform/tcp_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/linux/unique_fd.h"

namespace maro::platform {
namespace {

Status Set(NativeSocket socket, int level, int name, long long value, const char* what) {
  // Every option here takes an int, so the value is forced into 0..INT_MAX first; a negative value
  // becomes 0 and anything larger becomes INT_MAX.
  const int option = static_cast<int>(std::clamp<long long>(value, 0, INT_MAX));
  if (::setsockopt(static_cast<int>(socket), level, name, &option, sizeof option) != 0) {
    return Fail(std::string("setsockopt ") + what + ": " + linux_impl::ErrorText(errno));
  }
  return {};
}

}  // namespace

Status TuneRelaySocket(NativeSocket socket, const KeepAlive& keepAlive) {
  // The kernel's ranges: 1 to 32767 seconds for the timings, 1 to 127 probes.
  const long long idle = std::clamp<long long>(keepAlive.idle.count(), 1, 32767);
  const long long interval = std::clamp<long long>(keepAlive.interval.count(), 1, 32767);
  const long long count = std::clamp(keepAlive.count, 1, 127);
  // Unacknowledged data is given up after as long as the probes take to fail: idle 60, interval 10
  // and count 5 give (60 + 50) * 1000 = 110000 ms. At the upper bounds, 32767 * 128 * 1000 exceeds
  // INT_MAX, and Set caps it there.
  const long long limitMs = (idle + interval * count) * 1000;
  const struct {
    int level;
    int name;
    long long value;
    const char* what;
  } options[] = {
      {IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
      {IPPROTO_TCP, TCP_KEEPIDLE, idle, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, interval, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, count, "TCP_KEEPCNT"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, limitMs, "TCP_USER_TIMEOUT"},
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
  };
  for (const auto& option : options) {
    if (auto done = Set(socket, option.level, option.name, option.value, option.what); !done) {
      return done;
    }
  }
  return {};
}

}  // namespace maro::platform
