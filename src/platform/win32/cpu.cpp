// Processor hints for Windows: YieldProcessor is the system's own pause hint (PAUSE on x86).
#include "platform/cpu.h"

#include "platform/win32/win_util.h"

namespace maro::platform {

void ProcessorPause() noexcept { YieldProcessor(); }

}  // namespace maro::platform
