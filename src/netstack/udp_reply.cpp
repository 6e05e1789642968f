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

std::size_t HeadersSize(bool ipv6) {
  return (ipv6 ? kIpv6HeaderSize : kIpv4HeaderSize) + kUdpHeaderSize;
}

// The IP header at ip for a UDP length of udpLength, its IPv4 checksum computed.
void PutIpLengths(std::uint8_t* ip, bool ipv6, std::size_t udpLength) {
  if (ipv6) {
    PutU16(ip + 4, udpLength);
    return;
  }
  PutU16(ip + 2, kIpv4HeaderSize + udpLength);
  PutU16(ip + 10, 0);
  ChecksumAccumulator header;
  header.Add(std::span<const std::uint8_t>(ip, kIpv4HeaderSize));
  StoreChecksum(ip + 10, header.Finish());
}

// The IP and UDP headers for a payload of `payload` bytes at the start of out (the UDP checksum
// field zero), after the same checks as BuildUdpPacket: the headers' length.
Result<std::size_t> PutHeaders(std::span<std::uint8_t> out, bool ipv6, const UdpEndpoint& source,
                               const UdpEndpoint& destination, std::size_t payload) {
  const std::size_t udpLength = kUdpHeaderSize + payload;
  const std::size_t headers = HeadersSize(ipv6);
  if (ipv6) {
    if (udpLength > kMaxLength16) return std::unexpected(TooLarge(payload));
  } else {
    for (const auto* endpoint : {&source, &destination}) {
      if (!endpoint->ip.To4()) {
        return Fail("udp packet: " + endpoint->ip.ToString() + " is not an IPv4 address");
      }
    }
    if (kIpv4HeaderSize + udpLength > kMaxLength16) return std::unexpected(TooLarge(payload));
  }
  const std::size_t total = headers - kUdpHeaderSize + udpLength;
  if (out.size() < total) {
    return Fail("udp packet: " + std::to_string(total) + " bytes do not fit a buffer of " +
                std::to_string(out.size()));
  }
  std::uint8_t* ip = out.data();
  std::fill(ip, ip + headers, std::uint8_t{0});
  if (ipv6) {
    ip[0] = 0x60;
    ip[6] = kProtocolUdp;
    ip[7] = kUdpReplyTtl;
    Copy(source.ip.bytes16(), ip + 8);
    Copy(destination.ip.bytes16(), ip + 24);
  } else {
    ip[0] = 0x45;
    ip[8] = kUdpReplyTtl;
    ip[9] = kProtocolUdp;
    Copy(*source.ip.To4(), ip + 12);
    Copy(*destination.ip.To4(), ip + 16);
  }
  PutIpLengths(ip, ipv6, udpLength);
  PutUdpHeader(ip + headers - kUdpHeaderSize, source, destination, udpLength);
  return headers;
}

// The pseudo-header's addresses: those of the IP header at ip.
std::span<const std::uint8_t> Addresses(const std::uint8_t* ip, bool ipv6) {
  return ipv6 ? std::span<const std::uint8_t>(ip + 8, 32) : std::span<const std::uint8_t>(ip + 12, 8);
}

bool SameEndpoint(const UdpEndpoint& a, const UdpEndpoint& b) {
  return a.port == b.port && a.ip.bytes16() == b.ip.bytes16();
}

}  // namespace

std::size_t UdpPacketSize(bool ipv6, std::size_t payload) {
  return HeadersSize(ipv6) + payload;
}

Result<std::size_t> BuildUdpPacketInto(std::span<std::uint8_t> out, bool ipv6,
                                       const UdpEndpoint& source, const UdpEndpoint& destination,
                                       std::span<const std::uint8_t> payload) {
  const auto headers = PutHeaders(out, ipv6, source, destination, payload.size());
  if (!headers) return std::unexpected(headers.error());
  std::uint8_t* ip = out.data();
  std::uint8_t* udp = ip + *headers - kUdpHeaderSize;
  Copy(payload, ip + *headers);
  StoreUdpChecksum(Addresses(ip, ipv6), kUdpHeaderSize + payload.size(), udp);
  return *headers + payload.size();
}

Result<std::vector<std::uint8_t>> BuildUdpPacket(bool ipv6, const UdpEndpoint& source,
                                                 const UdpEndpoint& destination,
                                                 std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> packet(UdpPacketSize(ipv6, payload.size()));
  const auto built = BuildUdpPacketInto(packet, ipv6, source, destination, payload);
  if (!built) return std::unexpected(built.error());
  return packet;
}

UdpReplyWriter::UdpReplyWriter(tun::ReadWriterTun& adapter, Outcomes& outcomes)
    : adapter_(adapter),
      outcomes_(outcomes),
      joining_(adapter.AcceptsUdpSegments()),
      packet_(kIpv6HeaderSize + kMaxLength16),
      scratch_(joining_ ? kIpv6HeaderSize + kMaxLength16 : 0) {}

