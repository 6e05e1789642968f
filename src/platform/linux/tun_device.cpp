#include "platform/linux/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/interface_config.h"
#include "platform/linux/interface_config.h"

namespace maro::platform::linux_impl {
namespace {

constexpr const char* kTunControl = "/dev/net/tun";
// Larger than any IP packet the device can carry (its MTU is at most 65535).
constexpr std::size_t kOverflowSize = 65536;

}  // namespace

class TunDevice::Running {
 public:
  explicit Running(std::atomic<int>& counter) : counter_(counter) { counter_.fetch_add(1); }
  ~Running() {
    if (counter_.fetch_sub(1) == 1) counter_.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<int>& counter_;
};

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const std::string& name) {
  if (auto checked = CheckInterfaceName(name); !checked) {
    return Fail(checked.error(), "create TUN device");
  }
  UniqueFd device(::open(kTunControl, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!device.valid()) {
    return Fail("create TUN device " + name + ": open " + kTunControl + ": " + LastErrorText());
  }
  ifreq request{};
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI);
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(device.get(), TUNSETIFF, &request) != 0) {
    return Fail("create TUN device " + name + ": " + LastErrorText());
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail("create TUN device " + name + ": eventfd: " + LastErrorText());
  std::string given(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  return std::unique_ptr<TunDevice>(
      new TunDevice(std::move(device), std::move(wake), std::move(given)));
}

TunDevice::TunDevice(UniqueFd device, UniqueFd wake, std::string name)
    : device_(std::move(device)),
      wake_(std::move(wake)),
      name_(std::move(name)),
      overflow_(kOverflowSize) {}

TunDevice::~TunDevice() {
  static_cast<void>(Close());
}

Status TunDevice::Close() {
  std::call_once(close_once_, [this] {
    closing_.store(true);
    const std::uint64_t one = 1;
    // Cannot fail short of a full counter, which one write per device never reaches.
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    for (int n = running_.load(); n != 0; n = running_.load()) running_.wait(n);
    device_.Close();
    wake_.Close();
  });
  return {};
}

Result<std::size_t> TunDevice::Read(std::span<std::uint8_t> buffer) {
  const Running counted(running_);
  // Under load a packet is usually waiting: read first and sleep in poll only when the queue is
  // empty, which saves a system call per packet.
  for (;;) {
    if (closing_.load()) return std::unexpected(ClosedError());
    iovec parts[2] = {{buffer.data(), buffer.size()}, {overflow_.data(), overflow_.size()}};
    const ssize_t n = ::readv(device_.get(), parts, 2);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail("read " + name_ + ": " + LastErrorText());
    pollfd waits[2] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + name_ + ": poll: " + LastErrorText());
    }
    if (waits[1].revents != 0) return std::unexpected(ClosedError());
  }
}

Result<std::size_t> TunDevice::Write(std::span<const std::uint8_t> packet) {
  const Running counted(running_);
  if (closing_.load()) return std::unexpected(ClosedError());
  for (;;) {
    const ssize_t n = ::write(device_.get(), packet.data(), packet.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The device's queue towards the stack is full: the packet is dropped, as on a full ring.
    if (errno == EAGAIN) return 0;
    return Fail("write " + name_ + ": " + LastErrorText());
  }
}

std::string TunDevice::Description() const {
  return "TUN device " + name_;
}

Result<IpInterfaceEntry> TunDevice::GetIpv4InterfaceEntry() {
  auto index = InterfaceIndexByName(name_);
  if (!index) return std::unexpected(index.error());
  auto mtu = Ipv4Mtu(*index);
  if (!mtu) return std::unexpected(mtu.error());
  return IpInterfaceEntry{*index, *mtu};
}

Status TunDevice::SetIpv4InterfaceEntry(const IpInterfaceEntry& entry) {
  return SetIpv4Mtu(entry.InterfaceIndex, entry.NlMtu);
}

}  // namespace maro::platform::linux_impl
