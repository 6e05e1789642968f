/*
 * Asks the glibc allocator to hand free heap memory back to the system.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace maro::platform {

void ReturnFreeMemory() {
  malloc_trim(0);
}

}  // namespace maro::platform
