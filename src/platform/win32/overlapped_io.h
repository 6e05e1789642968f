// Packet I/O on a Windows handle opened for overlapped I/O (FILE_FLAG_OVERLAPPED): a TAP-Windows
// device, or a message-mode pipe in the tests. One ReadFile or WriteFile is one packet.
//
//   - Read blocks until a packet arrives; Close from another thread wakes it at once (an event
//     it waits on beside the I/O, then CancelIoEx).
//   - Write waits at most Timeouts::writeMs for the device to take the packet, then cancels.
//   - The kernel writes into an OVERLAPPED and its buffer until the I/O has completed, also
//     after a cancel. Every operation therefore waits for its I/O to settle (bounded by
//     Timeouts::settleMs) before its OVERLAPPED and buffer are used again or freed; one that
//     doesn't settle in time is never freed (it leaks), and neither is the handle then.
//   - Close stops new operations, wakes and cancels those in progress, waits (bounded) until
//     they have returned and only then closes the handle.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.h"
#include "platform/win32/win_util.h"
#include "tun/device.h"

namespace maro::platform::win32_impl {

class OverlappedPacketIo final : public tun::ReadWriterTun {
 public:
  struct Timeouts {
    DWORD writeMs = 1000;   // a write the device hasn't taken by then fails
    DWORD settleMs = 5000;  // how long a cancelled I/O may take to complete
    DWORD closeMs = 10000;  // how long Close waits for the operations in progress
  };

  // The largest packet Read takes whole; a larger one is an error.
  static constexpr std::size_t kReadBufferSize = 65536;

  // Takes ownership of handle, which must have been opened with FILE_FLAG_OVERLAPPED.
  // On failure the handle is closed.
  static Result<std::unique_ptr<OverlappedPacketIo>> Adopt(HANDLE handle);
  static Result<std::unique_ptr<OverlappedPacketIo>> Adopt(HANDLE handle, Timeouts timeouts);

  ~OverlappedPacketIo() override;
  OverlappedPacketIo(const OverlappedPacketIo&) = delete;
  OverlappedPacketIo& operator=(const OverlappedPacketIo&) = delete;

  // Effective once; later calls return at once. An error only when operations were still
  // running after Timeouts::closeMs (the handle is then left open).
  Status Close() override;
  // One packet; its full size is returned even when buffer is smaller (then cut short).
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;

  // A device control request on handle (opened for overlapped I/O), waited for at most
  // timeoutMs and cancelled after that. Returns the count of bytes written to out.
  static Result<DWORD> Control(HANDLE handle, DWORD code, std::span<const std::uint8_t> in,
                               std::span<std::uint8_t> out, DWORD timeoutMs);

 private:
  // One OVERLAPPED with its event and buffer; the kernel may use all three while I/O is on.
  struct Slot {
    OVERLAPPED overlapped{};
    UniqueHandle event;
    std::vector<std::uint8_t> buffer;
  };
  class Operation;

  OverlappedPacketIo(HANDLE handle, HANDLE closeEvent, Timeouts timeouts,
                     std::unique_ptr<Slot> readSlot);

  static Result<std::unique_ptr<Slot>> NewSlot();
  // Cancels slot's I/O and waits for it to complete, at most settleMs. False: it didn't, and
  // the slot must never be reused or freed.
  bool CancelAndSettle(Slot& slot) const;
  // Keeps a slot whose I/O never settled alive for good.
  void Abandon(std::unique_ptr<Slot> slot);
  std::unique_ptr<Slot> TakeWriteSlot();
  void ReturnWriteSlot(std::unique_ptr<Slot> slot);
  bool Closing() const;

  HANDLE handle_;
  HANDLE closeEvent_;  // set by Close, never reset
  const Timeouts timeouts_;

  std::mutex readMutex_;  // one Read at a time on the one read slot
  std::unique_ptr<Slot> readSlot_;

  std::mutex writeSlotsMutex_;  // guards only the list, never held across I/O
  std::vector<std::unique_ptr<Slot>> freeWriteSlots_;

  mutable std::mutex stateMutex_;
  std::condition_variable idle_;
  int running_ = 0;       // Read and Write calls in progress
  bool closing_ = false;  // Close has begun
  bool stuck_ = false;    // operations were still running when Close gave up waiting
};

}  // namespace maro::platform::win32_impl
