#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string_view>

namespace maro {
namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Bytes below this are used (208 = 4 * 52), the rest thrown away, so every letter is equally
// likely.
constexpr unsigned kAcceptBelow = 256 - 256 % kLetters.size();
// Each byte is kept with probability 13/16, so a round of up to 64 bytes yields about 52 letters;
// needing more than this many rounds means a broken source.
std::size_t MaxRounds(std::size_t length) { return 16 + length / 16; }

}  // namespace

Status SecureRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      ERR_clear_error();
      return Fail("secure random source failed");
    }
    out = out.subspan(n);
  }
  return {};
}

Result<std::string> RandStr(std::size_t length) {
  std::string out;
  out.reserve(length);
  std::array<std::uint8_t, 64> pool{};
  const std::size_t max_rounds = MaxRounds(length);
  for (std::size_t round = 0; round < max_rounds && out.size() < length; ++round) {
    const std::size_t want = std::min(pool.size(), (length - out.size()) * 5 / 4 + 4);
    const auto chunk = std::span(pool).first(want);
    if (auto st = SecureRandom(chunk); !st) return std::unexpected(st.error().Wrap("RandStr"));
    for (const std::uint8_t b : chunk) {
      if (out.size() == length) break;
      if (b < kAcceptBelow) out += kLetters[b % kLetters.size()];
    }
  }
  if (out.size() < length) return Fail("RandStr: secure random source gave too few usable bytes");
  return out;
}

}  // namespace maro
