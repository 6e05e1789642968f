// One data plane around one adapter: the converter, the local TCP listener with flow dispatch,
// the UDP queue and its consumer, the DNS listeners, and the quit watcher.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "bridge/bridge.h"
#include "common/result.h"
#include "netstack/port_map.h"
#include "proxy/relays.h"
#include "tun/device.h"

namespace maro::tunmain {

// Capacity of the queue of captured UDP packets waiting for the UDP relay.
inline constexpr std::size_t kUdpQueueCapacity = 100;
// The most packets the UDP consumer takes from the queue at once.
inline constexpr std::size_t kUdpBatch = 64;

class DataPlane {
 public:
  struct Settings {
    // The engine's PROXY_TYPE and PROXY_SERVER, read when each flow is dispatched.
    std::function<std::string()> proxy_type = [] { return std::string("PROXY"); };
    std::function<std::string()> proxy_server = [] { return std::string("127.0.0.1:1080"); };
    std::array<std::uint16_t, 2> dns_ports{53, 53333};
    // Threads running the listeners and relays.
    int io_threads = 2;
    // Where the data plane's own blocking bridge calls run (the transparent destination); empty
    // for the process's workers. Calls still running when the data plane stops are not waited for.
    asio::any_io_executor policy_executor;
  };

  DataPlane(netstack::ConverterShared& shared, bridge::Bridge& bridge, proxy::RelaySet relays,
            Settings settings);

  netstack::ConverterShared& shared() const { return shared_; }
  bridge::Bridge& bridge() const { return bridge_; }
  const proxy::RelaySet& relays() const { return relays_; }
  const Settings& settings() const { return settings_; }

 private:
  netstack::ConverterShared& shared_;
  bridge::Bridge& bridge_;
  proxy::RelaySet relays_;
  Settings settings_;
};

// Runs the data plane on file until it ends: no error after a requested stop (quit), the
// adapter's driver error (ErrorKind::TunDriver) after an adapter failure.
Status Convert(tun::ReadWriterTun& file, DataPlane& plane);

// True when a connection's local address text shows that it came through one of the engine's
// adapters (13.0.0.1 / ::d00:1 for Wintun, 12.0.0.1 / ::c00:1 for TAP).
bool CameThroughAdapter(const std::string& local_address);

}  // namespace maro::tunmain
