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
#include "tun/device.h"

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

// The length of the packet BuildUdpPacket makes for a payload of this many bytes.
std::size_t UdpPacketSize(bool ipv6, std::size_t payload);

// The same packet written into out, whose first UdpPacketSize bytes it takes: its length. The
// same errors, and "udp packet: N bytes do not fit a buffer of M" for a buffer too short; on an
// error out's bytes are unspecified.
Result<std::size_t> BuildUdpPacketInto(std::span<std::uint8_t> out, bool ipv6,
                                       const UdpEndpoint& source, const UdpEndpoint& destination,
                                       std::span<const std::uint8_t> payload);

// Writes reply packets into an adapter, built in one buffer that it keeps, so that a packet costs
// no allocation. On an adapter that cuts UDP super-datagrams itself (USO), consecutive packets of
// one flow (same family, addresses and ports) whose payloads all have one size, the last one
// possibly shorter, go as one super-datagram: one write, with a header that has the kernel cut it
// into exactly those datagrams (partial checksum, UDP_L4, gso_size = the payload size). Such a
// packet is held until one that doesn't continue it comes, or Flush. Everything else is written
// as it comes, with full checksums, one write per packet.
class UdpReplyWriter {
 public:
  // Told the outcome of each write: the bytes the adapter took (or its error) and the bytes
  // written, one packet or a whole super-datagram.
  class Outcomes {
   public:
    virtual void Written(const Result<std::size_t>& written, std::size_t size) = 0;

   protected:
    ~Outcomes() = default;
  };

  UdpReplyWriter(tun::ReadWriterTun& adapter, Outcomes& outcomes);
  UdpReplyWriter(const UdpReplyWriter&) = delete;
  UdpReplyWriter& operator=(const UdpReplyWriter&) = delete;

  // One reply, with BuildUdpPacket's errors (then nothing is written or held for it; what was
  // held stays held).
  Status Add(bool ipv6, const UdpEndpoint& source, const UdpEndpoint& destination,
             std::span<const std::uint8_t> payload);
  // Writes what is held.
  void Flush();
  // Whether datagrams are joined: the adapter cuts super-datagrams and has not refused one.
  bool Joining() const { return joining_; }

 private:
  // Datagrams joined into one at most (the kernel cuts up to 128 per super-datagram).
  static constexpr std::size_t kMaxJoined = 64;

  void WriteJoined();
  void WriteSplit();

  tun::ReadWriterTun& adapter_;
  Outcomes& outcomes_;
  bool joining_;
  // The packet being built or held: headers then payloads; its endpoints, the header's length,
  // the payload size of its first datagram, its datagram count and the payload bytes of all.
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> scratch_;  // one datagram cut from a refused super-datagram
  bool held_ = false;
  bool heldIpv6_ = false;
  UdpEndpoint heldSource_;
  UdpEndpoint heldDestination_;
  std::size_t headers_ = 0;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
  std::size_t payloadBytes_ = 0;
};

}  // namespace maro::netstack
