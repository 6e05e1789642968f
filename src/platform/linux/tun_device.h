// A Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI): one IP packet per read and write. The
// device exists while it is open and disappears when it is closed.
//
// By default it is opened with a virtio-net header (IFF_VNET_HDR) and TCP segmentation offloads
// (TUNSETOFFLOAD: checksum, TSO4, TSO6; then UDP segmentation, USO4 and USO6, where the kernel
// has them): the kernel then hands over and takes segments of up to 64 KiB, each preceded by the
// header (ReadOffload/WriteOffload; Write sends an all-zero header). When the kernel refuses the
// header or the TCP offloads, the device is opened again without them: one plain packet per read.
//
// Close wakes a blocked Read without closing the descriptor under it: Read waits in poll() on
// the device and on an eventfd that Close signals; the descriptors are closed only once every
// Read and Write in progress has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "platform/adapter.h"
#include "platform/linux/unique_fd.h"

namespace maro::platform::linux_impl {

class TunDevice final : public PreferredAdapter {
 public:
  // The TUNSETOFFLOAD flags asked for: tcp first (0: no offloads, no header), then tcp | udp in a
  // second call whose refusal keeps the tcp set.
  struct Offloads {
    unsigned tcp;
    unsigned udp;
  };
  static Offloads DefaultOffloads();

  // Creates the TUN device called name (not yet up). Errors name the device and the cause.
  static Result<std::unique_ptr<TunDevice>> Open(const std::string& name);
  static Result<std::unique_ptr<TunDevice>> Open(const std::string& name, Offloads wanted);
  ~TunDevice() override;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  Status Close() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  std::size_t MaxPacketSize() const override;
  // True when the kernel took USO4 and USO6.
  bool AcceptsUdpSegments() const override;
  Result<std::size_t> ReadOffload(std::span<std::uint8_t> buffer,
                                  tun::OffloadHeader& header) override;
  Result<std::size_t> WriteOffload(const tun::OffloadHeader& header,
                                   std::span<const std::uint8_t> packet) override;
  // "TUN device NAME", with the offloads in force or why there are none.
  std::string Description() const override;
  Result<IpInterfaceEntry> GetIpv4InterfaceEntry() override;
  Status SetIpv4InterfaceEntry(const IpInterfaceEntry& entry) override;

  // The name the kernel gave the device.
  const std::string& name() const { return name_; }
  // The TUNSETOFFLOAD flags in force; 0 when the device carries no header.
  unsigned offloads() const { return offloads_; }

 private:
  TunDevice(UniqueFd device, UniqueFd wake, std::string name, unsigned offloads,
            std::string no_offloads);
  Result<std::size_t> ReadVector(iovec* parts, int count);
  Result<std::size_t> WriteVector(const iovec* parts, int count);

  class Running;

  UniqueFd device_;
  UniqueFd wake_;  // eventfd: readable once Close has begun
  const std::string name_;
  const unsigned offloads_;
  const std::string no_offloads_;  // why the device has none, when it has none
  // The tail of a packet larger than the reader's buffer lands here, so Read can tell the
  // packet's full size with one copy and no allocation per packet. Only the one reader uses it.
  std::vector<std::uint8_t> overflow_;
  std::atomic<int> running_{0};
  std::atomic<bool> closing_{false};
  std::once_flag close_once_;
};

}  // namespace maro::platform::linux_impl
