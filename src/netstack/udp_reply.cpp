#include "netstack/udp_reply.h"

#include <algorithm>
#include <array>
#include <string>

#include "netstack/checksum.h"

namespace maro::netstack {

namespace {

constexpr std::size_t kMaxLength16 = 0xFFFF;

void PutU16(std::uint8_t* at, std::size_t value) {
  at[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint8_t* Copy(std::span<const std::uint8_t> bytes, std::uint8_t* at) {
  return std::copy(bytes.begin(), bytes.end(), at);
}

Error TooLarge(std::size_t payload) {
  return Error("udp packet: payload of " + std::to_string(payload) + " bytes does not fit");
}

// UDP header at `udp` (its checksum field still zero) and the payload after it are in place; the
// pseudo-header's address bytes are those of the IP header.
void StoreUdpChecksum(std::span<const std::uint8_t> addresses, std::size_t udpLength,
                      std::uint8_t* udp) {
  // The rest of the pseudo-header: IPv4 zero, protocol, length (2); IPv6 length (4), zero (3),
  // next header. Summed as 16-bit words, both come to the same value.
  std::array<std::uint8_t, 4> tail = {0, kProtocolUdp, 0, 0};
  PutU16(tail.data() + 2, udpLength);
  ChecksumAccumulator sum;
  sum.Add(addresses);
  sum.Add(tail);
  sum.Add(std::span<const std::uint8_t>(udp, udpLength));
  std::uint16_t checksum = sum.Finish();
  if (checksum == 0) checksum = 0xFFFF;
  StoreChecksum(udp + 6, checksum);
}

void PutUdpHeader(std::uint8_t* udp, const UdpEndpoint& source, const UdpEndpoint& destination,
                  std::size_t udpLength) {
  PutU16(udp, source.port);
  PutU16(udp + 2, destination.port);
  PutU16(udp + 4, udpLength);
  PutU16(udp + 6, 0);
}

Result<std::vector<std::uint8_t>> BuildV4(const UdpEndpoint& source, const UdpEndpoint& destination,
                                          std::span<const std::uint8_t> payload) {
  const auto src = source.ip.To4();
  const auto dst = destination.ip.To4();
  for (const auto* endpoint : {&source, &destination}) {
    if (!endpoint->ip.To4()) {
      return Fail("udp packet: " + endpoint->ip.ToString() + " is not an IPv4 address");
    }
  }
  const std::size_t total = kIpv4HeaderSize + kUdpHeaderSize + payload.size();
  if (total > kMaxLength16) return std::unexpected(TooLarge(payload.size()));

  std::vector<std::uint8_t> packet(total, 0);
  std::uint8_t* ip = packet.data();
  ip[0] = 0x45;
  PutU16(ip + 2, total);
  ip[8] = kUdpReplyTtl;
  ip[9] = kProtocolUdp;
  Copy(*src, ip + 12);
  Copy(*dst, ip + 16);
  ChecksumAccumulator header;
  header.Add(std::span<const std::uint8_t>(ip, kIpv4HeaderSize));
  StoreChecksum(ip + 10, header.Finish());

  std::uint8_t* udp = ip + kIpv4HeaderSize;
  const std::size_t udpLength = kUdpHeaderSize + payload.size();
  PutUdpHeader(udp, source, destination, udpLength);
  Copy(payload, udp + kUdpHeaderSize);
  StoreUdpChecksum(std::span<const std::uint8_t>(ip + 12, 8), udpLength, udp);
  return packet;
}

Result<std::vector<std::uint8_t>> BuildV6(const UdpEndpoint& source, const UdpEndpoint& destination,
                                          std::span<const std::uint8_t> payload) {
  const std::size_t udpLength = kUdpHeaderSize + payload.size();
  if (udpLength > kMaxLength16) return std::unexpected(TooLarge(payload.size()));

  std::vector<std::uint8_t> packet(kIpv6HeaderSize + udpLength, 0);
  std::uint8_t* ip = packet.data();
  ip[0] = 0x60;
  PutU16(ip + 4, udpLength);
  ip[6] = kProtocolUdp;
  ip[7] = kUdpReplyTtl;
  Copy(source.ip.bytes16(), ip + 8);
  Copy(destination.ip.bytes16(), ip + 24);

  std::uint8_t* udp = ip + kIpv6HeaderSize;
  PutUdpHeader(udp, source, destination, udpLength);
  Copy(payload, udp + kUdpHeaderSize);
  StoreUdpChecksum(std::span<const std::uint8_t>(ip + 8, 32), udpLength, udp);
  return packet;
}

}  // namespace

Result<std::vector<std::uint8_t>> BuildUdpPacket(bool ipv6, const UdpEndpoint& source,
                                                 const UdpEndpoint& destination,
                                                 std::span<const std::uint8_t> payload) {
  return ipv6 ? BuildV6(source, destination, payload) : BuildV4(source, destination, payload);
}

}  // namespace maro::netstack
