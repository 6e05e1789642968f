/*
 * The constructor and destructor are defaulted here, where the types behind the unique_ptr members
 * are complete.
 */
#include "engine/state.h"

#include "engine/filter_dll.h"
#include "knock/knock_procedures.h"
#include "modes/traffic_modes.h"
#include "policy/policy.h"
#include "ui/dispatcher.h"

namespace maro::engine {

EngineState::EngineState() = default;
EngineState::~EngineState() = default;

}  // namespace maro::engine
