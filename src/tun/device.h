// The adapter as the data plane sees it: one IP packet per Read and per Write, no link-layer
// header. One task reads; several tasks may write at once; Close may come from yet another task
// and makes a pending Read return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace maro::tun {

class ReadWriterTun {
 public:
  virtual ~ReadWriterTun() = default;
  virtual Status Close() = 0;
  // Fills buffer with one packet and returns the packet's full size, which is larger than
  // buffer.size() when the packet did not fit (then only buffer.size() bytes were copied).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // Sends one complete packet; returns the count written (0 with no error: dropped).
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;
};

}  // namespace maro::tun