Status UdpReplyWriter::Add(bool ipv6, const UdpEndpoint& source, const UdpEndpoint& destination,
                           std::span<const std::uint8_t> payload) {
  if (held_) {
    // The held datagrams go on with this one when it is of their flow, as long as theirs and
    // (the last one may be shorter) it fits the segment size and the whole stays one IP packet.
    const bool continues = heldIpv6_ == ipv6 && SameEndpoint(heldSource_, source) &&
                           SameEndpoint(heldDestination_, destination) &&
                           payloadBytes_ == count_ * segment_ && payload.size() <= segment_ &&
                           !payload.empty() &&
                           headers_ + payloadBytes_ + payload.size() <= kMaxLength16 &&
                           count_ < kMaxJoined;
    if (continues) {
      Copy(payload, packet_.data() + headers_ + payloadBytes_);
      payloadBytes_ += payload.size();
      ++count_;
      return {};
    }
    Flush();
  }
  if (!joining_) {
    const auto built = BuildUdpPacketInto(packet_, ipv6, source, destination, payload);
    if (!built) return std::unexpected(built.error());
    outcomes_.Written(adapter_.Write(std::span<const std::uint8_t>(packet_.data(), *built)),
                      *built);
    return {};
  }
  const auto headers = PutHeaders(packet_, ipv6, source, destination, payload.size());
  if (!headers) return std::unexpected(headers.error());
  Copy(payload, packet_.data() + *headers);
  held_ = true;
  heldIpv6_ = ipv6;
  heldSource_ = source;
  heldDestination_ = destination;
  headers_ = *headers;
  segment_ = payload.size();
  count_ = 1;
  payloadBytes_ = payload.size();
  return {};
}

void UdpReplyWriter::Flush() {
  if (!held_) return;
  held_ = false;
  std::uint8_t* ip = packet_.data();
  const std::size_t udpLength = kUdpHeaderSize + payloadBytes_;
  const std::size_t total = headers_ + payloadBytes_;
  std::uint8_t* udp = ip + headers_ - kUdpHeaderSize;
  if (count_ == 1) {
    StoreUdpChecksum(Addresses(ip, heldIpv6_), udpLength, udp);
    outcomes_.Written(adapter_.Write(std::span<const std::uint8_t>(ip, total)), total);
    return;
  }
  WriteJoined();
}

// The held datagrams as one: lengths of the whole, the checksum field seeded with the
// pseudo-header's sum (not complemented) for the kernel to finish per datagram.
void UdpReplyWriter::WriteJoined() {
  std::uint8_t* ip = packet_.data();
  const std::size_t udpLength = kUdpHeaderSize + payloadBytes_;
  const std::size_t total = headers_ + payloadBytes_;
  std::uint8_t* udp = ip + headers_ - kUdpHeaderSize;
  PutIpLengths(ip, heldIpv6_, udpLength);
  PutU16(udp + 4, udpLength);
  std::array<std::uint8_t, 4> tail = {0, kProtocolUdp, 0, 0};
  PutU16(tail.data() + 2, udpLength);
  ChecksumAccumulator seed;
  seed.Add(Addresses(ip, heldIpv6_));
  seed.Add(tail);
  StoreChecksum(udp + 6, static_cast<std::uint16_t>(~seed.Finish()));

  tun::OffloadHeader header;
  header.flags = tun::OffloadHeader::kNeedsCsum;
  header.gso_type = tun::OffloadHeader::kGsoUdpL4;
  header.hdr_len = static_cast<std::uint16_t>(headers_);
  header.gso_size = static_cast<std::uint16_t>(segment_);
  header.csum_start = static_cast<std::uint16_t>(headers_ - kUdpHeaderSize);
  header.csum_offset = 6;
  const auto written = adapter_.WriteOffload(header, std::span<const std::uint8_t>(ip, total));
  if (written) {
    outcomes_.Written(written, total);
    return;
  }
  // Some kernels refuse super-datagrams (those of early August 2024 one with a short last
  // datagram): the datagrams go one by one, and when that works none is joined again.
  WriteSplit();
}

void UdpReplyWriter::WriteSplit() {
  const std::uint8_t* payloads = packet_.data() + headers_;
  bool allWritten = true;
  for (std::size_t offset = 0; offset < payloadBytes_; offset += segment_) {
    const std::size_t size = std::min(segment_, payloadBytes_ - offset);
    const auto built =
        BuildUdpPacketInto(scratch_, heldIpv6_, heldSource_, heldDestination_,
                           std::span<const std::uint8_t>(payloads + offset, size));
    if (!built) continue;  // cannot be: the same endpoints and no larger than the whole
    const auto written = adapter_.Write(std::span<const std::uint8_t>(scratch_.data(), *built));
    allWritten = allWritten && written.has_value();
    outcomes_.Written(written, *built);
  }
  if (allWritten) joining_ = false;
}

}  // namespace maro::netstack
