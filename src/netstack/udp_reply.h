// Complete IP packets carrying one UDP datagram, made from scratch: what the UDP relay writes
// into the adapter for each answer of a gateway, so that the operating system delivers it to the
// application as if it came from the real destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/address.h"
#include "common/result.h"

namespace maro::netstack {

inline constexpr std::uint8_t kUdpReplyTtl = 64;
inline constexpr std::uint8_t kProtocolUdp = 17;
inline constexpr std::size_t kIpv4HeaderSize = 20;
inline constexpr std::size_t kIpv6HeaderSize = 40;
inline constexpr std::size_t kUdpHeaderSize = 8;

struct UdpEndpoint {
  IpAddress ip;
  std::uint16_t port = 0;
};

// An IPv4 packet (version 4, header of 20 bytes, TTL 64, protocol 17, every other field 0) or an
// IPv6 packet (version 6, traffic class and flow label 0, next header 17, hop limit 64) with a UDP
// header and the payload. All length fields are set from the content; the IPv4 header checksum
// and the UDP checksum over the pseudo-header are computed (a UDP sum of zero is sent as ffff).
// For IPv4 both addresses must be IPv4 (or IPv4-mapped); for IPv6 an IPv4 address is written in
// its mapped form. Errors: "udp packet: <addr> is not an IPv4 address",
// "udp packet: payload of N bytes does not fit".
Result<std::vector<std::uint8_t>> BuildUdpPacket(bool ipv6, const UdpEndpoint& source,
                                                 const UdpEndpoint& destination,
                                                 std::span<const std::uint8_t> payload);

}  // namespace maro::netstack
