/*
 * Keeps the memory for pooled packets: each slot is one heap block with room for an OwnedPacket
 * followed by buffer_size bytes. Take pops the free list or allocates, Wrap builds the packet in
 * the front of the slot, and the destroying delete sends a pooled packet back through Recycle and
 * GiveBack. outstanding_ counts slots out of the pool; once the pool is retired, whichever of
 * GiveBack or Retire sees that count at zero deletes it.
 */
#include "netstack/packet_pool.h"

#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MARO_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define MARO_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define MARO_POISON(address, size) static_cast<void>(0)
#define MARO_UNPOISON(address, size) static_cast<void>(0)
#endif

namespace maro::netstack {

void* OwnedPacket::operator new(std::size_t size) { return ::operator new(size); }

void OwnedPacket::operator delete(void* memory) noexcept { ::operator delete(memory); }

// A destroying delete runs before the destructor, so each path here must destroy the packet
// itself.
void OwnedPacket::operator delete(OwnedPacket* owned, std::destroying_delete_t) noexcept {
  // A pooled packet lies in its pool's slot, buffer and all.
  PacketPool* const pool = owned->buffer.get_deleter().pool;
  if (pool != nullptr) {
    pool->Recycle(owned);
    return;
  }
  owned->~OwnedPacket();
  ::operator delete(owned);
}

PacketPool::Slot& PacketPool::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held so far is given back before this one takes the other's.
    Reset();
    pool_ = std::exchange(other.pool_, nullptr);
    memory_ = std::exchange(other.memory_, nullptr);
  }
  return *this;
}

std::span<std::uint8_t> PacketPool::Slot::bytes() const {
  if (memory_ == nullptr) return {};
  return {pool_->BytesOf(memory_), pool_->buffer_size()};
}

void PacketPool::Slot::Reset() {
  if (memory_ == nullptr) return;
  // Cleared before giving back, so a second Reset or the destructor returns nothing twice.
  pool_->GiveBack(std::exchange(memory_, nullptr));
  pool_ = nullptr;
}

PacketPool::PacketPool(std::size_t buffer_size, std::size_t keep_free)
    : buffer_size_(buffer_size), keep_free_(keep_free) {
  // Reserved so that a push under the lock never reallocates, as the list stays below keep_free_.
  free_.reserve(keep_free_);
}

PacketPool::~PacketPool() = default;

PacketPool::Owner PacketPool::Make(std::size_t buffer_size, std::size_t keep_free) {
  return Owner(new PacketPool(buffer_size, keep_free));
}

PacketPool::Slot PacketPool::Take() {
  void* memory = nullptr;
  {
    const std::lock_guard lock(mutex_);
    // Counted before allocating, so a Retire meanwhile cannot delete the pool; a failed allocation
    // undoes it.
    ++outstanding_;
    if (!free_.empty()) {
      memory = free_.back();
      free_.pop_back();
    }
  }
  if (memory == nullptr) {
    try {
      memory = ::operator new(SlotSize());
    } catch (...) {
      const std::lock_guard lock(mutex_);
      --outstanding_;
      throw;
    }
  } else {
    // A slot from the free list was poisoned there and must be unpoisoned before use.
    MARO_UNPOISON(memory, SlotSize());
  }
  return Slot(this, memory);
}

std::unique_ptr<OwnedPacket> PacketPool::Wrap(Slot&& slot, const IPPacket& packet) {
  // The slot is emptied so that its destructor gives nothing back; the memory now belongs to the
  // packet.
  void* const memory = std::exchange(slot.memory_, nullptr);
  slot.pool_ = nullptr;
  // Nothing here throws: the buffer handle and the packet view are plain values.
  auto* owned = ::new (memory) OwnedPacket{PacketBuffer(BytesOf(memory), BufferRelease(this)), packet};
  return std::unique_ptr<OwnedPacket>(owned);
}

void PacketPool::Recycle(OwnedPacket* packet) {
  packet->~OwnedPacket();
  GiveBack(packet);
}

void PacketPool::GiveBack(void* memory) {
  bool keep = false;
  bool last = false;
  {
    const std::lock_guard lock(mutex_);
    --outstanding_;
    // After Retire nothing is kept, and at most keep_free_ slots wait for reuse.
    if (!retired_ && free_.size() < keep_free_) {
      MARO_POISON(memory, SlotSize());
      free_.push_back(memory);
      keep = true;
    }
    last = retired_ && outstanding_ == 0;
  }
  if (!keep) ::operator delete(memory);
  // Nothing touches members after this; the decision was taken under the lock.
  if (last) delete this;
}

void PacketPool::Retire() {
  std::vector<void*> free;
  bool last = false;
  {
    const std::lock_guard lock(mutex_);
    retired_ = true;
    free.swap(free_);
    last = outstanding_ == 0;
  }
  for (void* memory : free) {
    // Unpoisoned before going back to the heap.
    MARO_UNPOISON(memory, SlotSize());
    ::operator delete(memory);
  }
  // With packets still out, the last GiveBack deletes the pool instead.
  if (last) delete this;
}

std::size_t PacketPool::Outstanding() const {
  const std::lock_guard lock(mutex_);
  return outstanding_;
}

std::size_t PacketPool::Free() const {
  const std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace maro::netstack
