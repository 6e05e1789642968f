// The IPv4 network an adapter is given ("12.0.0.1/24"): the address, its prefix length, and
// the mask and network number derived from them. Both systems' adapter factories read it.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/result.h"

namespace maro::platform {

struct Ipv4Network {
  std::array<std::uint8_t, 4> address{};
  int prefix = 0;

  std::array<std::uint8_t, 4> mask() const {
    const std::uint32_t bits = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    std::array<std::uint8_t, 4> out{};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    return out;
  }
  std::array<std::uint8_t, 4> network() const {
    const auto m = mask();
    std::array<std::uint8_t, 4> out{};
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(address[i] & m[i]);
    return out;
  }
};

// "a.b.c.d/n" with n from 0 to 32; error "invalid IPv4 network: <text>".
inline Result<Ipv4Network> ParseIpv4Network(std::string_view text) {
  const auto invalid = [&] { return Fail("invalid IPv4 network: " + std::string(text)); };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto address = ParseIp(text.substr(0, slash));
  if (!address || address->family() != IpAddress::Family::kV4) return invalid();
  const std::string_view digits = text.substr(slash + 1);
  int prefix = -1;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      prefix < 0 || prefix > 32) {
    return invalid();
  }
  return Ipv4Network{*address->To4(), prefix};
}

}  // namespace maro::platform
