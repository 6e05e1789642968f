// The operations start-up hands over to, as this build has them.
#pragma once

#include "engine/entry.h"

namespace maro::engine {

// The engine's own operations: the local control server and the adapter with its data plane.
// Both need the engine bridge; until one is installed they say so in the log and do not start.
EngineOperations SystemOperations();

}  // namespace maro::engine
