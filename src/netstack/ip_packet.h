// A zero-copy view of one IP packet in the adapter's read buffer: IPv4 or IPv6 (extension
// headers walked), and TCP or UDP above it. Fragments never get a transport layer. The
// converter changes addresses and ports in place and Build() recomputes the checksums over the
// current pseudo-header.
//
// The packet's extent comes from its IP length field. When that field claims more bytes than
// the buffer holds, the IP layer is kept but truncated: ports and addresses can still be read
// and changed, Payload() and Bytes() stop at the buffer's end, and Build() fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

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

  int IPVersion() const;
  bool HasIpv4() const;
  bool HasIpv6() const;
  bool HasTcp() const;
  bool HasUdp() const;
  bool IsFragment() const;

  // The IP layer's addresses: 4 bytes (IPv4) or 16 (IPv6). Empty without an IP layer.
  std::span<const std::uint8_t> SrcIp() const;
  std::span<const std::uint8_t> DstIp() const;
  void SwapAddresses();

  // Ports of the TCP or UDP layer.
  std::uint16_t SrcPort() const;
  std::uint16_t DstPort() const;
  void SetSrcPort(std::uint16_t port);
  void SetDstPort(std::uint16_t port);

  // The transport layer's payload (UDP data, TCP segment data).
  std::span<const std::uint8_t> Payload() const;
  // The packet's extent: from the IP header to the end given by the IP length field.
  std::span<const std::uint8_t> Bytes() const;
  // The bytes the packet was decoded from: what the adapter's read delivered.
  std::span<std::uint8_t> data() const;

  // Recomputes the IPv4 header checksum and the TCP or UDP checksum in place; lengths, header
  // lengths and options stay as read. The pseudo-header holds the addresses as they are now (for
  // IPv6 the final destination: the last one of a routing header that still has segments left,
  // else the header's destination). A UDP sum of zero is written as 0xffff. Returns the packet's
  // bytes, or an error when its length fields do not fit the buffer.
  Result<std::span<const std::uint8_t>> Build();

 private:
  IPPacket() = default;

  void DecodeIpv4();
  void DecodeIpv6();
  void DecodeTransport(std::uint8_t protocol, std::size_t offset);
  std::size_t End() const;  // where the packet's bytes in data_ end
  std::uint16_t TransportChecksum() const;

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
};

// A packet that owns its buffer: what leaves the converter for the UDP path.
struct OwnedPacket {
  std::unique_ptr<std::uint8_t[]> buffer;
  IPPacket packet;
};

}  // namespace maro::netstack
