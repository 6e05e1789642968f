// A zero-copy view of one IP packet in the adapter's read buffer: IPv4 or IPv6 (extension
// headers walked), and TCP or UDP above it. Fragments never get a transport layer. The
// converter changes addresses and ports in place; the setters keep the checksums up to date
// incrementally, so Rewritten() hands the packet on as it stands, while Build() recomputes the
// checksums over the current pseudo-header.
//
// The packet's extent comes from its IP length field. When that field claims more bytes than
// the buffer holds, the IP layer is kept but truncated: ports and addresses can still be read
// and changed, Payload() and Bytes() stop at the buffer's end, and Build() fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "common/result.h"
#include "netstack/checksum.h"

namespace maro::netstack {

inline constexpr std::size_t kPacketBufferSize = 1500;

class IPPacket {
 public:
  // NewIPPacket: decodes data, the bytes one read delivered (the converter passes exactly those,
  // so nothing an earlier packet left in a reused buffer can become part of this one). The
  // version nibble picks the decoding; any other version, or no byte at all, is the error
  // "unknown protocol type: N". Decoding never fails otherwise: what does not decode is simply
  // absent (no IP layer, or no transport layer). No allocation, and the view refers into data.
  static Result<IPPacket> Parse(std::span<std::uint8_t> data);

  int IPVersion() const { return version_; }
  bool HasIpv4() const { return has_ip_ && version_ == 4; }
  bool HasIpv6() const { return has_ip_ && version_ == 6; }
  bool HasTcp() const { return transport_ == kProtoTcp; }
  bool HasUdp() const { return transport_ == kProtoUdp; }
  bool IsFragment() const { return fragment_; }

  // The IP layer's addresses: 4 bytes (IPv4) or 16 (IPv6). Empty without an IP layer.
  std::span<const std::uint8_t> SrcIp() const {
    if (!has_ip_) return {};
    return version_ == 4 ? data_.subspan(kIpv4Src, 4) : data_.subspan(kIpv6Src, 16);
  }
  std::span<const std::uint8_t> DstIp() const {
    if (!has_ip_) return {};
    return version_ == 4 ? data_.subspan(kIpv4Dst, 4) : data_.subspan(kIpv6Dst, 16);
  }
  void SwapAddresses();

  // Ports of the TCP or UDP layer.
  std::uint16_t SrcPort() const { return transport_ == 0 ? 0 : Word16(transport_offset_); }
  std::uint16_t DstPort() const { return transport_ == 0 ? 0 : Word16(transport_offset_ + 2); }
  void SetSrcPort(std::uint16_t port);
  void SetDstPort(std::uint16_t port);

  // What the transport checksum field holds: by default a full checksum, which the setters above
  // update word by word (RFC 1624); with a partial checksum (an offload header's NEEDS_CSUM) it
  // holds only the pseudo-header's sum, which counts addresses but no ports. Either way a swap of
  // the addresses leaves every sum as it was, and a sum that was wrong stays wrong.
  void SetPartialChecksum(bool partial) { partial_checksum_ = partial; }
  bool PartialChecksum() const { return partial_checksum_; }

  // Where the transport header and its payload start within data(); 0 without a transport layer.
  std::size_t TransportOffset() const { return transport_offset_; }
  std::size_t PayloadOffset() const { return payload_offset_; }

  // The transport layer's payload (UDP data, TCP segment data).
  std::span<const std::uint8_t> Payload() const;
  // The packet's extent: from the IP header to the end given by the IP length field.
  std::span<const std::uint8_t> Bytes() const;
  // The bytes the packet was decoded from: what the adapter's read delivered.
  std::span<std::uint8_t> data() const { return data_; }

  // Recomputes the IPv4 header checksum and the TCP or UDP checksum in place; lengths, header
  // lengths and options stay as read. The pseudo-header holds the addresses as they are now (for
  // IPv6 the final destination: the last one of a routing header that still has segments left,
  // else the header's destination). A UDP sum of zero is written as 0xffff. Returns the packet's
  // bytes, or an error when its length fields do not fit the buffer.
  Result<std::span<const std::uint8_t>> Build();

  // The packet's bytes as they stand, checksums as the setters left them; the same errors as
  // Build when its length fields do not fit the buffer.
  Result<std::span<const std::uint8_t>> Rewritten() const;

 private:
  static constexpr std::uint8_t kProtoTcp = 6;
  static constexpr std::uint8_t kProtoUdp = 17;
  static constexpr std::size_t kIpv4Src = 12;
  static constexpr std::size_t kIpv4Dst = 16;
  static constexpr std::size_t kIpv6Src = 8;
  static constexpr std::size_t kIpv6Dst = 24;

  IPPacket() = default;

  std::uint16_t Word16(std::size_t offset) const {
    return static_cast<std::uint16_t>((data_[offset] << 8) | data_[offset + 1]);
  }

  void DecodeIpv4();
  void DecodeIpv6();
  void DecodeTransport(std::uint8_t protocol, std::size_t offset);
  std::size_t End() const;  // where the packet's bytes in data_ end
  std::uint16_t TransportChecksum() const;
  Status CheckLengths() const;
  // Applies a change of words to the transport checksum field, as its state asks.
  void UpdateTransportChecksum(std::uint16_t old_word, std::uint16_t new_word, bool pseudo_header);
  void UpdateTransportChecksum(const ChecksumDelta& delta, bool pseudo_header);

  std::span<std::uint8_t> data_;
  std::size_t ip_length_ = 0;         // extent of the packet from the IP length field
  std::size_t transport_offset_ = 0;  // 0: no transport layer
  std::size_t payload_offset_ = 0;
  std::size_t transport_end_ = 0;     // end of the TCP segment or UDP datagram within data_
  std::size_t final_dst_offset_ = 0;  // address of the pseudo-header's destination
  std::uint8_t version_ = 0;
  std::uint8_t transport_ = 0;  // IP protocol number of the decoded transport layer
  bool has_ip_ = false;
  bool fragment_ = false;
  bool partial_checksum_ = false;
};

class PacketPool;

// How an OwnedPacket's buffer goes: a buffer of its own is freed with it; a buffer that lies in a
// pool's slot (packet_pool.h) goes back to the pool together with the packet, never on its own.
// Converts from the default deleter, so a packet is still made from a plain buffer as before.
struct BufferRelease {
  BufferRelease() = default;
  BufferRelease(std::default_delete<std::uint8_t[]>) {}  // NOLINT: implicit on purpose
  explicit BufferRelease(PacketPool* from) : pool(from) {}
  void operator()(std::uint8_t* bytes) const noexcept {
    if (pool == nullptr) delete[] bytes;
  }
  PacketPool* pool = nullptr;
};
using PacketBuffer = std::unique_ptr<std::uint8_t[], BufferRelease>;

// A packet that owns its buffer: what leaves the converter for the UDP path. Deleting it frees
// it, or gives it back to its pool when it came from one; either way through a plain delete (the
// unique_ptr the UDP path holds), whichever thread holds it last.
struct OwnedPacket {
  PacketBuffer buffer;
  IPPacket packet;

  // A packet of its own comes from the heap; a pooled one is placed in its slot by the pool.
  // A delete-expression always takes the destroying form below; the plain form only frees the
  // memory of a packet whose making failed.
  static void* operator new(std::size_t size);
  static void operator delete(void* memory) noexcept;
  static void operator delete(OwnedPacket* owned, std::destroying_delete_t) noexcept;
};

}  // namespace maro::netstack
