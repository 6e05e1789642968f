#include "proxy/copy_buffers.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/memory.h"

namespace maro::proxy {

namespace {

struct Pool {
  Pool() { kept.reserve(CopyBuffer::kKept); }
  std::mutex mutex;
  std::vector<std::unique_ptr<std::uint8_t[]>> kept;
};

Pool& ThePool() {
  static Pool* const pool = new Pool();  // outlives every relay, even at exit
  return *pool;
}

using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> taken{0};
std::atomic<std::size_t> trims{0};
std::atomic<Clock::rep> lastTrim{0};

// While flows go on, the heap is given back at most this often; after the last flow ends, the
// pause is shorter, so that a burst that ends returns its memory.
constexpr auto kTrimEvery = std::chrono::seconds(1);
constexpr auto kTrimAfterLast = std::chrono::milliseconds(100);

void MaybeTrim(bool last) {
  const auto now = Clock::now().time_since_epoch().count();
  auto before = lastTrim.load();
  const auto pause = last ? std::chrono::duration_cast<Clock::duration>(kTrimAfterLast).count()
                          : std::chrono::duration_cast<Clock::duration>(kTrimEvery).count();
  if (now - before < pause) return;
  // One thread trims; the others go on.
  if (!lastTrim.compare_exchange_strong(before, now)) return;
  platform::ReturnFreeMemory();
  trims.fetch_add(1);
}

}  // namespace

CopyBuffer::CopyBuffer() {
  Pool& pool = ThePool();
  {
    const std::lock_guard lock(pool.mutex);
    if (!pool.kept.empty()) {
      bytes_ = std::move(pool.kept.back());
      pool.kept.pop_back();
    }
  }
  if (!bytes_) bytes_.reset(new std::uint8_t[kSize]);
  taken.fetch_add(1);
}

CopyBuffer::~CopyBuffer() {
  taken.fetch_sub(1);
  Pool& pool = ThePool();
  const std::lock_guard lock(pool.mutex);
  if (pool.kept.size() < kKept) pool.kept.push_back(std::move(bytes_));
}

std::size_t CopyBuffer::TakenNow() {
  return taken.load();
}

std::size_t CopyBuffer::KeptNow() {
  Pool& pool = ThePool();
  const std::lock_guard lock(pool.mutex);
  return pool.kept.size();
}

FlowMemory::FlowMemory() {
  live.fetch_add(1);
}

FlowMemory::~FlowMemory() {
  const bool last = live.fetch_sub(1) == 1;
  MaybeTrim(last);
}

std::size_t FlowMemory::LiveFlows() {
  return live.load();
}

std::size_t FlowMemory::Trims() {
  return trims.load();
}

}  // namespace maro::proxy
