/*
 * Builds raw IPv4 or IPv6 packets byte by byte for tests. The factories fix the version and
 * addresses, and the chained setters record transport, payload, options, fragmenting and IPv6
 * extension headers. Build changes nothing: it assembles the transport header and payload first,
 * so the IP header can carry their total length. Multi-byte fields are written big-endian through
 * Put16.
 */
#include "support/packet_builder.h"

#include <cstdlib>
#include <iostream>

#include "common/address.h"

namespace maro::testing {

namespace {

// An unparsable text, or one with no IPv4 form when version 4 is asked, aborts the program; for
// IPv6 the 16-byte form is used.
PacketBuilder::Bytes AddressBytes(std::string_view text, int version) {
  const auto ip = ParseIp(text);
  if (!ip) {
    std::cerr << "PacketBuilder: " << ip.error().message() << "\n";
    std::abort();
  }
  if (version == 4) {
    const auto v4 = ip->To4();
    if (!v4) std::abort();
    return {v4->begin(), v4->end()};
  }
  return {ip->bytes16().begin(), ip->bytes16().end()};
}

// Writes the low 16 bits big-endian: 0x1234 becomes 0x12 then 0x34.
void Put16(PacketBuilder::Bytes& out, std::size_t length) {
  out.push_back(static_cast<std::uint8_t>((length >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
}

// Appends zero bytes, so 5 option bytes become 8 and an empty list stays empty.
void PadTo4(PacketBuilder::Bytes& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

}  // namespace

PacketBuilder PacketBuilder::V4(std::string_view src, std::string_view dst) {
  PacketBuilder b;
  b.version_ = 4;
  b.src_ = AddressBytes(src, 4);
  b.dst_ = AddressBytes(dst, 4);
  return b;
}

PacketBuilder PacketBuilder::V6(std::string_view src, std::string_view dst) {
  PacketBuilder b;
  b.version_ = 6;
  b.src_ = AddressBytes(src, 6);
  b.dst_ = AddressBytes(dst, 6);
  return b;
}

PacketBuilder& PacketBuilder::Tcp(std::uint16_t src_port, std::uint16_t dst_port) {
  protocol_ = 6;
  src_port_ = src_port;
  dst_port_ = dst_port;
  return *this;
}

PacketBuilder& PacketBuilder::Udp(std::uint16_t src_port, std::uint16_t dst_port) {
  protocol_ = 17;
  src_port_ = src_port;
  dst_port_ = dst_port;
  return *this;
}

PacketBuilder& PacketBuilder::Icmp() {
  // Depends on version_, which the factories set: 1 for IPv4, 58 for ICMPv6.
  protocol_ = version_ == 4 ? 1 : 58;
  return *this;
}

PacketBuilder& PacketBuilder::Payload(Bytes payload) {
  payload_ = std::move(payload);
  return *this;
}

PacketBuilder& PacketBuilder::TcpOptions(Bytes options) {
  tcp_options_ = std::move(options);
  PadTo4(tcp_options_);
  return *this;
}

PacketBuilder& PacketBuilder::Ipv4Options(Bytes options) {
  ip_options_ = std::move(options);
  PadTo4(ip_options_);
  return *this;
}

PacketBuilder& PacketBuilder::Fragment(std::uint16_t offset, bool more) {
  fragment_ = true;
  fragment_offset_ = offset;
  more_fragments_ = more;
  return *this;
}

PacketBuilder& PacketBuilder::Extension(std::uint8_t type, std::size_t length) {
  extensions_.emplace_back(type, length);
  return *this;
}

PacketBuilder::Bytes PacketBuilder::Build() const {
  Bytes transport;
  if (protocol_ == 6) {
    Put16(transport, src_port_);
    Put16(transport, dst_port_);
    transport.insert(transport.end(), {0x01, 0x02, 0x03, 0x04, 0x0a, 0x0b, 0x0c, 0x0d});
    // The data offset counts 4-byte words in the high nibble: with 4 option bytes, 24 / 4 = 6
    // gives 0x60.
    const std::size_t header = 20 + tcp_options_.size();
    transport.push_back(static_cast<std::uint8_t>((header / 4) << 4));
    transport.push_back(0x12);  // SYN|ACK
    transport.insert(transport.end(), {0xfa, 0xf0, 0x00, 0x00, 0x00, 0x00});
    transport.insert(transport.end(), tcp_options_.begin(), tcp_options_.end());
  } else if (protocol_ == 17) {
    Put16(transport, src_port_);
    Put16(transport, dst_port_);
    // The UDP length covers its 8-byte header and the payload, e.g. 18 for 10 payload bytes.
    Put16(transport, 8 + payload_.size());
    Put16(transport, 0);
  } else if (protocol_ == 1 || protocol_ == 58) {
    // Type 8 or 128 with code 0 and checksum 0, then identifier 0x1234 and sequence 1.
    transport.insert(transport.end(), {static_cast<std::uint8_t>(protocol_ == 1 ? 8 : 128), 0, 0, 0,
                                       0x12, 0x34, 0, 1});
  }
  // With no protocol chosen, no transport header is written and the payload follows the IP header
  // directly.
  transport.insert(transport.end(), payload_.begin(), payload_.end());

  Bytes out;
  if (version_ == 4) {
    const std::size_t header = 20 + ip_options_.size();
    out.push_back(static_cast<std::uint8_t>(0x40 | (header / 4)));
    out.push_back(0x28);  // DSCP/ECN
    Put16(out, header + transport.size());
    Put16(out, 0x1234);                            // identification
    // DF is set only when Fragment was not called; the offset shares the 16-bit field with the
    // flags.
    std::uint16_t flags = fragment_ ? 0 : 0x4000;  // DF unless fragmented
    if (more_fragments_) flags |= 0x2000;
    Put16(out, flags | fragment_offset_);
    out.push_back(64);  // TTL
    out.push_back(protocol_);
    Put16(out, 0);
    out.insert(out.end(), src_.begin(), src_.end());
    out.insert(out.end(), dst_.begin(), dst_.end());
    out.insert(out.end(), ip_options_.begin(), ip_options_.end());
    out.insert(out.end(), transport.begin(), transport.end());
    return out;
  }

  // IPv6: the extension headers, then a fragment header if asked, then the transport.
  std::vector<std::pair<std::uint8_t, std::size_t>> chain = extensions_;
  // Works on a copy so Build stays const; the fragment header always comes last, as type 44 of 8
  // bytes.
  if (fragment_) chain.emplace_back(44, 8);
  Bytes extensions;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto [type, length] = chain[i];
    // Each header's first byte names what follows: the next chain entry, or protocol_ after the
    // last one.
    const std::uint8_t next = i + 1 < chain.size() ? chain[i + 1].first : protocol_;
    extensions.push_back(next);
    if (type == 44) {
      extensions.push_back(0);
      // The offset is shifted past 3 reserved bits with the more flag in bit 0, so offset 185 with
      // more gives 1481 (0x05c9).
      Put16(extensions,
            static_cast<std::size_t>(fragment_offset_ << 3) | (more_fragments_ ? 1 : 0));
      extensions.insert(extensions.end(), {0xde, 0xad, 0xbe, 0xef});
      continue;
    }
    // Authentication headers count 4-byte units minus 2, the others 8-byte units minus 1: 24 bytes
    // give 4 for type 51, and 16 bytes give 1 for the rest.
    const std::size_t units = type == 51 ? length / 4 - 2 : length / 8 - 1;
    extensions.push_back(static_cast<std::uint8_t>(units));
    Bytes body(length - 2, 0);
    // The PadN data length is the header length minus the two header bytes and PadN's own two, so
    // an 8-byte header carries 4 padding bytes.
    if (type == 0 || type == 60) {
      // One PadN option filling the header.
      body[0] = 1;
      body[1] = static_cast<std::uint8_t>(length - 4);
    }
    extensions.insert(extensions.end(), body.begin(), body.end());
  }
  out.insert(out.end(), {0x60, 0x01, 0x23, 0x45});  // traffic class 0, flow label 0x12345
  // Payload length leaves out the 40-byte fixed header.
  Put16(out, extensions.size() + transport.size());
  out.push_back(chain.empty() ? protocol_ : chain.front().first);
  out.push_back(64);  // hop limit
  out.insert(out.end(), src_.begin(), src_.end());
  out.insert(out.end(), dst_.begin(), dst_.end());
  out.insert(out.end(), extensions.begin(), extensions.end());
  out.insert(out.end(), transport.begin(), transport.end());
  return out;
}

}  // namespace maro::testing
