// What the knocks keep between calls, and the controller as the knocks and the controller's
// requests see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/shared_value.h"

namespace maro::knock {

// Where the controller is: its address (what is knocked and, without a name, what the URLs
// name), the name it was given by, whether it was given by name, and whether the address is IPv6.
// The four change together: a knock action that fails to resolve a name changes none of them.
struct ControllerAddress {
  std::string SAGCIP;
  std::string SAGCDomain;
  bool IsDomain = false;
  bool SAGIP6 = false;
};

// The controller as the knocks and the controller's requests see it: its address, published as
// one value, and the port its knock reply names, which every controller URL carries.
struct ControllerState {
  SharedValue<ControllerAddress> controller;
  std::atomic<std::int32_t> SAGCPort{0};

  std::string SAGCIP() const { return controller.Snapshot()->SAGCIP; }
};

// The knocks' windows: per kind, the seconds its target stays open (0: closed) and the target it
// was opened for; and the count of controller knocks in a row that got no reply.
struct KnockState {
  std::atomic<std::int32_t> timeSAGC{0};
  std::atomic<std::int32_t> timeSAGA{0};
  std::atomic<std::int32_t> timeGlobal{0};
  std::atomic<std::int32_t> timeDNS{0};
  SharedText preSAGCIp;
  SharedText preSAGAIp;
  SharedText preSAGAPort;
  SharedText preGlobalIp;
  SharedText preGlobalPort;
  std::mutex time_out_mutex;
  std::int32_t time_out = 0;  // guarded by time_out_mutex
};

}  // namespace maro::knock
