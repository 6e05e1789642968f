/*
 * Decodes an IPv4 or IPv6 packet in place as a view over the caller's bytes and rewrites its ports
 * and addresses. Decoding records where the transport header, the payload and the pseudo-header's
 * destination address sit. Parse fails only on an unknown version; a packet that is short or
 * malformed decodes less, leaving has_ip_ or transport_ unset, and the setters then do nothing.
 * Every read is bounded by End, the smaller of the IP length and the bytes delivered. Setters keep
 * the checksums current by incremental deltas, Rewritten only checks lengths, and Build recomputes
 * every checksum.
 */
#include "netstack/ip_packet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "netstack/checksum.h"

namespace maro::netstack {

namespace {

// Protocol numbers of IPv6 extension headers: DecodeIpv6 steps over each of these except the
// fragment header, which ends the walk.
constexpr std::uint8_t kProtoHopByHop = 0;
constexpr std::uint8_t kProtoRouting = 43;
constexpr std::uint8_t kProtoFragment = 44;
constexpr std::uint8_t kProtoAuth = 51;
constexpr std::uint8_t kProtoDestOpts = 60;

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kIpv4TotalLength = 2;
constexpr std::size_t kIpv4FlagsFragment = 6;
constexpr std::size_t kIpv4Protocol = 9;
constexpr std::size_t kIpv4Checksum = 10;
// A packet is a fragment when more-fragments is set or the 13-bit offset is nonzero, so the first
// fragment and every later one are both caught.
constexpr std::uint16_t kIpv4MoreFragments = 0x2000;
constexpr std::uint16_t kIpv4OffsetMask = 0x1FFF;

constexpr std::size_t kIpv6Header = 40;
constexpr std::size_t kIpv6PayloadLength = 4;
constexpr std::size_t kIpv6NextHeader = 6;
constexpr std::size_t kIpv6Address = 16;

constexpr std::size_t kTcpMinHeader = 20;
constexpr std::size_t kTcpDataOffset = 12;
constexpr std::size_t kTcpChecksum = 16;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kUdpLength = 4;
constexpr std::size_t kUdpChecksum = 6;

// Network order: the byte at offset is the high half; callers check that offset + 1 is inside
// data.
std::uint16_t Read16(std::span<const std::uint8_t> data, std::size_t offset) {
  return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

void Write16(std::span<std::uint8_t> data, std::size_t offset, std::uint16_t value) {
  data[offset] = static_cast<std::uint8_t>(value >> 8);
  data[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

template <std::size_t N>
void SwapBytes(std::uint8_t* a, std::uint8_t* b) {
  std::uint8_t saved[N];
  std::memcpy(saved, a, N);
  std::memcpy(a, b, N);
  std::memcpy(b, saved, N);
}

// Where the last destination of an IPv6 routing header sits, when it still has segments to
// visit; 0 when the IPv6 header's own destination is the final one.
std::size_t RoutingFinalDestination(std::span<const std::uint8_t> header) {
  constexpr std::uint8_t kType0 = 0;
  constexpr std::uint8_t kType2 = 2;
  constexpr std::uint8_t kSegmentRouting = 4;
  constexpr std::size_t kAddresses = 8;
  // Byte 3 is segments left: when none are left, the IPv6 header's destination is already the
  // final one.
  const std::uint8_t segments_left = header[3];
  if (segments_left == 0) return 0;
  // Header extension length counts 8-byte units: two per address.
  const std::size_t addresses = header[1] / 2;
  // With no addresses there is nothing to point at, and (addresses - 1) below would wrap.
  if (addresses == 0) return 0;
  switch (header[2]) {
    case kType0:
    case kType2:
      // Addresses start 8 bytes in; with a header extension length of 4 there are two addresses,
      // and the last sits at 8 + 16 = 24.
      return kAddresses + (addresses - 1) * kIpv6Address;
    case kSegmentRouting:
      return kAddresses;  // the segment list is stored last segment first
    default:
      return 0;
  }
}

}  // namespace

// Callers must still check HasTcp or HasUdp, since a packet too short for its headers parses
// without error. Empty data reads as version 0 and fails.
Result<IPPacket> IPPacket::Parse(std::span<std::uint8_t> data) {
  // Decoded in the result itself, which is returned as it stands: no copy of a freshly written
  // view on the packet path.
  Result<IPPacket> result{IPPacket()};
  IPPacket& packet = *result;
  packet.data_ = data;
  packet.version_ = data.empty() ? 0 : static_cast<std::uint8_t>(data[0] >> 4);
  switch (packet.version_) {
    case 4:
      packet.DecodeIpv4();
      break;
    case 6:
      packet.DecodeIpv6();
      break;
    default:
      result = Fail("unknown protocol type: " + std::to_string(packet.version_));
      break;
  }
  return result;
}

void IPPacket::DecodeIpv4() {
  if (data_.size() < kIpv4MinHeader) return;
  // IHL counts 32-bit words: 5 gives 20 bytes, 15 gives 60.
  const std::size_t header_length = static_cast<std::size_t>(data_[0] & 0x0F) * 4;
  if (header_length < kIpv4MinHeader || header_length > data_.size()) return;
  const std::size_t total_length = Read16(data_, kIpv4TotalLength);
  // total_length may exceed the bytes delivered; End clamps reads, and CheckLengths refuses such a
  // packet when it is built.
  if (total_length < header_length) return;

  has_ip_ = true;
  ip_length_ = total_length;
  // IPv4 has no routing header, so the pseudo-header's destination is always the header's own.
  final_dst_offset_ = kIpv4Dst;
  const std::uint16_t flags_fragment = Read16(data_, kIpv4FlagsFragment);
  fragment_ = (flags_fragment & kIpv4MoreFragments) != 0 || (flags_fragment & kIpv4OffsetMask) != 0;
  // A fragment's transport is left undecoded, so no ports are read from or written into a piece of
  // a datagram.
  if (fragment_) return;
  DecodeTransport(data_[kIpv4Protocol], header_length);
}

void IPPacket::DecodeIpv6() {
  if (data_.size() < kIpv6Header) return;
  has_ip_ = true;
  // Payload length leaves out the fixed header: a 20-byte TCP segment with no extensions gives 40
  // + 20 = 60.
  ip_length_ = kIpv6Header + Read16(data_, kIpv6PayloadLength);
  final_dst_offset_ = kIpv6Dst;

  const std::size_t end = End();
  std::uint8_t next = data_[kIpv6NextHeader];
  std::size_t offset = kIpv6Header;
  // Every extension header is at least 8 bytes long, so the walk ends within the packet.
  while (true) {
    switch (next) {
      case kProtoTcp:
      case kProtoUdp:
        DecodeTransport(next, offset);
        return;
      case kProtoFragment:
        fragment_ = true;
        return;
      case kProtoHopByHop:
      case kProtoRouting:
      case kProtoDestOpts:
      case kProtoAuth: {
        // Eight bytes make the next-header and length bytes readable and cover the smallest
        // header.
        if (offset + 8 > end) return;
        // AH counts 4-byte units minus two, the others 8-byte units minus one: an AH length of 4
        // gives 24 bytes, a hop-by-hop length of 0 gives 8.
        const std::size_t length = next == kProtoAuth
                                       ? (static_cast<std::size_t>(data_[offset + 1]) + 2) * 4
                                       : (static_cast<std::size_t>(data_[offset + 1]) + 1) * 8;
        if (offset + length > end) return;
        // Only the first routing header with segments left sets the final destination; later ones
        // leave it.
        if (next == kProtoRouting && final_dst_offset_ == kIpv6Dst) {
          const std::size_t final = RoutingFinalDestination(data_.subspan(offset, length));
          if (final != 0) final_dst_offset_ = offset + final;
        }
        // The next-header byte is the first of the current header, so it is read before offset
        // moves past it.
        next = data_[offset];
        offset += length;
        break;
      }
      default:
        return;  // no next header (59) or a protocol this view does not decode
    }
  }
}

void IPPacket::DecodeTransport(std::uint8_t protocol, std::size_t offset) {
  const std::size_t end = End();
  // Keeps end - offset from wrapping when a header claims to end past the packet.
  if (offset > end) return;
  const std::size_t available = end - offset;
  if (protocol == kProtoTcp) {
    if (available < kTcpMinHeader) return;
    // The data offset, in the high nibble, counts 32-bit words.
    const std::size_t header_length =
        static_cast<std::size_t>(data_[offset + kTcpDataOffset] >> 4) * 4;
    if (header_length < kTcpMinHeader || header_length > available) return;
    transport_ = kProtoTcp;
    transport_offset_ = offset;
    payload_offset_ = offset + header_length;
    // TCP has no length field of its own, so the segment runs to the IP end.
    transport_end_ = end;
    return;
  }
  if (protocol == kProtoUdp) {
    if (available < kUdpHeader) return;
    const std::size_t length = Read16(data_, offset + kUdpLength);
    if (length < kUdpHeader) return;
    transport_ = kProtoUdp;
    transport_offset_ = offset;
    payload_offset_ = offset + kUdpHeader;
    // Clamped to the bytes available; a length field that overruns them is reported later by
    // CheckLengths.
    transport_end_ = offset + std::min(length, available);
  }
}

std::size_t IPPacket::End() const {
  return std::min(ip_length_, data_.size());
}

void IPPacket::SwapAddresses() {
  if (!has_ip_) return;
  const std::size_t src = version_ == 4 ? kIpv4Src : kIpv6Src;
  const std::size_t size = version_ == 4 ? 4 : kIpv6Address;
  // Both addresses stay in the IPv4 header and in the pseudo-header, so no sum changes; only
  // when an IPv6 routing header names the final destination does the pseudo-header see the new
  // source alone.
  if (transport_ != 0 && final_dst_offset_ != kIpv6Dst && version_ == 6) {
    ChecksumDelta delta;
    delta.Change(data_.subspan(src, size), data_.subspan(src + size, size));
    UpdateTransportChecksum(delta, true);
  }
  // Fixed sizes, so the copies are a few moves.
  if (version_ == 4) {
    SwapBytes<4>(&data_[src], &data_[src + size]);
  } else {
    SwapBytes<kIpv6Address>(&data_[src], &data_[src + size]);
  }
}

void IPPacket::SetSrcPort(std::uint16_t port) {
  if (transport_ == 0) return;
  // The checksum is updated first because SrcPort still reads the old port from the packet.
  // pseudo_header is false because ports lie in the transport header, which the kernel sums itself
  // when the checksum is partial.
  UpdateTransportChecksum(SrcPort(), port, false);
  Write16(data_, transport_offset_, port);
}

void IPPacket::SetDstPort(std::uint16_t port) {
  if (transport_ == 0) return;
  UpdateTransportChecksum(DstPort(), port, false);
  Write16(data_, transport_offset_ + 2, port);
}

void IPPacket::UpdateTransportChecksum(std::uint16_t old_word, std::uint16_t new_word,
                                       bool pseudo_header) {
  ChecksumDelta delta;
  delta.Change(old_word, new_word);
  UpdateTransportChecksum(delta, pseudo_header);
}

void IPPacket::UpdateTransportChecksum(const ChecksumDelta& delta, bool pseudo_header) {
  const std::size_t field =
      transport_offset_ + (transport_ == kProtoTcp ? kTcpChecksum : kUdpChecksum);
  // A checksum field past the bytes delivered is left alone rather than written out of range.
  if (field + 2 > data_.size()) return;
  const std::uint16_t old_sum = Read16(data_, field);
  if (partial_checksum_) {
    // The seed counts the pseudo-header only; the rest is summed when the checksum is finished.
    if (pseudo_header) Write16(data_, field, delta.UpdateSeed(old_sum));
    return;
  }
  // An IPv4 UDP checksum of zero means "none": it stays none.
  if (transport_ == kProtoUdp && old_sum == 0) return;
  // For UDP, all ones and zero are the same ones' complement value, so substituting 0xFFFF keeps
  // the sum valid.
  std::uint16_t sum = delta.UpdateChecksum(old_sum);
  if (transport_ == kProtoUdp && sum == 0) sum = 0xFFFF;
  Write16(data_, field, sum);
}

std::span<const std::uint8_t> IPPacket::Payload() const {
  if (transport_ == 0) return {};
  // The payload ends at transport_end_, so UDP bytes past the datagram's length field are left
  // out.
  return data_.subspan(payload_offset_, transport_end_ - payload_offset_);
}

std::span<const std::uint8_t> IPPacket::Bytes() const {
  if (!has_ip_) return {};
  return data_.first(End());
}

// Every pseudo-header piece has an even length (4 or 16 per address, 4 or 8 for the rest), so the
// possibly odd transport bytes come last, as ChecksumAccumulator::Add requires. The checksum field
// must already be zero, as Build makes it.
std::uint16_t IPPacket::TransportChecksum() const {
  const std::size_t address_size = version_ == 4 ? 4 : kIpv6Address;
  const std::size_t length = transport_end_ - transport_offset_;
  ChecksumAccumulator sum;
  sum.Add(SrcIp());
  sum.Add(data_.subspan(final_dst_offset_, address_size));
  if (version_ == 4) {
    // IPv4 adds zero, protocol and a 16-bit length; for a 28-byte datagram that is {0, transport_,
    // 0, 28}.
    const std::array<std::uint8_t, 4> rest = {0, transport_, static_cast<std::uint8_t>(length >> 8),
                                              static_cast<std::uint8_t>(length & 0xFF)};
    sum.Add(rest);
  } else {
    // IPv6 adds a 32-bit length, three zero bytes, then the protocol.
    const std::array<std::uint8_t, 8> rest = {static_cast<std::uint8_t>(length >> 24),
                                              static_cast<std::uint8_t>((length >> 16) & 0xFF),
                                              static_cast<std::uint8_t>((length >> 8) & 0xFF),
                                              static_cast<std::uint8_t>(length & 0xFF),
                                              0,
                                              0,
                                              0,
                                              transport_};
    sum.Add(rest);
  }
  sum.Add(data_.subspan(transport_offset_, length));
  return sum.Finish();
}

Status IPPacket::CheckLengths() const {
  if (!has_ip_) return Fail("packet has no IP layer to build");
  if (ip_length_ > data_.size()) {
    return Fail("IP length " + std::to_string(ip_length_) + " exceeds the " +
                std::to_string(data_.size()) + " bytes of the packet");
  }
  if (transport_ == kProtoUdp) {
    const std::size_t length = Read16(data_, transport_offset_ + kUdpLength);
    // With a UDP length of 100 and only 60 bytes available, transport_end_ is transport_offset_ +
    // 60, so this check fails.
    if (transport_offset_ + length > transport_end_) {
      return Fail("UDP length " + std::to_string(length) + " exceeds the " +
                  std::to_string(transport_end_ - transport_offset_) + " bytes of the datagram");
    }
  }
  return {};
}

// Computes no checksum: the result is correct only as far as the setters' incremental updates kept
// it so.
Result<std::span<const std::uint8_t>> IPPacket::Rewritten() const {
  if (auto checked = CheckLengths(); !checked) return std::unexpected(checked.error());
  return std::span<const std::uint8_t>(data_.first(ip_length_));
}

Result<std::span<const std::uint8_t>> IPPacket::Build() {
  if (auto checked = CheckLengths(); !checked) return std::unexpected(checked.error());

  if (version_ == 4) {
    const std::size_t header_length = static_cast<std::size_t>(data_[0] & 0x0F) * 4;
    // The header checksum covers its own field, so the field is zeroed before summing.
    Write16(data_, kIpv4Checksum, 0);
    ChecksumAccumulator sum;
    sum.Add(data_.first(header_length));
    // StoreChecksum, not Write16, because Finish returns the sum in memory order.
    StoreChecksum(&data_[kIpv4Checksum], sum.Finish());
  }
  if (transport_ != 0) {
    const std::size_t field =
        transport_offset_ + (transport_ == kProtoTcp ? kTcpChecksum : kUdpChecksum);
    Write16(data_, field, 0);
    std::uint16_t checksum = TransportChecksum();
    // A UDP checksum of zero means "none", so a sum of zero goes out as all ones.
    if (transport_ == kProtoUdp && checksum == 0) checksum = 0xFFFF;
    StoreChecksum(&data_[field], checksum);
  }
  return std::span<const std::uint8_t>(data_.first(ip_length_));
}

}  // namespace maro::netstack
