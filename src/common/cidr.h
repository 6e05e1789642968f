// Address ranges in CIDR notation and the two address comparisons of application matching.
// Ranges behave as Go's net.ParseCIDR and net.IPNet.Contains do, which is what the controller's
// application lists were written against:
//   - an IPv4 range ("10.0.0.0/8") contains IPv4 addresses and their IPv4-mapped IPv6 forms;
//   - an IPv6 range whose network address is IPv4-mapped ("::ffff:10.0.0.0/104") is compared on
//     the IPv4 bytes only, so it contains 10.x.y.z written either way;
//   - any other IPv6 range contains IPv6 addresses only: "::/0" does not contain 10.0.0.1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/address.h"
#include "common/result.h"

namespace maro {

// A parsed range, kept as the network number and mask that Contains compares: 4 bytes each for an
// IPv4 range and for an IPv6 range with an IPv4-mapped network, else 16 bytes each.
class Cidr {
 public:
  bool Contains(const IpAddress& ip) const noexcept;

 private:
  friend Result<Cidr> ParseCidr(std::string_view text);

  std::array<std::uint8_t, 16> network_{};
  std::array<std::uint8_t, 16> mask_{};
  std::size_t length_ = 0;  // 4 or 16: the bytes of network_ and mask_ in use
};

// "address/prefix" with an IPv4 or IPv6 address (rules of ParseIp) and a decimal prefix length
// of 0-32 or 0-128. Error: "invalid CIDR address: <text>".
Result<Cidr> ParseCidr(std::string_view text);

// Whether the address text `ip` lies in the range `mask`. A bad range is an error (callers log
// it); an address text that doesn't parse lies in no range.
Result<bool> MaskContains(std::string_view mask, std::string_view ip);

// MaskContains with a bad range counted as "not contained".
bool IsInMask(std::string_view mask, std::string_view ip);

// Whether two address texts denote the same address; 10.0.0.1 equals ::ffff:10.0.0.1. Texts that
// are not addresses (empty texts, host names) equal only an identical text.
bool IsEqual(std::string_view src, std::string_view dst);

}  // namespace maro
