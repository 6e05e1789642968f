// A Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI): one IP packet per read and write. The
// device exists while it is open and disappears when it is closed.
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

#include "platform/adapter.h"
#include "platform/linux/unique_fd.h"

namespace maro::platform::linux_impl {

class TunDevice final : public PreferredAdapter {
 public:
  // Creates the TUN device called name (not yet up). Errors name the device and the cause.
  static Result<std::unique_ptr<TunDevice>> Open(const std::string& name);
  ~TunDevice() override;
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  Status Close() override;
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  std::string Description() const override;
  Result<IpInterfaceEntry> GetIpv4InterfaceEntry() override;
  Status SetIpv4InterfaceEntry(const IpInterfaceEntry& entry) override;

  // The name the kernel gave the device.
  const std::string& name() const { return name_; }

 private:
  TunDevice(UniqueFd device, UniqueFd wake, std::string name);

  class Running;

  UniqueFd device_;
  UniqueFd wake_;  // eventfd: readable once Close has begun
  const std::string name_;
  // The tail of a packet larger than the reader's buffer lands here, so Read can tell the
  // packet's full size with one copy and no allocation per packet. Only the one reader uses it.
  std::vector<std::uint8_t> overflow_;
  std::atomic<int> running_{0};
  std::atomic<bool> closing_{false};
  std::once_flag close_once_;
};

}  // namespace maro::platform::linux_impl
