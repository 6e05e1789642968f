// The state the knocks read and write, on its own: what the engine state gives the knocks, for
// tests and test programs that knock without an engine.
#pragma once

#include <string>

#include "common/shared_value.h"
#include "http/ui_posts.h"
#include "knock/knock_procedures.h"
#include "knock/knock_state.h"
#include "posture/device_identity.h"

namespace maro::testing {

struct KnockWorld : http::UiEndpoint,
                    posture::DeviceIdentity,
                    knock::ControllerState,
                    knock::KnockState {
  SharedText AuthSession;

  knock::KnockInputs Inputs() {
    return {*this, *this, *this, *this, [this] { return AuthSession.Get(); }};
  }
};

}  // namespace maro::testing
