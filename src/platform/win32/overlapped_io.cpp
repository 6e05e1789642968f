#include "platform/win32/overlapped_io.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace maro::platform::win32_impl {
namespace {

std::string Millis(DWORD ms) { return std::to_string(ms) + " ms"; }

HANDLE NewManualEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

// Counts one Read or Write in for its lifetime, unless Close has begun.
class OverlappedPacketIo::Operation {
 public:
  explicit Operation(OverlappedPacketIo& io) : io_(io) {
    const std::lock_guard lock(io_.stateMutex_);
    admitted_ = !io_.closing_;
    if (admitted_) ++io_.running_;
  }
  ~Operation() {
    if (!admitted_) return;
    const std::lock_guard lock(io_.stateMutex_);
    if (--io_.running_ == 0) io_.idle_.notify_all();
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  bool admitted() const { return admitted_; }

 private:
  OverlappedPacketIo& io_;
  bool admitted_ = false;
};

Result<std::unique_ptr<OverlappedPacketIo>> OverlappedPacketIo::Adopt(HANDLE handle) {
  return Adopt(handle, Timeouts{});
}

Result<std::unique_ptr<OverlappedPacketIo>> OverlappedPacketIo::Adopt(HANDLE handle,
                                                                      Timeouts timeouts) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return Fail("overlapped I/O: no handle");
  const HANDLE wake = NewManualEvent();
  if (wake == nullptr) {
    const std::string cause = LastErrorText();
    ::CloseHandle(handle);
    return Fail("overlapped I/O: create event: " + cause);
  }
  auto readSlot = NewSlot();
  if (!readSlot) {
    ::CloseHandle(wake);
    ::CloseHandle(handle);
    return std::unexpected(readSlot.error());
  }
  (*readSlot)->buffer.resize(kReadBufferSize);
  std::unique_ptr<OverlappedPacketIo> io(
      new OverlappedPacketIo(handle, wake, timeouts, std::move(*readSlot)));
  return io;
}

OverlappedPacketIo::OverlappedPacketIo(HANDLE handle, HANDLE closeEvent, Timeouts timeouts,
                                       std::unique_ptr<Slot> readSlot)
    : handle_(handle), closeEvent_(closeEvent), timeouts_(timeouts),
      readSlot_(std::move(readSlot)) {}

OverlappedPacketIo::~OverlappedPacketIo() {
  static_cast<void>(Close());
  const std::lock_guard lock(stateMutex_);
  if (stuck_) {
    // Something still runs on the read slot, the close event and the handle: none of them
    // may go away under it.
    static_cast<void>(readSlot_.release());
    return;
  }
  ::CloseHandle(closeEvent_);
}

Result<std::unique_ptr<OverlappedPacketIo::Slot>> OverlappedPacketIo::NewSlot() {
  auto slot = std::make_unique<Slot>();
  slot->event = UniqueHandle(NewManualEvent());
  if (!slot->event.valid()) return Fail("overlapped I/O: create event: " + LastErrorText());
  return slot;
}

bool OverlappedPacketIo::Closing() const {
  const std::lock_guard lock(stateMutex_);
  return closing_;
}

bool OverlappedPacketIo::CancelAndSettle(Slot& slot) const {
  // ERROR_NOT_FOUND just means the I/O has already completed; the event says so either way.
  ::CancelIoEx(handle_, &slot.overlapped);
  return ::WaitForSingleObject(slot.event.get(), timeouts_.settleMs) == WAIT_OBJECT_0;
}

void OverlappedPacketIo::Abandon(std::unique_ptr<Slot> slot) {
  // The kernel may still complete the I/O into this OVERLAPPED and buffer, and signal the
  // event, at any later time: they are kept for the life of the process.
  static_cast<void>(slot.release());
}

std::unique_ptr<OverlappedPacketIo::Slot> OverlappedPacketIo::TakeWriteSlot() {
  {
    const std::lock_guard lock(writeSlotsMutex_);
    if (!freeWriteSlots_.empty()) {
      std::unique_ptr<Slot> slot = std::move(freeWriteSlots_.back());
      freeWriteSlots_.pop_back();
      return slot;
    }
  }
  // One slot per concurrent writer; they are kept for reuse.
  auto slot = NewSlot();
  return slot ? std::move(*slot) : nullptr;
}

void OverlappedPacketIo::ReturnWriteSlot(std::unique_ptr<Slot> slot) {
  const std::lock_guard lock(writeSlotsMutex_);
  freeWriteSlots_.push_back(std::move(slot));
}

Status OverlappedPacketIo::Close() {
  std::unique_lock lock(stateMutex_);
  if (closing_) return {};
  closing_ = true;
  lock.unlock();
  // Wakes a Read waiting for a packet and a Write waiting for the device; cancels every I/O
  // of every thread on the handle.
  ::SetEvent(closeEvent_);
  ::CancelIoEx(handle_, nullptr);
  lock.lock();
  const bool idle = idle_.wait_for(lock, std::chrono::milliseconds(timeouts_.closeMs),
                                   [this] { return running_ == 0; });
  if (!idle) {
    stuck_ = true;
    return Fail("close: " + std::to_string(running_) + " operations still running after " +
                Millis(timeouts_.closeMs) + "; the device stays open");
  }
  // Nothing runs any more. Slots whose I/O never settled were kept alive on purpose, so the
  // kernel may still finish it into them after the handle has gone.
  ::CloseHandle(handle_);
  return {};
}

Result<std::size_t> OverlappedPacketIo::Read(std::span<std::uint8_t> buffer) {
  const Operation operation(*this);
  if (!operation.admitted()) return std::unexpected(ClosedError());
  const std::lock_guard lock(readMutex_);
  if (Closing()) return std::unexpected(ClosedError());
  if (!readSlot_) return Fail("Read failed: the device never finished an earlier read");
  Slot& slot = *readSlot_;

  const auto failed = [this](DWORD error) -> Result<std::size_t> {
    if (error == ERROR_OPERATION_ABORTED && Closing()) return std::unexpected(ClosedError());
    if (error == ERROR_MORE_DATA) {
      return Fail("Read failed: packet larger than " + std::to_string(kReadBufferSize) +
                  " bytes");
    }
    return Fail("Read failed: " + ErrorText(error));
  };

  slot.overlapped = OVERLAPPED{};
  slot.overlapped.hEvent = slot.event.get();
  if (!::ReadFile(handle_, slot.buffer.data(), static_cast<DWORD>(slot.buffer.size()), nullptr,
                  &slot.overlapped)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return failed(error);
    // No time limit: packets may be minutes apart. Close wakes this wait.
    const HANDLE waits[2] = {slot.event.get(), closeEvent_};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (woke != WAIT_OBJECT_0) {
      const DWORD waitError = woke == WAIT_FAILED ? ::GetLastError() : 0;
      if (!CancelAndSettle(slot)) {
        Abandon(std::move(readSlot_));
        if (Closing()) return std::unexpected(ClosedError());
        return Fail("Read failed: the device didn't finish a cancelled read in " +
                    Millis(timeouts_.settleMs));
      }
      // A packet that arrived just as the device closed is dropped with it.
      if (Closing()) return std::unexpected(ClosedError());
      return Fail("Read failed: wait: " + ErrorText(waitError));
    }
  }
  DWORD count = 0;
  if (!::GetOverlappedResult(handle_, &slot.overlapped, &count, FALSE)) {
    return failed(::GetLastError());
  }
  const std::size_t copied = std::min<std::size_t>(count, buffer.size());
  if (copied != 0) std::memcpy(buffer.data(), slot.buffer.data(), copied);
  return static_cast<std::size_t>(count);
}

Result<std::size_t> OverlappedPacketIo::Write(std::span<const std::uint8_t> packet) {
  const Operation operation(*this);
  if (!operation.admitted()) return std::unexpected(ClosedError());
  if (packet.size() > std::numeric_limits<DWORD>::max()) {
    return Fail("Write failed: packet of " + std::to_string(packet.size()) +
                " bytes is too large");
  }
  std::unique_ptr<Slot> slot = TakeWriteSlot();
  if (!slot) return Fail("Write failed: create event: " + LastErrorText());

  const auto failed = [this](DWORD error) -> Result<std::size_t> {
    if (error == ERROR_OPERATION_ABORTED && Closing()) return std::unexpected(ClosedError());
    return Fail("Write failed: " + ErrorText(error));
  };

  slot->buffer.assign(packet.begin(), packet.end());
  slot->overlapped = OVERLAPPED{};
  slot->overlapped.hEvent = slot->event.get();
  if (!::WriteFile(handle_, slot->buffer.data(), static_cast<DWORD>(packet.size()), nullptr,
                   &slot->overlapped)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) {
      ReturnWriteSlot(std::move(slot));
      return failed(error);
    }
    const HANDLE waits[2] = {slot->event.get(), closeEvent_};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeouts_.writeMs);
    if (woke != WAIT_OBJECT_0) {
      const DWORD waitError = woke == WAIT_FAILED ? ::GetLastError() : 0;
      if (!CancelAndSettle(*slot)) {
        Abandon(std::move(slot));
        return Fail("Write failed: the device didn't finish a cancelled write in " +
                    Millis(timeouts_.settleMs));
      }
      DWORD count = 0;
      const bool done = ::GetOverlappedResult(handle_, &slot->overlapped, &count, FALSE) != FALSE;
      ReturnWriteSlot(std::move(slot));
      if (done) return static_cast<std::size_t>(count);  // it got through before the cancel
      if (Closing()) return std::unexpected(ClosedError());
      if (woke == WAIT_TIMEOUT) {
        return Fail("Write failed: the device took no packet for " + Millis(timeouts_.writeMs));
      }
      return Fail("Write failed: wait: " + ErrorText(waitError));
    }
  }
  DWORD count = 0;
  const bool done = ::GetOverlappedResult(handle_, &slot->overlapped, &count, FALSE) != FALSE;
  const DWORD error = done ? 0 : ::GetLastError();
  ReturnWriteSlot(std::move(slot));
  if (!done) return failed(error);
  return static_cast<std::size_t>(count);
}

