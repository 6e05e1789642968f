// The adapter as the data plane sees it: one IP packet per Read and per Write, no link-layer
// header. One task reads; several tasks may write at once; Close may come from yet another task
// and makes a pending Read return.
//
// An adapter may also carry offloads (Linux TUN with a virtio-net header): it then hands over and
// accepts segments of up to 64 KiB that the kernel segments itself, with a header that says how
// (OffloadHeader). The converter uses ReadOffload/WriteOffload; an adapter without offloads keeps
// the defaults, which read and write plain packets with an all-zero header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.h"

namespace maro::tun {

// The virtio-net header of one packet, fields in host byte order.
struct OffloadHeader {
  // flags
  static constexpr std::uint8_t kNeedsCsum = 1;  // the L4 checksum field holds only a seed
  static constexpr std::uint8_t kDataValid = 2;  // the kernel verified the full checksum
  // gso_type
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoUdp = 3;  // UFO, never enabled
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;
  static constexpr std::uint8_t kGsoEcn = 0x80;
  static constexpr std::size_t kWireSize = 10;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  bool NeedsCsum() const { return (flags & kNeedsCsum) != 0; }
  bool IsGso() const { return gso_type != kGsoNone; }
};

class ReadWriterTun {
 public:
  virtual ~ReadWriterTun() = default;
  virtual Status Close() = 0;
  // Fills buffer with one packet and returns the packet's full size, which is larger than
  // buffer.size() when the packet did not fit (then only buffer.size() bytes were copied).
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // Sends one complete packet; returns the count written (0 with no error: dropped). On an
  // adapter with offloads the packet goes with an all-zero header (full checksums).
  virtual Result<std::size_t> Write(std::span<const std::uint8_t> packet) = 0;

  // Whether WriteOffload takes UDP super-datagrams (gso_type UDP_L4, partial checksum) and cuts
  // them into the datagrams of gso_size payload bytes itself. False unless the adapter says so.
  virtual bool AcceptsUdpSegments() const { return false; }
  // The largest packet a read can deliver: 1500 for plain adapters, 65535 with offloads.
  virtual std::size_t MaxPacketSize() const { return 1500; }
  // Read, with the packet's offload header (all zero on a plain adapter).
  virtual Result<std::size_t> ReadOffload(std::span<std::uint8_t> buffer, OffloadHeader& header) {
    header = OffloadHeader{};
    return Read(buffer);
  }
  // Write, with the packet's offload header. A plain adapter takes only all-zero headers:
  // anything else is refused with an error and nothing written.
  virtual Result<std::size_t> WriteOffload(const OffloadHeader& header,
                                           std::span<const std::uint8_t> packet) {
    if (header.flags != 0 || header.gso_type != OffloadHeader::kGsoNone) {
      return Fail("adapter has no offloads");
    }
    return Write(packet);
  }
};

}  // namespace maro::tun
