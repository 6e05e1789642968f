// Counts heap allocations through a replaced operator new, for the programs that check or report
// allocations per packet or per set-up. The replacement is the whole program's: include this in
// exactly one file of a program. Sanitizer builds keep their own allocator: there nothing is
// counted (kAllocationsCounted is false). Only the allocations of threads that count are counted, into one total: the path
// under test is counted, the test framework's and other threads' work is not.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace maro::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAllocationsCounted = false;
#else
inline constexpr bool kAllocationsCounted = true;
#endif

inline std::atomic<std::uint64_t> g_allocations{0};
inline thread_local bool t_countAllocations = false;

// One allocation made by this thread, when it counts. Also for allocators other than operator
// new that a program routes here (OpenSSL's, for instance).
inline void CountAllocation() {
  if (t_countAllocations) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Allocations counted so far, by every counting thread.
inline std::uint64_t AllocationsCounted() {
  return g_allocations.load(std::memory_order_relaxed);
}

// This thread's allocations count while it lives.
class CountingAllocations {
 public:
  CountingAllocations() { t_countAllocations = true; }
  ~CountingAllocations() { t_countAllocations = false; }
  CountingAllocations(const CountingAllocations&) = delete;
  CountingAllocations& operator=(const CountingAllocations&) = delete;
};

}  // namespace maro::test

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Out of line: inlined, the compiler pairs malloc() and free() with the operators themselves.
[[gnu::noinline]] void* operator new(std::size_t size) {
  maro::test::CountAllocation();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#endif
