/*
 * The constructor starts RunHttp on its own thread, which sets returned_ once RunHttp comes back;
 * WaitReturned polls that flag and the destructor reads it to decide whether the bridge needs
 * closing before the join.
 */
#include "support/control_server_run.h"

#include <utility>

#include "support/loopback.h"

namespace maro::testing {

ControlServerRun::ControlServerRun(bridge::Bridge& bridge, std::int32_t port,
                                   bridge::ControlServerOptions options)
    : bridge_(bridge), port_(port), options_(std::move(options)) {
  thread_ = std::thread([this] {
    bridge::RunHttp(bridge_, port_, options_);
    returned_.store(true);
  });
}

ControlServerRun::~ControlServerRun() {
  if (!returned_.load()) bridge_.Close();
  thread_.join();
}

bool ControlServerRun::WaitReady(std::chrono::milliseconds timeout) const {
  return WaitUntilAccepting(port_, timeout);
}

bool ControlServerRun::WaitReturned(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The flag is checked before the deadline, so a zero timeout still answers true when RunHttp has
  // already returned.
  while (!returned_.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace maro::testing
