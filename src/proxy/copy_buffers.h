// Memory of the TCP relays' flows. A copy direction takes a buffer only when its source has
// something to read and gives it back once the chunk is written, so that an idle flow holds
// none; buffers given back are kept for the next taker, up to a ceiling. When flows end, the
// heap's free memory goes back to the system: at once when the last flow has ended, and at most
// once a second while others go on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace maro::proxy {

class CopyBuffer {
 public:
  // Up to 32 KiB are copied at a time per direction.
  static constexpr std::size_t kSize = 32 * 1024;
  // Buffers kept for reuse at most (the rest are freed).
  static constexpr std::size_t kKept = 64;

  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::span<std::uint8_t> Span() noexcept { return {bytes_.get(), kSize}; }

  // How many buffers are kept for reuse, and how many are in use now (tests).
  static std::size_t KeptNow();
  static std::size_t TakenNow();

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// One live flow, from its relay's start to its end.
class FlowMemory {
 public:
  FlowMemory();
  ~FlowMemory();
  FlowMemory(const FlowMemory&) = delete;
  FlowMemory& operator=(const FlowMemory&) = delete;

  // Flows alive now, and how often the heap was given back so far (tests).
  static std::size_t LiveFlows();
  static std::size_t Trims();
};

}  // namespace maro::proxy
