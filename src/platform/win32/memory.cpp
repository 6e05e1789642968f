#include "platform/memory.h"

#include <windows.h>

namespace maro::platform {

void ReturnFreeMemory() {
  // The process heap coalesces and decommits its free blocks.
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace maro::platform
