// The state the policy reads and writes, on its own: what the engine state gives the policy, for
// tests that drive the policy without an engine.
#pragma once

#include "http/ui_posts.h"
#include "knock/knock_state.h"
#include "policy/policy_state.h"
#include "posture/device_identity.h"

namespace maro::testing {

struct PolicyWorld : http::UiEndpoint,
                     posture::DeviceIdentity,
                     knock::ControllerState,
                     policy::PolicyState {};

}  // namespace maro::testing
