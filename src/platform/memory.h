// Giving the heap's free memory back to the system.
#pragma once

namespace maro::platform {

// Returns what the C heap holds free to the system where the allocator keeps it otherwise (glibc
// keeps the peak of a burst of connections). May take a few milliseconds on a large heap.
void ReturnFreeMemory();

}  // namespace maro::platform
