// The state the policy reads and writes, on its own: what the engine state gives the policy, for
// tests that drive the policy without an engine.
#pragma once

#include <utility>
#include <vector>

#include "http/ui_posts.h"
#include "knock/knock_state.h"
#include "policy/app_match.h"
#include "policy/policy_state.h"
#include "posture/device_identity.h"

namespace maro::testing {

struct PolicyWorld : http::UiEndpoint,
                     posture::DeviceIdentity,
                     knock::ControllerState,
                     policy::PolicyState {
  // Publishes `apps` as the login's applications, the rest of the login unchanged.
  void StoreApps(const std::vector<policy::AppInfo>& apps) {
    policy::LoginValues next = *login.Snapshot();
    policy::IndexApps(apps, next);
    login.Set(std::move(next));
  }
};

}  // namespace maro::testing
