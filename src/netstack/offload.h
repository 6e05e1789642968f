// Packets with an offload header (Linux TUN with a virtio-net header): finishing a partial
// checksum, the header a rewritten segment is written back with, and cutting a large segment
// into the segments the kernel would have made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/result.h"
#include "netstack/ip_packet.h"
#include "tun/device.h"

namespace maro::netstack {

// The largest packet a read can deliver on an adapter with offloads.
inline constexpr std::size_t kOffloadPacketSize = 65535;

// Completes a partial (NEEDS_CSUM) checksum: sums the bytes from csum_start to the end, seeded by
// the field at csum_start + csum_offset, and stores the complement there (a UDP sum of zero as
// 0xffff). False, with nothing changed, when the field lies outside bytes.
bool FinishChecksum(std::span<std::uint8_t> bytes, std::size_t csum_start, std::size_t csum_offset,
                    bool udp);

// Where the checksum field of the packet's transport layer sits, relative to its start: 16 for
// TCP, 6 for UDP.
std::size_t ChecksumOffset(const IPPacket& packet);

// The header a rewritten segment goes back with: the state of its checksum field and, for a large
// segment, the kernel's segment size. hdr_len is taken from the packet itself (IP and transport
// headers), never from the header read, which is only a hint.
tun::OffloadHeader WriteHeaderFor(const IPPacket& packet, const tun::OffloadHeader& read);

// Receives each segment cut from a large one: its header (partial checksum, no segmentation) and
// its bytes, valid only during the call. Returning false stops the cutting.
using SegmentSink =
    std::function<bool(const tun::OffloadHeader& header, std::span<std::uint8_t> segment)>;

// Cuts a large TCP or UDP segment (gso_size bytes of payload per segment, the last one shorter)
// into complete packets, as the kernel would: each gets the headers with its own IP length (and
// for IPv4 the next identification, the header checksum updated), its own sequence number (TCP:
// FIN and PSH only on the last, CWR only on the first) or UDP length, and the partial checksum's
// seed for its own length. The packet must hold a partial checksum. scratch must hold the
// headers and one segment. Errors for packets that can't be cut this way; a sink's false is no
// error.
Status CutSegments(const IPPacket& packet, std::uint16_t gso_size, std::span<std::uint8_t> scratch,
                   const SegmentSink& sink);

}  // namespace maro::netstack
