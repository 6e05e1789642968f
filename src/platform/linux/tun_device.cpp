/*
 * Opens a Linux TUN device, preferring one with a virtio-net header and TUNSETOFFLOAD offloads,
 * and falls back to a plain device when that fails. It then moves packets with readv and writev.
 * Every read and write counts itself in running_ through Running. Close sets closing_, signals the
 * wake eventfd and waits for that count to reach zero before it closes any descriptor. The
 * offloads fixed at Open decide whether each call adds or strips the header, which is encoded and
 * decoded here. A packet tail that does not fit the caller's buffer lands in overflow_, so the
 * count returned is the packet's full size.
 */
#include "platform/linux/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/interface_config.h"
#include "platform/linux/interface_config.h"

namespace maro::platform::linux_impl {
namespace {

constexpr const char* kTunControl = "/dev/net/tun";
// Larger than any IP packet the device can carry (its MTU is at most 65535).
constexpr std::size_t kOverflowSize = 65536;
constexpr std::size_t kMaxOffloadPacket = 65535;

// UDP segmentation (Linux 6.2); older headers lack the names.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

constexpr std::size_t kHeaderSize = tun::OffloadHeader::kWireSize;
using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

// The legacy virtio-net header: two bytes, then four 16-bit fields in host byte order.
HeaderBytes Encode(const tun::OffloadHeader& header) {
  // flags goes in byte 0 and gso_type in byte 1. The four 16-bit fields are copied right after
  // them in host byte order, with no byte swapping.
  HeaderBytes bytes{};
  bytes[0] = header.flags;
  bytes[1] = header.gso_type;
  const std::uint16_t fields[4] = {header.hdr_len, header.gso_size, header.csum_start,
                                   header.csum_offset};
  std::memcpy(bytes.data() + 2, fields, sizeof fields);
  return bytes;
}

// The exact inverse of Encode, reading the fields back from the same offsets.
tun::OffloadHeader Decode(const HeaderBytes& bytes) {
  tun::OffloadHeader header;
  header.flags = bytes[0];
  header.gso_type = bytes[1];
  std::uint16_t fields[4];
  std::memcpy(fields, bytes.data() + 2, sizeof fields);
  header.hdr_len = fields[0];
  header.gso_size = fields[1];
  header.csum_start = fields[2];
  header.csum_offset = fields[3];
  return header;
}

struct Created {
  UniqueFd device;
  std::string name;
};

// The descriptor is non-blocking so that ReadVector can try a read first and fall back to poll.
// The zeroed request terminates a name that is shorter than the field. The name is read back with
// strnlen because the kernel may fill all IFNAMSIZ bytes.
Result<Created> CreateDevice(const std::string& name, bool with_header) {
  UniqueFd device(::open(kTunControl, O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!device.valid()) {
    return Fail("create TUN device " + name + ": open " + kTunControl + ": " + LastErrorText());
  }
  ifreq request{};
  request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (with_header ? IFF_VNET_HDR : 0));
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(device.get(), TUNSETIFF, &request) != 0) {
    return Fail("create TUN device " + name + ": " + LastErrorText());
  }
  return Created{std::move(device),
                 std::string(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ))};
}

// Joins the names of the known flags with spaces, in table order, and ignores any other bits. For
// example, TUN_F_CSUM | TUN_F_TSO4 gives "csum tso4", and 0 gives an empty string.
std::string OffloadNames(unsigned flags) {
  std::string names;
  const std::pair<unsigned, const char*> known[] = {{TUN_F_CSUM, "csum"},
                                                    {TUN_F_TSO4, "tso4"},
                                                    {TUN_F_TSO6, "tso6"},
                                                    {kTunUso4, "uso4"},
                                                    {kTunUso6, "uso6"}};
  for (const auto& [flag, name] : known) {
    if ((flags & flag) == 0) continue;
    if (!names.empty()) names += ' ';
    names += name;
  }
  return names;
}

}  // namespace

// Counts a read or write in progress for its whole scope. The one that takes the count from 1 to 0
// wakes Close, which waits on the atomic.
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

TunDevice::Offloads TunDevice::DefaultOffloads() {
  return {TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6, kTunUso4 | kTunUso6};
}

Result<std::unique_ptr<TunDevice>> TunDevice::Open(const std::string& name) {
  return Open(name, DefaultOffloads());
}

