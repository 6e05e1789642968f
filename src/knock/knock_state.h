// What the knocks keep between calls, and the controller as the knocks and the controller's
// requests see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/shared_value.h"

namespace maro::knock {

// The controller: its address, name and address kind (set by the UI's knock action and read from
// the device identity's key), and the port its knock reply names, which every controller URL
// carries.
struct ControllerState {
  SharedText SAGCIP;
  SharedText SAGCDomain;
  std::atomic<bool> IsDomain{false};
  std::atomic<bool> SAGIP6{false};
  std::atomic<std::int32_t> SAGCPort{0};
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