Result<DWORD> OverlappedPacketIo::Control(HANDLE handle, DWORD code,
                                          std::span<const std::uint8_t> in,
                                          std::span<std::uint8_t> out, DWORD timeoutMs) {
  if (in.size() > 0xFFFF || out.size() > 0xFFFF) return Fail("device control: buffer too large");
  // The kernel copies the answer into the buffer when the request completes, which may be
  // after a time-out: the buffer lives on the heap with its OVERLAPPED.
  auto made = NewSlot();
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<Slot> slot = std::move(*made);
  slot->buffer.resize(in.size() + out.size());
  if (!in.empty()) std::memcpy(slot->buffer.data(), in.data(), in.size());
  std::uint8_t* const answer = slot->buffer.data() + in.size();
  slot->overlapped.hEvent = slot->event.get();

  DWORD count = 0;
  if (!::DeviceIoControl(handle, code, in.empty() ? nullptr : slot->buffer.data(),
                         static_cast<DWORD>(in.size()), out.empty() ? nullptr : answer,
                         static_cast<DWORD>(out.size()), nullptr, &slot->overlapped)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return Fail(ErrorText(error));
    if (::WaitForSingleObject(slot->event.get(), timeoutMs) != WAIT_OBJECT_0) {
      ::CancelIoEx(handle, &slot->overlapped);
      if (::WaitForSingleObject(slot->event.get(), timeoutMs) != WAIT_OBJECT_0) {
        static_cast<void>(slot.release());  // the kernel still owns it
      }
      return Fail("no answer from the device in " + Millis(timeoutMs));
    }
  }
  if (!::GetOverlappedResult(handle, &slot->overlapped, &count, FALSE)) {
    return Fail(LastErrorText());
  }
  const std::size_t copied = std::min<std::size_t>(count, out.size());
  if (copied != 0) std::memcpy(out.data(), answer, copied);
  return count;
}

}  // namespace maro::platform::win32_impl
