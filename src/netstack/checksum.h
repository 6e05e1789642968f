// The Internet checksum (RFC 1071) for the packet path: no allocation, whole words at a time.
//
// The ones' complement sum does not depend on byte order, so bytes are summed as the machine
// loads them and the folded result is stored back with the same byte order: the two bytes land
// on the wire as the protocol wants them, on any host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace maro::netstack {

class ChecksumAccumulator {
 public:
  // Adds bytes taken as 16-bit words in their memory order. Every piece but the last must have
  // an even length, so that the pieces pair up as one sequence would.
  void Add(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // Four independent sums of 32-bit halves: no carry chain between iterations, and none of
    // them can overflow before 2^32 iterations.
    std::uint64_t lanes[4] = {0, 0, 0, 0};
    for (; n >= 16; p += 16, n -= 16) {
      const std::uint64_t x = Load<std::uint64_t>(p);
      const std::uint64_t y = Load<std::uint64_t>(p + 8);
      lanes[0] += x & 0xFFFFFFFFu;
      lanes[1] += x >> 32;
      lanes[2] += y & 0xFFFFFFFFu;
      lanes[3] += y >> 32;
    }
    for (const std::uint64_t lane : lanes) AddWord(lane);
    if (n >= 8) {
      AddWord(Load<std::uint64_t>(p));
      p += 8;
      n -= 8;
    }
    if (n >= 4) {
      AddWord(Load<std::uint32_t>(p));
      p += 4;
      n -= 4;
    }
    if (n >= 2) {
      AddWord(Load<std::uint16_t>(p));
      p += 2;
      n -= 2;
    }
    if (n == 1) {
      const std::uint8_t last[2] = {*p, 0};
      AddWord(Load<std::uint16_t>(last));
    }
  }

  // The complemented 16-bit checksum in memory order: store it with StoreChecksum.
  std::uint16_t Finish() const {
    std::uint64_t sum = (sum_ & 0xFFFFFFFFu) + (sum_ >> 32);
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFFu);
  }

 private:
  template <class T>
  static T Load(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
  }

  // 64-bit ones' complement addition: the carry out of the top goes back in at the bottom.
  void AddWord(std::uint64_t word) {
    sum_ += word;
    sum_ += (sum_ < word) ? 1u : 0u;
  }

  std::uint64_t sum_ = 0;
};

inline void StoreChecksum(std::uint8_t* field, std::uint16_t checksum) {
  std::memcpy(field, &checksum, sizeof checksum);
}

// Incremental updates when 16-bit words of a packet change (RFC 1624). Words and checksums are
// taken as numbers (big-endian on the wire). Nothing else is summed again, so a packet whose
// checksum was wrong before the change stays wrong after it.
//
// A full checksum C (the complemented sum): C' = ~(~C + ~old + new).
// A partial seed P (the uncomplemented pseudo-header sum a NEEDS_CSUM packet carries, which the
// kernel completes over the bytes later): P' = P + ~old + new, for pseudo-header words only.
class ChecksumDelta {
 public:
  void Change(std::uint16_t old_word, std::uint16_t new_word) {
    sum_ += static_cast<std::uint16_t>(~old_word);
    sum_ += new_word;
  }
  // Words of two equally long byte ranges, big-endian; an odd last byte counts as the high half.
  void Change(std::span<const std::uint8_t> old_bytes, std::span<const std::uint8_t> new_bytes) {
    for (std::size_t i = 0; i < old_bytes.size() && i < new_bytes.size(); i += 2) {
      const bool pair = i + 1 < old_bytes.size();
      Change(static_cast<std::uint16_t>((old_bytes[i] << 8) | (pair ? old_bytes[i + 1] : 0)),
             static_cast<std::uint16_t>((new_bytes[i] << 8) | (pair ? new_bytes[i + 1] : 0)));
    }
  }

  std::uint16_t UpdateChecksum(std::uint16_t checksum) const {
    return static_cast<std::uint16_t>(~Fold(sum_ + static_cast<std::uint16_t>(~checksum)));
  }
  std::uint16_t UpdateSeed(std::uint16_t seed) const { return Fold(sum_ + seed); }

 private:
  static std::uint16_t Fold(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
  }

  std::uint64_t sum_ = 0;
};

}  // namespace maro::netstack
