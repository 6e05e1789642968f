// Processor hints for short busy-waits.
#pragma once

namespace maro::platform {

// One processor pause hint (x86 PAUSE, Arm YIELD): tells the core that this thread spins, which
// saves power and frees the core's resources for its sibling thread.
void ProcessorPause() noexcept;

}  // namespace maro::platform
