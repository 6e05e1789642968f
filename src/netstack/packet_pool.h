// Recycled memory for the packets that leave the converter for the UDP path. Each slot holds one
// OwnedPacket together with its buffer, so that handing a datagram over costs no allocation once
// the pool is warm. A slot goes back to the free list only when its packet is deleted, by
// whichever thread holds it last (the UDP consumer, the relay), so a buffer is never reused while
// anyone still holds its packet. The free list is bounded: slots beyond it go back to the heap.
//
// The pool outlives its owner as long as packets of it are out: Retire (the owner's handle does
// it) frees what is free, and the last packet to come back frees the pool.
//
// Under AddressSanitizer the slots on the free list are poisoned: touching a packet after it was
// given back is reported at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "netstack/ip_packet.h"

namespace maro::netstack {

class PacketPool {
 public:
  // A slot taken from the pool and not yet made into a packet: its bytes are the caller's to
  // fill. Going out of scope gives the slot back.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : pool_(other.pool_), memory_(other.memory_) {
      other.pool_ = nullptr;
      other.memory_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Reset(); }

    explicit operator bool() const { return memory_ != nullptr; }
    // The slot's buffer, of the pool's buffer size.
    std::span<std::uint8_t> bytes() const;
    void Reset();

   private:
    friend class PacketPool;
    Slot(PacketPool* pool, void* memory) : pool_(pool), memory_(memory) {}
    PacketPool* pool_ = nullptr;
    void* memory_ = nullptr;
  };

  struct Retirer {
    void operator()(PacketPool* pool) const noexcept { pool->Retire(); }
  };
  using Owner = std::unique_ptr<PacketPool, Retirer>;

  // A pool of slots with buffer_size bytes each that keeps at most keep_free slots for reuse.
  static Owner Make(std::size_t buffer_size, std::size_t keep_free);

  // A free slot, or a new one from the heap when none is free.
  Slot Take();

  // Makes the slot's bytes into a packet; packet must be a view into slot.bytes(). The packet's
  // buffer is the slot's; deleting the packet gives the slot back.
  std::unique_ptr<OwnedPacket> Wrap(Slot&& slot, const IPPacket& packet);

  std::size_t buffer_size() const { return buffer_size_; }
  // Slots out of the pool (taken or held by packets), and slots on the free list.
  std::size_t Outstanding() const;
  std::size_t Free() const;

 private:
  friend struct OwnedPacket;

  PacketPool(std::size_t buffer_size, std::size_t keep_free);
  ~PacketPool();

  // Where a slot's OwnedPacket and its bytes lie within its memory (from plain operator new, which
  // is aligned for any OwnedPacket).
  static constexpr std::size_t kPacketSpace =
      (sizeof(OwnedPacket) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
      alignof(std::max_align_t);
  std::uint8_t* BytesOf(void* memory) const { return static_cast<std::uint8_t*>(memory) + kPacketSpace; }
  std::size_t SlotSize() const { return kPacketSpace + buffer_size_; }

  // A slot comes back: on the free list while there is room, else to the heap.
  void GiveBack(void* memory);
  // A pooled packet is deleted (OwnedPacket's deletion): destroyed, and its slot given back.
  void Recycle(OwnedPacket* packet);
  void Retire();

  const std::size_t buffer_size_;
  const std::size_t keep_free_;
  mutable std::mutex mutex_;
  std::vector<void*> free_;    // guarded by mutex_; capacity keep_free_, reserved up front
  std::size_t outstanding_ = 0;  // guarded by mutex_
  bool retired_ = false;         // guarded by mutex_
};

}  // namespace maro::netstack
