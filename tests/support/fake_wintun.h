// An in-memory Wintun driver for tests: adapters, one receive ring and one send ring per
// session (each with a byte capacity), a real read-wait event (auto-reset, latched like a
// Windows event), the calling thread's last error, and injectable failures. It checks how it is
// used: a handle used after it was closed or ended, or closed twice, is recorded as misuse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tun/wintun_api.h"

namespace maro::testing {

class FakeWintun final : public tun::WintunApi {
 public:
  struct Options {
    std::size_t receive_capacity = 1 << 20;  // bytes the driver may queue for the reader
    std::size_t send_capacity = 1 << 20;     // bytes of packets written and not yet taken
  };

  struct Counts {
    int adapters_created = 0;
    int adapters_opened = 0;
    int adapters_closed = 0;
    int sessions_started = 0;
    int sessions_ended = 0;
    int receive_calls = 0;
    int wait_calls = 0;
    int signal_calls = 0;
  };

  FakeWintun();
  explicit FakeWintun(Options options);
  ~FakeWintun() override;

  // ---- the driver's side ----
  // Queues a packet for the reader and signals the read event. False when there is no running
  // session or the receive ring has no room.
  bool DeliverPacket(std::span<const std::uint8_t> packet);
  // The packets written so far, oldest first; taking them frees their room in the send ring.
  std::vector<std::vector<std::uint8_t>> TakeSent();
  // An adapter of this name exists before the engine runs (for reuse).
  void AddExistingAdapter(const std::string& name);
  // Emits a message through the logger the library was given.
  void EmitLog(tun::WintunLoggerLevel level, const std::string& message);

  // ---- failures: each makes the call fail with that error number until cleared (0) ----
  void FailCreate(std::uint32_t error);
  void FailStart(std::uint32_t error);
  void FailReceive(std::uint32_t error);
  void FailAllocate(std::uint32_t error);
  // While held, WintunAllocateSendPacket blocks (an in-flight Write).
  void HoldAllocate();
  void ReleaseAllocate();

  // ---- observations ----
  Counts counts() const;
  std::vector<std::string> Misuse() const;
  // UTF-8 names of the adapters created, with their tunnel types and requested GUIDs.
  struct Created {
    std::string name;
    std::string tunnel_type;
    std::optional<tun::WintunGuid> requested_guid;
  };
  std::vector<Created> created() const;
  std::uint32_t session_capacity() const;
  tun::WintunLoggerCallback logger() const;
  // Waits until the read event has been waited on at least n times in all, or until timeout.
  bool WaitForWaits(int n, std::chrono::milliseconds timeout) const;
  // Waits until a writer is held in WintunAllocateSendPacket, or until timeout.
  bool WaitForHeldAllocate(std::chrono::milliseconds timeout) const;
  // Open adapters and running sessions.
  int OpenAdapters() const;
  int RunningSessions() const;

  // ---- WintunApi ----
  tun::WintunHandle WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType,
                                        const tun::WintunGuid* requestedGuid) override;
  tun::WintunHandle WintunOpenAdapter(const char16_t* name) override;
  void WintunCloseAdapter(tun::WintunHandle adapter) override;
  void WintunGetAdapterLUID(tun::WintunHandle adapter, tun::WintunLuid* luid) override;
  tun::WintunHandle WintunStartSession(tun::WintunHandle adapter, std::uint32_t capacity) override;
  void WintunEndSession(tun::WintunHandle session) override;
  tun::WintunHandle WintunGetReadWaitEvent(tun::WintunHandle session) override;
  std::uint8_t* WintunReceivePacket(tun::WintunHandle session, std::uint32_t* packetSize) override;
  void WintunReleaseReceivePacket(tun::WintunHandle session, const std::uint8_t* packet) override;
  std::uint8_t* WintunAllocateSendPacket(tun::WintunHandle session,
                                         std::uint32_t packetSize) override;
  void WintunSendPacket(tun::WintunHandle session, const std::uint8_t* packet) override;
  void WintunSetLogger(tun::WintunLoggerCallback callback) override;
  bool WaitForeverOnEvent(tun::WintunHandle event) override;
  bool SignalEvent(tun::WintunHandle event) override;
  std::uint32_t LastError() override;
  std::string ErrorMessage(std::uint32_t error) override;

 private:
  struct Adapter {
    std::u16string name;
    tun::WintunLuid luid = 0;
    bool open = true;
  };
  struct Event {
    bool signalled = false;
  };
  struct Session {
    Adapter* adapter = nullptr;
    bool running = true;
    Event readEvent;
    std::list<std::vector<std::uint8_t>> received;  // queued for the reader
    std::size_t handed_out = 0;                     // the first handed_out are with the reader
    std::size_t received_bytes = 0;
    std::list<std::vector<std::uint8_t>> allocated;  // slots handed to writers, not yet sent
    std::list<std::vector<std::uint8_t>> sent;
    std::size_t send_bytes = 0;
  };

  Adapter* FindAdapter(tun::WintunHandle handle, const char* call);
  Session* FindSession(tun::WintunHandle handle, const char* call);
  Session* RunningSession();
  void NoteMisuse(std::string what);

  const Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // events, waits and held writers
  std::list<Adapter> adapters_;
  std::list<Session> sessions_;
  std::vector<Created> created_;
  std::vector<std::string> misuse_;
  Counts counts_;
  std::uint32_t session_capacity_ = 0;
  std::uint32_t fail_create_ = 0;
  std::uint32_t fail_start_ = 0;
  std::uint32_t fail_receive_ = 0;
  std::uint32_t fail_allocate_ = 0;
  bool hold_allocate_ = false;
  int held_allocates_ = 0;
  tun::WintunLoggerCallback logger_ = nullptr;
  tun::WintunLuid next_luid_ = 0x0006'0000'0000'0001ULL;
};

}  // namespace maro::testing
