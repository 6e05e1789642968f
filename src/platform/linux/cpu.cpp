/*
 * Hints to the processor that the caller is spinning; on any other architecture it does nothing.
 */
#include "platform/cpu.h"

namespace maro::platform {

void ProcessorPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace maro::platform
