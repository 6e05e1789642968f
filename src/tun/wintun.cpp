/*
 * Wraps one Wintun adapter session as a packet device. CreateTUNWithRequestedGUID opens or creates
 * the adapter and starts a session; Read and Write then move single packets through the session's
 * rings, and Close tears the session down exactly once. Every operation holds a Running guard
 * counted in `running`, and Close waits for that count to reach zero before ending the session, so
 * the session is not freed under a call still in progress. Reads and writes both feed rateJuggler,
 * whose measured byte rate decides whether an empty Read spins briefly or blocks on the read-wait
 * event.
 */
#include "tun/wintun.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "common/utf16.h"
#include "platform/cpu.h"
#include "platform/wintun_loader.h"

namespace maro::tun {
namespace {

// wintun.dll, loaded on first use. A failed load throws and is tried again by the next caller.
std::shared_ptr<WintunApi> Wintun() {
  // The logger is installed right after a successful load, so every later library call logs
  // through WriteWintunLogLine.
  static const std::shared_ptr<WintunApi> api = [] {
    std::shared_ptr<WintunApi> loaded = platform::LoadWintun();
    loaded->WintunSetLogger(&WriteWintunLogLine);
    return loaded;
  }();
  return api;
}

// Reads the library's last error code, so it is called straight after the failing call.
Error LastErrorOf(WintunApi& api) {
  return Error(api.ErrorMessage(api.LastError()));
}

}  // namespace

// Steady clock: it never goes backwards, and only differences between two readings carry meaning.
std::int64_t MonotonicNanotime() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adds the packet's bytes to the period's count. Once at least kRatePeriodNs has passed since
// nextStartTime, the caller that wins the compare-exchange on `changing` turns the count into
// bytes per second and starts a new period. Example: 3,000,000 bytes over 1,500,000,000 ns gives
// 3,000,000 × 1,000,000,000 / 1,500,000,000 = 2,000,000 bytes/s.
void rateJuggler::update(std::uint64_t packetLen, std::int64_t now) {
  const std::uint64_t total = nextByteCount.fetch_add(packetLen) + packetLen;
  const std::int64_t period = now - nextStartTime.load();
  if (period < kRatePeriodNs) return;
  std::int32_t idle = 0;
  // A caller arriving while another is recomputing returns at once; its bytes were already added
  // above.
  if (!changing.compare_exchange_strong(idle, 1)) return;
  nextStartTime.store(now);
  current.store(total * 1'000'000'000ULL / static_cast<std::uint64_t>(period));
  nextByteCount.store(0);
  changing.store(0);
}

// Scope guard counting one device operation in progress; Close waits until no guard is alive.
class NativeTun::Running {
 public:
  explicit Running(NativeTun& tun) : tun_(tun) { tun_.running.fetch_add(1); }
  ~Running() {
    // Only the last operation to leave wakes Close.
    if (tun_.running.fetch_sub(1) == 1) {
      // Under the lock, so Close can't check the count and then miss this wake-up.
      const std::lock_guard lock(tun_.idleMutex_);
      tun_.idle_.notify_all();
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  NativeTun& tun_;
};

NativeTun::NativeTun(std::shared_ptr<WintunApi> api, Nanotime nanotime, WintunHandle adapter,
                     std::string ifname, std::int32_t mtu)
    : api_(std::move(api)),
      nanotime_(std::move(nanotime)),
      wt(adapter),
      name(std::move(ifname)),
      handle(InvalidHandle()),
      forcedMTU(mtu > 0 ? mtu : kDefaultMTU) {}

NativeTun::~NativeTun() {
  static_cast<void>(Close());
}

Status NativeTun::Close() {
  // call_once turns every Close after the first into a no-op, including the destructor's;
  // concurrent callers block until the first one finishes.
  std::call_once(closeOnce, [this] {
    close.store(1);
    // The flag is set before the signal, so the woken Read sees close == 1 at its retry point and
    // returns ClosedError.
    api_->SignalEvent(readWait);
    // The operations in progress end promptly: a reader was just woken, writers never block.
    std::unique_lock lock(idleMutex_);
    // The session and adapter are released only after this wait, because Read, Write and LUID use
    // them while counted.
    idle_.wait(lock, [this] { return running.load() == 0; });
    api_->WintunEndSession(session);
    api_->WintunCloseAdapter(wt);
    events.Close();
  });
  return {};
}

Result<std::size_t> NativeTun::Read(std::span<std::uint8_t> buff) {
  const Running counted(*this);
  for (;;) {
    if (close.load() == 1) return std::unexpected(ClosedError());
    const std::int64_t start = nanotime_();
    // Decided once per wait round: spin only when the measured rate is at least kSpinRateThreshold
    // and was refreshed within kRateRecentNs of start, that is, traffic is busy right now.
    const bool shouldSpin =
        rate.current.load() >= kSpinRateThreshold &&
        static_cast<std::uint64_t>(start - rate.nextStartTime.load()) <= kRateRecentNs;
    for (;;) {
      if (close.load() == 1) return std::unexpected(ClosedError());
      std::uint32_t size = 0;
      std::uint8_t* const packet = api_->WintunReceivePacket(session, &size);
      if (packet != nullptr) {
        // The full packet size is returned even when the buffer was smaller, and the ring slot is
        // released either way.
        const std::size_t copied = std::min<std::size_t>(size, buff.size());
        if (copied != 0) std::memcpy(buff.data(), packet, copied);
        api_->WintunReleaseReceivePacket(session, packet);
        rate.update(size, nanotime_());
        return size;
      }
      const std::uint32_t error = api_->LastError();
      if (error == kErrorNoMoreItems) {
        // While spinning is allowed, pauses the CPU and polls again until kSpinNs have passed
        // since start; after that, blocks on the read-wait event.
        if (!shouldSpin || static_cast<std::uint64_t>(nanotime_() - start) >= kSpinNs) {
          api_->WaitForeverOnEvent(readWait);
          break;  // back to the retry point: Close may have been what woke us
        }
        platform::ProcessorPause();
        continue;
      }
      // End of file means the session was ended, which is reported the same way as a closed
      // device.
      if (error == kErrorHandleEof) return std::unexpected(ClosedError());
      if (error == kErrorInvalidData) return Fail("Send ring corrupt");
      return Fail(Error(api_->ErrorMessage(error)), "Read failed");
    }
  }
}

Result<std::size_t> NativeTun::Write(std::span<const std::uint8_t> buff) {
  const Running counted(*this);
  if (close.load() == 1) return std::unexpected(ClosedError());
  // The packet counts toward the rate before any check, so packets that are refused or dropped
  // still raise it.
  rate.update(buff.size(), nanotime_());
  // The ring's slots are sized in 32 bits; a larger packet must fail, not be cut short.
  if (buff.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail(Error("packet of " + std::to_string(buff.size()) + " bytes is too large"),
                "Write failed");
  }
  const auto size = static_cast<std::uint32_t>(buff.size());
  std::uint8_t* const slot = api_->WintunAllocateSendPacket(session, size);
  if (slot == nullptr) {
    const std::uint32_t error = api_->LastError();
    if (error == kErrorHandleEof) return std::unexpected(ClosedError());
    if (error == kErrorBufferOverflow) return 0;  // send ring full: dropped
    return Fail(Error(api_->ErrorMessage(error)), "Write failed");
  }
  // A zero-length packet still takes and sends a slot; only the copy is skipped.
  if (size != 0) std::memcpy(slot, buff.data(), size);
  api_->WintunSendPacket(session, slot);
  return size;
}

WintunLuid NativeTun::LUID() {
  const Running counted(*this);
  // After Close the adapter handle has been released, so 0 comes back without querying it.
  if (close.load() == 1) return 0;
  WintunLuid luid = 0;
  api_->WintunGetAdapterLUID(wt, &luid);
  return luid;
}

Result<std::unique_ptr<NativeTun>> CreateTUN(const std::string& ifname, std::int32_t mtu) {
  // Always creates a fresh adapter with the static requested GUID; an existing one is never
  // reused.
  return CreateTUNWithRequestedGUID(ifname, WintunStaticRequestedGUID, mtu, false);
}

Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(const std::string& ifname,
                                                              const WintunGuid* requestedGUID,
                                                              std::int32_t mtu, bool reuse) {
  return CreateTUNWithRequestedGUID(Wintun(), ifname, requestedGUID, mtu, reuse);
}

Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(std::shared_ptr<WintunApi> api,
                                                              const std::string& ifname,
                                                              const WintunGuid* requestedGUID,
                                                              std::int32_t mtu, bool reuse,
                                                              Nanotime nanotime) {
  const std::u16string wideName = Utf8ToUtf16(ifname);
  WintunHandle adapter = nullptr;
  // With reuse, an adapter of that name is opened first; if that fails, a new one is created.
  if (reuse) adapter = api->WintunOpenAdapter(wideName.c_str());
  if (adapter == nullptr) {
    const std::u16string tunnelType = Utf8ToUtf16(WintunTunnelType);
    adapter = api->WintunCreateAdapter(wideName.c_str(), tunnelType.c_str(), requestedGUID);
    if (adapter == nullptr) return Fail(LastErrorOf(*api), "Error creating interface");
  }

  // Taken before api is moved into the device, so the failure path below can still call the
  // library.
  WintunApi& library = *api;
  std::unique_ptr<NativeTun> tun(
      new NativeTun(std::move(api), std::move(nanotime), adapter, ifname, mtu));
  tun->session = library.WintunStartSession(adapter, kWintunRingCapacity);
  if (tun->session == nullptr) {
    const Error cause = LastErrorOf(library);
    // Nothing else to undo: no session, so the device must not try to end one later.
    std::call_once(tun->closeOnce, [&] {
      tun->close.store(1);
      library.WintunCloseAdapter(adapter);
      tun->events.Close();
    });
    return Fail(cause, "Error starting session");
  }
  // Fetched only once a session exists; Read blocks on this event when the ring is empty.
  tun->readWait = library.WintunGetReadWaitEvent(tun->session);
  return tun;
}

void WriteWintunLogLine(WintunLoggerLevel level, std::uint64_t timestamp, const char16_t* message) {
  // Level and timestamp are dropped, and a null message prints an empty line.
  static_cast<void>(level);
  static_cast<void>(timestamp);
  std::string line = message ? Utf16ToUtf8(std::u16string_view(message)) : std::string();
  line += '\n';
  // One write per line, so lines from several threads don't interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace maro::tun
