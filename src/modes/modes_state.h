// What starting and stopping the proxy keeps between requests: the proxy type the UI chose, the
// number handed to the next start's modes, and which adapter is in use. The mode flags themselves
// (isBanProxy, IsGlabalProxy, isDnsProxy) live with the policy, which the data plane asks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/shared_value.h"

namespace maro::modes {

struct ModesState {
  // The "type" of the last "startproxy" request; 1 is the global proxy.
  std::atomic<std::int32_t> proxyType{0};
  // Handed to the modes of the next start; 0 to 9, advanced at the end of every start.
  std::atomic<std::int32_t> proxyId{0};
  // Which adapter is in use: the TAP fallback under its connection name, or Wintun. Set by the
  // bridge when the TAP adapter is up and read when the proxy starts, as one value, so a start
  // never pairs the flag of one adapter with the name of another.
  struct AdapterInUse {
    bool IsTap = false;
    std::string TapGuid;
  };
  SharedValue<AdapterInUse> adapter;

  void SetTap(const std::string& guid) { adapter.Set(AdapterInUse{true, guid}); }
};

}  // namespace maro::modes
