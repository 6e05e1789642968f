/*
 * Makes and formats RFC 4122 UUIDs. Version 1 ids all come from one V1State behind a mutex. Its
 * first successful call draws a random clock sequence and node, and each call then stamps the id
 * with a 100 ns count that strictly increases within the process. Version 4 ids are filled from
 * SecureRandom, then their version and variant bits are forced. timestamp reads the version 1
 * layout back, and ToString puts hyphens into ToHex's 32 digits.
 */
#include "common/uuid.h"

#include <chrono>
#include <mutex>

#include "common/encoding.h"
#include "common/random.h"

namespace maro {
namespace {

// 100 ns intervals from the Gregorian reform (1582-10-15) to the Unix epoch.
constexpr std::uint64_t kGregorianToUnix = 0x01B21DD213814000ULL;

std::uint64_t Now100ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  // duration_cast truncates toward zero, so any part of a tick below 100 ns is dropped.
  const auto ticks = std::chrono::duration_cast<Ticks>(since_epoch).count();
  return kGregorianToUnix + static_cast<std::uint64_t>(ticks);
}

// The per-process part of version 1 UUIDs. The generator's state is process-wide on purpose:
// uniqueness only holds if every caller draws from the same sequence of time stamps.
class V1State {
 public:
  Result<Uuid> Next() {
    const std::lock_guard lock(mutex_);
    // If SecureRandom fails, ready_ stays false and the error goes back to the caller, so the next
    // call tries the seeding again.
    if (!ready_) {
      std::array<std::uint8_t, 8> seed{};
      if (auto st = SecureRandom(seed); !st) return std::unexpected(st.error().Wrap("uuid v1"));
      // The first two seed bytes give 14 bits. For example 0xC1, 0x23 gives 0xC123 & 0x3fff =
      // 0x0123, which leaves the top two bits free for the variant in byte 8.
      clock_seq_ = static_cast<std::uint16_t>(((seed[0] << 8) | seed[1]) & 0x3fff);
      std::copy(seed.begin() + 2, seed.end(), node_.begin());
      node_[0] |= 0x01;  // multicast bit: a random node, not a hardware address
      ready_ = true;
    }
    std::uint64_t ts = Now100ns();
    // A repeat of the same tick, or a clock that stepped back, takes last_ + 1. For example last_
    // 1000 and now 998 gives 1001. Stamps then run ahead of the clock until it catches up.
    if (ts <= last_) ts = last_ + 1;
    last_ = ts;

    Uuid id;
    auto& b = id.bytes;
    const auto time_low = static_cast<std::uint32_t>(ts);
    const auto time_mid = static_cast<std::uint16_t>(ts >> 32);
    // Only 60 bits of ts are kept. The top four bits of byte 6 hold the version instead.
    const auto time_hi = static_cast<std::uint16_t>((ts >> 48) & 0x0fff);
    b[0] = static_cast<std::uint8_t>(time_low >> 24);
    b[1] = static_cast<std::uint8_t>(time_low >> 16);
    b[2] = static_cast<std::uint8_t>(time_low >> 8);
    b[3] = static_cast<std::uint8_t>(time_low);
    b[4] = static_cast<std::uint8_t>(time_mid >> 8);
    b[5] = static_cast<std::uint8_t>(time_mid);
    b[6] = static_cast<std::uint8_t>(0x10 | (time_hi >> 8));
    b[7] = static_cast<std::uint8_t>(time_hi);
    // The variant is binary 10 in the top bits of byte 8. clock_seq_ is at most 0x3fff, so its
    // high byte never reaches those bits.
    b[8] = static_cast<std::uint8_t>(0x80 | (clock_seq_ >> 8));
    b[9] = static_cast<std::uint8_t>(clock_seq_);
    std::copy(node_.begin(), node_.end(), b.begin() + 10);
    return id;
  }

 private:
  std::mutex mutex_;
  bool ready_ = false;
  std::uint16_t clock_seq_ = 0;
  std::array<std::uint8_t, 6> node_{};
  std::uint64_t last_ = 0;
};

V1State& SharedV1State() {
  static V1State state;
  return state;
}

}  // namespace

std::uint64_t Uuid::timestamp() const noexcept {
  const std::uint64_t low = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                            (std::uint64_t{bytes[2]} << 8) | bytes[3];
  const std::uint64_t mid = (std::uint64_t{bytes[4]} << 8) | bytes[5];
  // The mask strips the version nibble that Next put in byte 6. For a version 4 id the result is
  // just random bits.
  const std::uint64_t hi = (std::uint64_t{bytes[6] & 0x0fu} << 8) | bytes[7];
  return (hi << 48) | (mid << 32) | low;
}

std::string Uuid::ToHex() const { return HexEncode(bytes); }

std::string Uuid::ToString() const {
  const std::string hex = ToHex();
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < hex.size(); ++k) {
    // A hyphen goes before hex digits 8, 12, 16 and 20, which gives the 8-4-4-4-12 groups. That
    // makes 32 + 4 = 36 characters, the size reserved above.
    if (k == 8 || k == 12 || k == 16 || k == 20) out += '-';
    out += hex[k];
  }
  return out;
}

Result<Uuid> NewUuidV1() { return SharedV1State().Next(); }

Result<Uuid> NewUuidV4() {
  Uuid id;
  if (auto st = SecureRandom(id.bytes); !st) return std::unexpected(st.error().Wrap("uuid v4"));
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

}  // namespace maro
