// RFC 4122 UUIDs: version 1 for the device identifier, version 4 for the client secret.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace maro {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The version nibble (1 or 4 for the ones made here).
  int version() const noexcept { return bytes[6] >> 4; }
  // The version 1 time stamp: 100-nanosecond intervals since 1582-10-15 00:00 UTC.
  std::uint64_t timestamp() const noexcept;
  // 8-4-4-4-12 lower-case hexadecimal, e.g. "6ba7b810-9dad-11d1-80b4-00c04fd430c8".
  std::string ToString() const;
  // The same 32 digits without the hyphens: the form the device identity is stored in.
  std::string ToHex() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A time-based UUID. The node is a random 48-bit number with the multicast bit set (RFC 4122,
// section 4.5: no hardware address is disclosed) and the clock sequence is random; both are
// chosen once per process. Time stamps of one process strictly increase, even when several
// UUIDs fall into the same 100 ns or the clock steps back.
Result<Uuid> NewUuidV1();

// A random UUID: 122 bits from the secure random source.
Result<Uuid> NewUuidV4();

}  // namespace maro
