/*
 * Finishes partial checksums, builds the offload header a rewritten packet is written back with,
 * and cuts a large TCP or UDP segment into packets of wire size. CutSegments copies the headers
 * into scratch once, then for each chunk of payload copies the chunk after them and patches the IP
 * length (and IPv4 identification and header checksum), the TCP sequence and flags or the UDP
 * length, and the seed in the transport checksum field, before handing the packet to the sink. The
 * helpers read and write fields in network byte order.
 */
#include "netstack/offload.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "netstack/checksum.h"

namespace maro::netstack {
namespace {

constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

std::uint16_t Read16(std::span<const std::uint8_t> data, std::size_t offset) {
  return static_cast<std::uint16_t>((data[offset] << 8) | data[offset + 1]);
}

void Write16(std::span<std::uint8_t> data, std::size_t offset, std::uint16_t value) {
  data[offset] = static_cast<std::uint8_t>(value >> 8);
  data[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

std::uint32_t Read32(std::span<const std::uint8_t> data, std::size_t offset) {
  return (static_cast<std::uint32_t>(Read16(data, offset)) << 16) | Read16(data, offset + 2);
}

void Write32(std::span<std::uint8_t> data, std::size_t offset, std::uint32_t value) {
  Write16(data, offset, static_cast<std::uint16_t>(value >> 16));
  Write16(data, offset + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}

}  // namespace

bool FinishChecksum(std::span<std::uint8_t> bytes, std::size_t csum_start, std::size_t csum_offset,
                    bool udp) {
  // Written so nothing can overflow: csum_start is checked first, then the field's end against
  // what follows it. Example: 60 bytes, start 20, offset 16 needs 18 ≤ 40, so it passes.
  if (csum_start > bytes.size() || csum_offset + 2 > bytes.size() - csum_start) return false;
  ChecksumAccumulator sum;
  sum.Add(bytes.subspan(csum_start));
  // The seed already in the field is summed with the rest, so the result covers it and every byte
  // from csum_start on.
  std::uint16_t checksum = sum.Finish();
  // Finish() gives memory order; zero is zero in either order.
  if (udp && checksum == 0) checksum = 0xFFFF;
  StoreChecksum(&bytes[csum_start + csum_offset], checksum);
  return true;
}

std::size_t ChecksumOffset(const IPPacket& packet) {
  return packet.HasUdp() ? kUdpChecksumOffset : kTcpChecksumOffset;
}

tun::OffloadHeader WriteHeaderFor(const IPPacket& packet, const tun::OffloadHeader& read) {
  tun::OffloadHeader out;
  if (packet.PartialChecksum()) {
    out.flags = tun::OffloadHeader::kNeedsCsum;
    out.csum_start = static_cast<std::uint16_t>(packet.TransportOffset());
    out.csum_offset = static_cast<std::uint16_t>(ChecksumOffset(packet));
  }
  // Segmentation type and size are carried over only when the packet read was itself a large
  // segment.
  if (read.IsGso()) {
    out.gso_type = read.gso_type;
    out.gso_size = read.gso_size;
  }
  // hdr_len covers the IP and transport headers: for UDP its fixed 8-byte header, for TCP up to
  // the payload, options included.
  if (out.flags != 0 || out.IsGso()) {
    out.hdr_len = static_cast<std::uint16_t>(packet.HasUdp() ? packet.TransportOffset() + 8
                                                             : packet.PayloadOffset());
  }
  return out;
}

Status CutSegments(const IPPacket& packet, std::uint16_t gso_size, std::span<std::uint8_t> scratch,
                   const SegmentSink& sink) {
  if (!packet.HasTcp() && !packet.HasUdp()) return Fail("cut segments: no TCP or UDP layer");
  if (!packet.PartialChecksum()) return Fail("cut segments: the checksum is not partial");
  if (gso_size == 0) return Fail("cut segments: segment size 0");
  auto bytes = packet.Rewritten();
  if (!bytes) return std::unexpected(bytes.error());
  const std::span<const std::uint8_t> whole = *bytes;
  const std::size_t transport = packet.TransportOffset();
  // The bytes each segment repeats: IP header plus UDP's 8-byte header, or the TCP header with its
  // options.
  const std::size_t headers = packet.HasUdp() ? transport + 8 : packet.PayloadOffset();
  if (headers > whole.size()) return Fail("cut segments: headers beyond the packet");
  // Example: 52 bytes of headers and gso_size 1448 need a scratch of at least 1500 bytes.
  if (scratch.size() < headers + gso_size) {
    return Fail("cut segments: buffer of " + std::to_string(scratch.size()) + " bytes too small");
  }
  const bool v4 = packet.HasIpv4();
  const std::size_t data = whole.size() - headers;
  // Absolute position of the transport checksum field, whose partial seed is later adjusted for
  // each segment's length.
  const std::size_t field = transport + ChecksumOffset(packet);
  // The transport length the seed in the field was computed for; each segment's seed is moved from
  // this to its own.
  const std::uint16_t old_l4_length = static_cast<std::uint16_t>(whole.size() - transport);

  std::memcpy(scratch.data(), whole.data(), headers);
  const std::uint16_t first_id = v4 ? Read16(whole, 4) : 0;
  const std::uint32_t first_seq = packet.HasTcp() ? Read32(whole, transport + 4) : 0;
  const std::uint8_t tcp_flags = packet.HasTcp() ? whole[transport + 13] : 0;
  const std::uint16_t seed = Read16(whole, field);

  std::size_t offset = 0;
  // Runs while payload is left, and once more for a packet with no payload so that it still yields
  // one packet; the break below ends that case. Example: 3000 bytes at 1448 give 1448, 1448 and
  // 104, and only the third is last.
  for (std::uint16_t index = 0; offset < data || (data == 0 && index == 0); ++index) {
    const std::size_t size = std::min<std::size_t>(gso_size, data - offset);
    const bool last = offset + size >= data;
    const std::span<std::uint8_t> segment = scratch.first(headers + size);
    std::memcpy(segment.data() + headers, whole.data() + headers + offset, size);

    const std::uint16_t l4_length = static_cast<std::uint16_t>(segment.size() - transport);
    if (v4) {
      ChecksumDelta ip;
      const std::uint16_t total = static_cast<std::uint16_t>(segment.size());
      // Identifications follow the first one, wrapping at 65536.
      const std::uint16_t id = static_cast<std::uint16_t>(first_id + index);
      // The header checksum is updated for the two changed fields instead of being summed again.
      ip.Change(static_cast<std::uint16_t>(whole.size()), total);
      ip.Change(first_id, id);
      Write16(segment, 2, total);
      Write16(segment, 4, id);
      Write16(segment, 10, ip.UpdateChecksum(Read16(whole, 10)));
    } else {
      // IPv6's payload length leaves out the 40-byte fixed header.
      Write16(segment, 4, static_cast<std::uint16_t>(segment.size() - 40));
    }
    if (packet.HasTcp()) {
      // The sequence number advances by the payload already sent, wrapping modulo 2^32.
      Write32(segment, transport + 4, first_seq + static_cast<std::uint32_t>(offset));
      std::uint8_t flags = tcp_flags;
      // FIN and PSH stay only on the last segment, CWR only on the first.
      if (!last) flags = static_cast<std::uint8_t>(flags & ~(kTcpFin | kTcpPsh));
      if (index != 0) flags = static_cast<std::uint8_t>(flags & ~kTcpCwr);
      segment[transport + 13] = flags;
    } else {
      // UDP's length field counts its header and this segment's payload.
      Write16(segment, transport + 4, l4_length);
    }
    // Only the pseudo-header's length counts in the seed; the rest is summed when it is finished.
    ChecksumDelta length;
    length.Change(old_l4_length, l4_length);
    Write16(segment, field, length.UpdateSeed(seed));

    tun::OffloadHeader header;
    header.flags = tun::OffloadHeader::kNeedsCsum;
    header.hdr_len = static_cast<std::uint16_t>(headers);
    header.csum_start = static_cast<std::uint16_t>(transport);
    header.csum_offset = static_cast<std::uint16_t>(ChecksumOffset(packet));
    // A sink that stops the cutting ends it without error.
    if (!sink(header, segment)) return {};
    offset += size;
    // With no payload offset stays 0, so the loop condition alone would not end it.
    if (data == 0) break;
  }
  return {};
}

}  // namespace maro::netstack
