#include "engine/state.h"

#include "engine/filter_dll.h"
#include "knock/knock_procedures.h"
#include "policy/policy.h"

namespace maro::engine {

EngineState::EngineState() = default;
EngineState::~EngineState() = default;

}  // namespace maro::engine
