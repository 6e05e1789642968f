// The Wintun driver's user-mode library as the device uses it: the twelve functions of
// wintun.dll plus the three kernel calls around them (waiting on and signalling the read event,
// the calling thread's last error). Types are the Windows ones in portable form, so the device
// itself is plain C++: the Windows build binds these to the loaded library, tests bind them to an
// in-memory driver.
//
// Conventions, as on Windows: a function that fails returns a null handle or pointer (or false)
// and leaves the reason in LastError(), which belongs to the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace maro::tun {

using WintunHandle = void*;  // WINTUN_ADAPTER_HANDLE, WINTUN_SESSION_HANDLE, HANDLE

// INVALID_HANDLE_VALUE.
inline WintunHandle InvalidHandle() noexcept {
  return reinterpret_cast<WintunHandle>(~std::uintptr_t{0});
}

// A GUID as its 16 bytes in memory order.
struct WintunGuid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const WintunGuid&, const WintunGuid&) = default;
};

// NET_LUID as one 64-bit value.
using WintunLuid = std::uint64_t;

// WINTUN_LOGGER_LEVEL.
enum class WintunLoggerLevel : std::int32_t { Info = 0, Warn = 1, Error = 2 };

// WINTUN_LOGGER_CALLBACK: level, time (100 ns units since 1601), the message (UTF-16, NUL
// terminated).
using WintunLoggerCallback = void (*)(WintunLoggerLevel level, std::uint64_t timestamp,
                                      const char16_t* message);

// Windows error numbers the device tells apart.
inline constexpr std::uint32_t kErrorNoMoreItems = 259;     // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t kErrorHandleEof = 38;        // ERROR_HANDLE_EOF
inline constexpr std::uint32_t kErrorInvalidData = 13;      // ERROR_INVALID_DATA
inline constexpr std::uint32_t kErrorBufferOverflow = 111;  // ERROR_BUFFER_OVERFLOW

class WintunApi {
 public:
  virtual ~WintunApi() = default;

  // Names are UTF-16 and NUL terminated; requestedGuid may be null (the driver chooses).
  virtual WintunHandle WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType,
                                           const WintunGuid* requestedGuid) = 0;
  virtual WintunHandle WintunOpenAdapter(const char16_t* name) = 0;
  virtual void WintunCloseAdapter(WintunHandle adapter) = 0;
  virtual void WintunGetAdapterLUID(WintunHandle adapter, WintunLuid* luid) = 0;
  virtual WintunHandle WintunStartSession(WintunHandle adapter, std::uint32_t capacity) = 0;
  virtual void WintunEndSession(WintunHandle session) = 0;
  virtual WintunHandle WintunGetReadWaitEvent(WintunHandle session) = 0;
  // The next received packet, which stays valid until released; null with 259 when none waits.
  virtual std::uint8_t* WintunReceivePacket(WintunHandle session, std::uint32_t* packetSize) = 0;
  virtual void WintunReleaseReceivePacket(WintunHandle session, const std::uint8_t* packet) = 0;
  // A slot of packetSize bytes in the send ring; null with 111 when the ring is full.
  virtual std::uint8_t* WintunAllocateSendPacket(WintunHandle session,
                                                 std::uint32_t packetSize) = 0;
  virtual void WintunSendPacket(WintunHandle session, const std::uint8_t* packet) = 0;
  virtual void WintunSetLogger(WintunLoggerCallback callback) = 0;

  // WaitForSingleObject(event, INFINITE); true when the event was signalled.
  virtual bool WaitForeverOnEvent(WintunHandle event) = 0;
  // SetEvent(event).
  virtual bool SignalEvent(WintunHandle event) = 0;
  // GetLastError() of the calling thread.
  virtual std::uint32_t LastError() = 0;
  // The system's text for an error number (FormatMessage), without a trailing line break.
  virtual std::string ErrorMessage(std::uint32_t error) = 0;
};

}  // namespace maro::tun
