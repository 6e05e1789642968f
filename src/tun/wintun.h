// The Wintun device: one Wintun adapter and one session (a pair of shared-memory packet rings
// between the engine and the driver) as a packet device. Read blocks until one IP packet has
// arrived and copies it out; Write hands one IP packet to the system; Close ends the session,
// removes the adapter and wakes a blocked reader. At high traffic rates a reader that finds the
// ring empty spins briefly before it sleeps on the driver's event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/bounded_queue.h"
#include "common/result.h"
#include "tun/device.h"
#include "tun/wintun_api.h"

namespace maro::tun {

// The tunnel type passed to the driver when the adapter is created.
inline constexpr const char* WintunTunnelType = "qarvinetun";
// The adapter identifier to request: none lets the driver choose.
inline constexpr const WintunGuid* WintunStaticRequestedGUID = nullptr;

inline constexpr std::uint32_t kWintunRingCapacity = 0x800000;  // 8 MiB
inline constexpr std::int32_t kDefaultMTU = 1420;
// A reader spins only at this rate (bytes per second, both directions together) or above...
inline constexpr std::uint64_t kSpinRateThreshold = 100'000'000;
// ...measured within this long (ns)...
inline constexpr std::uint64_t kRateRecentNs = 1'000'000'000;
// ...and then for at most this long (ns) before it blocks on the read event.
inline constexpr std::uint64_t kSpinNs = 12'500;
// A rate measurement covers at least this long (ns).
inline constexpr std::int64_t kRatePeriodNs = 500'000'000;

// The monotonic clock in nanoseconds.
using Nanotime = std::function<std::int64_t()>;
std::int64_t MonotonicNanotime();

// Traffic-rate measurement with atomic operations only. Several tasks may update at once;
// exactly one of them publishes a finished measurement, the others only add their bytes.
struct rateJuggler {
  std::atomic<std::uint64_t> current{0};        // last measured rate, bytes per second
  std::atomic<std::uint64_t> nextByteCount{0};  // bytes since nextStartTime
  std::atomic<std::int64_t> nextStartTime{0};   // when the running period began (ns)
  std::atomic<std::int32_t> changing{0};        // 1 while one caller publishes

  // Counts packetLen bytes at time now (ns).
  void update(std::uint64_t packetLen, std::int64_t now);
};

enum class DeviceEvent { Up, Down, MTUUpdate };

// The abstract packet device that NativeTun implements. The engine itself uses Close, Read and
// Write (as a ReadWriterTun) and NativeTun::LUID.
class Device : public ReadWriterTun {
 public:
  // Device events; this device never sends any.
  virtual BoundedQueue<DeviceEvent>& Events() = 0;
  // The device's system handle, where it has one.
  virtual WintunHandle File() const = 0;
  virtual Status Flush() = 0;
  virtual Result<std::int32_t> MTU() const = 0;
  virtual Result<std::string> Name() const = 0;
};

class NativeTun final : public Device {
 public:
  // Closes the device if Close was not called.
  ~NativeTun() override;
  NativeTun(const NativeTun&) = delete;
  NativeTun& operator=(const NativeTun&) = delete;

  // Effective once: stops new operations, wakes a blocked reader, waits for the operations in
  // progress, ends the session and closes the adapter. Never fails. Must not be called from
  // within Read or Write.
  Status Close() override;
  BoundedQueue<DeviceEvent>& Events() override { return events; }
  WintunHandle File() const override { return handle; }
  Status Flush() override { return {}; }
  // The MTU given at creation (1420 when that was 0 or less).
  Result<std::int32_t> MTU() const override { return forcedMTU; }
  Result<std::string> Name() const override { return name; }
  // One packet; its full size is returned even when buff is smaller and the copy was cut short.
  Result<std::size_t> Read(std::span<std::uint8_t> buff) override;
  // 0 with no error when the send ring is full: the packet is dropped.
  Result<std::size_t> Write(std::span<const std::uint8_t> buff) override;
  // The adapter's locally unique identifier; 0 once the device is closing.
  WintunLuid LUID();

 private:
  friend Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
      std::shared_ptr<WintunApi> api, const std::string& ifname, const WintunGuid* requestedGUID,
      std::int32_t mtu, bool reuse, Nanotime nanotime);

  NativeTun(std::shared_ptr<WintunApi> api, Nanotime nanotime, WintunHandle adapter,
            std::string ifname, std::int32_t mtu);

  // Counts one operation in to `running` for its lifetime.
  class Running;

  std::shared_ptr<WintunApi> api_;
  Nanotime nanotime_;

  WintunHandle wt;
  std::string name;
  WintunHandle handle;
  rateJuggler rate;
  WintunHandle session = nullptr;
  WintunHandle readWait = nullptr;
  BoundedQueue<DeviceEvent> events{10};
  std::atomic<std::int32_t> running{0};
  // Close sleeps here until `running` is zero. (Not std::atomic::wait: as built with MinGW,
  // under Wine at least, it can miss a notify and leave Close asleep for good.)
  std::mutex idleMutex_;
  std::condition_variable idle_;
  std::once_flag closeOnce;
  std::atomic<std::int32_t> close{0};
  std::int32_t forcedMTU;
};

// CreateTUNWithRequestedGUID(ifname, WintunStaticRequestedGUID, mtu, false).
Result<std::unique_ptr<NativeTun>> CreateTUN(const std::string& ifname, std::int32_t mtu);

// Creates the adapter (reuse: opens an existing adapter of that name first) and starts its
// session. wintun.dll is loaded on first use; when it is missing or incomplete this throws
// platform::WintunUnavailable. Errors: "Error creating interface: %w", "Error starting session:
// %w" (the adapter is closed again).
Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(const std::string& ifname,
                                                              const WintunGuid* requestedGUID,
                                                              std::int32_t mtu, bool reuse);

// The same on a given library and clock.
Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
    std::shared_ptr<WintunApi> api, const std::string& ifname, const WintunGuid* requestedGUID,
    std::int32_t mtu, bool reuse, Nanotime nanotime = MonotonicNanotime);

// Wintun's own messages: one line each on standard error, not in the engine's log.
void WriteWintunLogLine(WintunLoggerLevel level, std::uint64_t timestamp, const char16_t* message);

}  // namespace maro::tun
