// The secure random source and the nonces made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace maro {

// Fills `out` from OpenSSL's CSPRNG.
Status SecureRandom(std::span<std::uint8_t> out);

// `length` letters of "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", each drawn uniformly
// from the secure random source. Nonces must be unpredictable and must not repeat, so nothing
// here is seeded from the clock.
Result<std::string> RandStr(std::size_t length);

}  // namespace maro
