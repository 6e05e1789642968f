// RunHttp on a thread of its own, for tests and harnesses that need the engine's control server
// on a loopback port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "bridge/bridge.h"
#include "bridge/control_server.h"

namespace maro::testing {

class ControlServerRun {
 public:
  // Starts RunHttp(bridge, port, options) at once; the bridge must have its bridgefn set.
  ControlServerRun(bridge::Bridge& bridge, std::int32_t port, bridge::ControlServerOptions options);
  // Closes the bridge if RunHttp still runs, and waits for it.
  ~ControlServerRun();
  ControlServerRun(const ControlServerRun&) = delete;
  ControlServerRun& operator=(const ControlServerRun&) = delete;

  std::int32_t port() const { return port_; }
  // Waits until the port accepts connections.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until RunHttp has returned.
  bool WaitReturned(std::chrono::milliseconds timeout) const;
  bool returned() const { return returned_.load(); }

 private:
  bridge::Bridge& bridge_;
  std::int32_t port_;
  bridge::ControlServerOptions options_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

}  // namespace maro::testing
