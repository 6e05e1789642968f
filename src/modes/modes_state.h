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
  // The adapter in use is the TAP fallback, under the connection name TapGuid (set together by
  // the bridge when the TAP adapter is up, read when the proxy starts).
  std::atomic<bool> IsTap{false};
  SharedText TapGuid;

  // The TAP adapter is up under the connection name guid. The name is stored before the flag,
  // so a reader that sees the flag sees that name.
  void SetTap(const std::string& guid) {
    TapGuid.Set(guid);
    IsTap.store(true);
  }
};

}  // namespace maro::modes
