#include "engine/state.h"

#include "engine/filter_dll.h"
#include "knock/knock_procedures.h"

namespace maro::engine {

EngineState::EngineState() = default;
EngineState::~EngineState() = default;

void ProxyInit(EngineState& state) {
  const std::lock_guard lock(state.proxyMutex);
  state.proxyAppList.clear();
}

}  // namespace maro::engine
