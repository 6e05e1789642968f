// Hand-made IP packets for tests of the packet path: IPv4 or IPv6, optional IPv4 options and
// IPv6 extension headers, TCP, UDP or ICMP on top. Checksum fields are left zero; the code under
// test computes them. Every other field has a fixed, recognisable value, so a test can tell a
// field that was changed from one that was kept.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace maro::testing {

class PacketBuilder {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Addresses are texts ("10.1.2.3", "2001:db8::5"); a bad text aborts the test program.
  static PacketBuilder V4(std::string_view src, std::string_view dst);
  static PacketBuilder V6(std::string_view src, std::string_view dst);

  // TCP with SYN|ACK, sequence 0x01020304, acknowledgement 0x0a0b0c0d, window 0xfaf0.
  PacketBuilder& Tcp(std::uint16_t src_port, std::uint16_t dst_port);
  PacketBuilder& Udp(std::uint16_t src_port, std::uint16_t dst_port);
  PacketBuilder& Icmp();  // an echo request (ICMPv6 on IPv6)
  PacketBuilder& Payload(Bytes payload);
  // TCP options, padded to a multiple of 4 bytes with end-of-options.
  PacketBuilder& TcpOptions(Bytes options);
  // IPv4 options, padded to a multiple of 4 bytes with end-of-options.
  PacketBuilder& Ipv4Options(Bytes options);
  // IPv4: the more-fragments flag and the offset (8-byte units). IPv6: a fragment header.
  PacketBuilder& Fragment(std::uint16_t offset, bool more);
  // IPv6: one more extension header (0, 43, 60 or 51) of the given total length, in order.
  PacketBuilder& Extension(std::uint8_t type, std::size_t length);

  Bytes Build() const;

 private:
  int version_ = 4;
  Bytes src_;
  Bytes dst_;
  std::uint8_t protocol_ = 0;
  std::uint16_t src_port_ = 0;
  std::uint16_t dst_port_ = 0;
  Bytes payload_;
  Bytes tcp_options_;
  Bytes ip_options_;
  bool fragment_ = false;
  std::uint16_t fragment_offset_ = 0;
  bool more_fragments_ = false;
  std::vector<std::pair<std::uint8_t, std::size_t>> extensions_;
};

}  // namespace maro::testing
