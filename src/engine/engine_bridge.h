// The engine's bridge over its own pieces: the traffic modes, the UI dispatcher and the GoBridge
// that hands the data plane's questions to the policy.
#pragma once

namespace maro::engine {

struct EngineState;

// Makes the traffic modes and the UI dispatcher and installs the engine's bridge (SetBridge).
// Done once at start-up, after the filter library is loaded and before any task starts. The
// knocker, the policy and the uploader are made later (with the device identity); the bridge's
// delegates look them up at each call, and no call comes before the tasks start.
void SetEngineBridge(EngineState& state);

}  // namespace maro::engine