// The eventfd is made before the device, so a failure there leaves no device behind. Each failed
// offload step records its reason in no_offloads and ends in a plain device. That reason later
// appears in Description.
Result<std::unique_ptr<TunDevice>> TunDevice::Open(const std::string& name, Offloads wanted) {
  if (auto checked = CheckInterfaceName(name); !checked) {
    return Fail(checked.error(), "create TUN device");
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return Fail("create TUN device " + name + ": eventfd: " + LastErrorText());

  std::string no_offloads = "not asked for";
  if (wanted.tcp != 0) {
    auto created = CreateDevice(name, true);
    if (created) {
      // The argument goes by value. The call is all or nothing: a refused set leaves the last.
      if (::ioctl(created->device.get(), TUNSETOFFLOAD, static_cast<unsigned long>(wanted.tcp)) ==
          0) {
        unsigned in_force = wanted.tcp;
        // This call repeats the tcp bits because the set is all or nothing. If the kernel refuses
        // the USO bits, in_force keeps only the tcp set.
        if (wanted.udp != 0 && ::ioctl(created->device.get(), TUNSETOFFLOAD,
                                       static_cast<unsigned long>(wanted.tcp | wanted.udp)) == 0) {
          in_force |= wanted.udp;
        }
        return std::unique_ptr<TunDevice>(new TunDevice(std::move(created->device), std::move(wake),
                                                        std::move(created->name), in_force, {}));
      }
      no_offloads = "TUNSETOFFLOAD: " + LastErrorText();
      // Closing the descriptor removes the device; it is made again below without the header.
      created->device.Close();
    } else {
      no_offloads = created.error().message();
    }
  }
  auto plain = CreateDevice(name, false);
  // If even the plain device fails, only its own error is returned, and the earlier offload reason
  // is dropped.
  if (!plain) return std::unexpected(plain.error());
  return std::unique_ptr<TunDevice>(new TunDevice(std::move(plain->device), std::move(wake),
                                                  std::move(plain->name), 0,
                                                  std::move(no_offloads)));
}

// overflow_ is allocated once, here, and is reused by every read.
TunDevice::TunDevice(UniqueFd device, UniqueFd wake, std::string name, unsigned offloads,
                     std::string no_offloads)
    : device_(std::move(device)),
      wake_(std::move(wake)),
      name_(std::move(name)),
      offloads_(offloads),
      no_offloads_(std::move(no_offloads)),
      overflow_(kOverflowSize) {}

TunDevice::~TunDevice() {
  static_cast<void>(Close());
}

// call_once makes a second Close, and the destructor's call after an explicit Close, do nothing.
// Setting closing_ first stops new calls. The eventfd write wakes a poll that is already waiting.
// The descriptors close only after every counted call has left, so no readv or writev can reach a
// closed or reused descriptor.
Status TunDevice::Close() {
  std::call_once(close_once_, [this] {
    closing_.store(true);
    const std::uint64_t one = 1;
    // Cannot fail short of a full counter, which one write per device never reaches.
    static_cast<void>(::write(wake_.get(), &one, sizeof one));
    // wait(n) returns once the value is no longer n. The loop reloads the count because it may
    // change to another non-zero value first.
    for (int n = running_.load(); n != 0; n = running_.load()) running_.wait(n);
    device_.Close();
    wake_.Close();
  });
  return {};
}

Result<std::size_t> TunDevice::Read(std::span<std::uint8_t> buffer) {
  if (offloads_ != 0) {
    tun::OffloadHeader ignored;
    return ReadOffload(buffer, ignored);
  }
  // A 1500-byte packet read into a 1000-byte buffer returns 1500: the last 500 bytes land in
  // overflow_, which tells the caller the packet was cut.
  iovec parts[2] = {{buffer.data(), buffer.size()}, {overflow_.data(), overflow_.size()}};
  return ReadVector(parts, 2);
}

Result<std::size_t> TunDevice::ReadOffload(std::span<std::uint8_t> buffer,
                                           tun::OffloadHeader& header) {
  if (offloads_ == 0) return ReadWriterTun::ReadOffload(buffer, header);
  HeaderBytes bytes{};
  iovec parts[3] = {{bytes.data(), bytes.size()},
                    {buffer.data(), buffer.size()},
                    {overflow_.data(), overflow_.size()}};
  auto n = ReadVector(parts, 3);
  if (!n) return n;
  // A read that does not hold a whole header cannot be decoded, so it is reported as an error.
  if (*n < kHeaderSize) {
    return Fail("read " + name_ + ": " + std::to_string(*n) + " bytes, shorter than the header");
  }
  header = Decode(bytes);
  // As in Read, this count can exceed buffer.size() when the packet spilled into overflow_.
  return *n - kHeaderSize;
}

Result<std::size_t> TunDevice::ReadVector(iovec* parts, int count) {
  // The count covers the poll as well, so Close waits until a blocked reader has actually
  // returned.
  const Running counted(running_);
  // Under load a packet is usually waiting: read first and sleep in poll only when the queue is
  // empty, which saves a system call per packet.
  for (;;) {
    // This is checked on every pass, so a reader woken after Close returns ClosedError instead of
    // reading again.
    if (closing_.load()) return std::unexpected(ClosedError());
    const ssize_t n = ::readv(device_.get(), parts, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Fail("read " + name_ + ": " + LastErrorText());
    pollfd waits[2] = {{device_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + name_ + ": poll: " + LastErrorText());
    }
    // The eventfd is never read back. Once Close has written to it, it stays readable, and every
    // later poll returns at once as well.
    if (waits[1].revents != 0) return std::unexpected(ClosedError());
  }
}

Result<std::size_t> TunDevice::Write(std::span<const std::uint8_t> packet) {
  // Header mode needs a header on every write, so a plain Write sends a default-constructed one.
  if (offloads_ != 0) return WriteOffload(tun::OffloadHeader{}, packet);
  iovec parts[1] = {{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  return WriteVector(parts, 1);
}

Result<std::size_t> TunDevice::WriteOffload(const tun::OffloadHeader& header,
                                            std::span<const std::uint8_t> packet) {
  if (offloads_ == 0) return ReadWriterTun::WriteOffload(header, packet);
  const HeaderBytes bytes = Encode(header);
  iovec parts[2] = {{const_cast<std::uint8_t*>(bytes.data()), bytes.size()},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
  auto n = WriteVector(parts, 2);
  // A 0 from WriteVector (queue full, packet dropped) passes through unchanged. A positive count
  // shorter than the header also reports 0; otherwise the header bytes are subtracted.
  if (!n || *n == 0) return n;
  return *n < kHeaderSize ? 0 : *n - kHeaderSize;
}

Result<std::size_t> TunDevice::WriteVector(const iovec* parts, int count) {
  const Running counted(running_);
  // Checked once only: writes never wait in poll, so there is no wake to miss.
  if (closing_.load()) return std::unexpected(ClosedError());
  for (;;) {
    const ssize_t n = ::writev(device_.get(), parts, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The device's queue towards the stack is full: the packet is dropped, as on a full ring.
    if (errno == EAGAIN) return 0;
    return Fail("write " + name_ + ": " + LastErrorText());
  }
}

std::size_t TunDevice::MaxPacketSize() const {
  return offloads_ != 0 ? kMaxOffloadPacket : ReadWriterTun::MaxPacketSize();
}

bool TunDevice::AcceptsUdpSegments() const {
  // Both USO bits must be in force; a kernel that took only one of them yields false.
  return (offloads_ & (kTunUso4 | kTunUso6)) == (kTunUso4 | kTunUso6);
}

std::string TunDevice::Description() const {
  // For example, a device named tun0 with checksum and TSO reads "TUN device tun0 (offloads: csum
  // tso4 tso6)".
  if (offloads_ != 0) return "TUN device " + name_ + " (offloads: " + OffloadNames(offloads_) + ")";
  return "TUN device " + name_ + " (no offloads: " + no_offloads_ + ")";
}

// Looks up the interface index from the kernel-given name, then reads the IPv4 MTU for that index.
Result<IpInterfaceEntry> TunDevice::GetIpv4InterfaceEntry() {
  auto index = InterfaceIndexByName(name_);
  if (!index) return std::unexpected(index.error());
  auto mtu = Ipv4Mtu(*index);
  if (!mtu) return std::unexpected(mtu.error());
  return IpInterfaceEntry{*index, *mtu};
}

// Only the MTU of the entry is applied, to the interface index the entry carries.
Status TunDevice::SetIpv4InterfaceEntry(const IpInterfaceEntry& entry) {
  return SetIpv4Mtu(entry.InterfaceIndex, entry.NlMtu);
}

}  // namespace maro::platform::linux_impl
