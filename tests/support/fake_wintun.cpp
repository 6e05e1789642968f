/*
 * Implements an in-memory Wintun driver in which every API call and test hook takes mutex_, and
 * each handle is the address of an Adapter, Session or Event kept in a std::list, so it stays
 * valid while other elements are added. Adapters and sessions are never erased, so a stale handle
 * is still found and reported through NoteMisuse. A received packet goes from DeliverPacket into a
 * session's received list, out through WintunReceivePacket and away on WintunReleaseReceivePacket;
 * a sent packet goes from WintunAllocateSendPacket to WintunSendPacket to TakeSent. One condition
 * variable serves read-event waits, held allocations and the Wait helpers.
 */
#include "support/fake_wintun.h"

#include <algorithm>
#include <utility>

#include "common/utf16.h"

namespace maro::testing {
namespace {

// GetLastError belongs to the calling thread, as on Windows.
thread_local std::uint32_t t_last_error = 0;

void SetLastError(std::uint32_t error) {
  t_last_error = error;
}

}  // namespace

FakeWintun::FakeWintun() : FakeWintun(Options{}) {}
FakeWintun::FakeWintun(Options options) : options_(options) {}
FakeWintun::~FakeWintun() = default;

// ---- the driver's side -----------------------------------------------------------------------

bool FakeWintun::DeliverPacket(std::span<const std::uint8_t> packet) {
  {
    const std::lock_guard lock(mutex_);
    // Packets go to the first running session in start order; with none running, the packet is
    // refused.
    Session* session = RunningSession();
    if (session == nullptr) return false;
    // Bytes still with the reader count until they are released: with a capacity of 1000 and 600
    // bytes queued, a 500-byte packet is refused (1100 > 1000), while a 400-byte one fits exactly.
    if (session->received_bytes + packet.size() > options_.receive_capacity) return false;
    session->received.emplace_back(packet.begin(), packet.end());
    session->received_bytes += packet.size();
    // The event is latched, so a waiter that arrives later still wakes; the notify comes after the
    // lock is dropped.
    session->readEvent.signalled = true;
  }
  changed_.notify_all();
  return true;
}

std::vector<std::vector<std::uint8_t>> FakeWintun::TakeSent() {
  const std::lock_guard lock(mutex_);
  std::vector<std::vector<std::uint8_t>> taken;
  // Collects from every session, ended ones included, in session order and then in send order
  // within each session.
  for (Session& session : sessions_) {
    for (auto& packet : session.sent) {
      // Only sent packets free room here; slots that were allocated but not yet sent keep counting
      // against send_capacity.
      session.send_bytes -= packet.size();
      taken.push_back(std::move(packet));
    }
    session.sent.clear();
  }
  return taken;
}

void FakeWintun::AddExistingAdapter(const std::string& name) {
  const std::lock_guard lock(mutex_);
  // The pre-existing adapter takes a LUID from the same counter as created ones, but it is not
  // counted in counts_ and not listed in created_.
  adapters_.push_back(Adapter{Utf8ToUtf16(name), next_luid_++, true});
}

void FakeWintun::EmitLog(tun::WintunLoggerLevel level, const std::string& message) {
  // The callback is copied under the lock but invoked without it, so a callback that calls back
  // into this object does not block on the non-recursive mutex_.
  tun::WintunLoggerCallback callback = logger();
  if (callback == nullptr) return;
  const std::u16string text = Utf8ToUtf16(message);
  // The second argument is always passed as 0.
  callback(level, 0, text.c_str());
}

// ---- failures ----------------------------------------------------------------------------------

void FakeWintun::FailCreate(std::uint32_t error) {
  const std::lock_guard lock(mutex_);
  // A nonzero value makes every later create fail with it; passing 0 turns the failure off,
  // because the call only checks for a nonzero value.
  fail_create_ = error;
}

void FakeWintun::FailStart(std::uint32_t error) {
  const std::lock_guard lock(mutex_);
  fail_start_ = error;
}

void FakeWintun::FailReceive(std::uint32_t error) {
  const std::lock_guard lock(mutex_);
  fail_receive_ = error;
}

void FakeWintun::FailAllocate(std::uint32_t error) {
  const std::lock_guard lock(mutex_);
  fail_allocate_ = error;
}

void FakeWintun::HoldAllocate() {
  const std::lock_guard lock(mutex_);
  // Only allocations that reach the hold check after this call are affected; one already past the
  // check proceeds.
  hold_allocate_ = true;
}

void FakeWintun::ReleaseAllocate() {
  {
    const std::lock_guard lock(mutex_);
    hold_allocate_ = false;
  }
  // Wakes every held allocation so that it rechecks hold_allocate_ and continues.
  changed_.notify_all();
}

// ---- observations ------------------------------------------------------------------------------

FakeWintun::Counts FakeWintun::counts() const {
  const std::lock_guard lock(mutex_);
  return counts_;
}

std::vector<std::string> FakeWintun::Misuse() const {
  const std::lock_guard lock(mutex_);
  return misuse_;
}

std::vector<FakeWintun::Created> FakeWintun::created() const {
  const std::lock_guard lock(mutex_);
  return created_;
}

std::uint32_t FakeWintun::session_capacity() const {
  const std::lock_guard lock(mutex_);
  return session_capacity_;
}

tun::WintunLoggerCallback FakeWintun::logger() const {
  const std::lock_guard lock(mutex_);
  return logger_;
}

bool FakeWintun::WaitForWaits(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return counts_.wait_calls >= n; });
}

bool FakeWintun::WaitForHeldAllocate(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // held_allocates_ is raised before the allocation waits, so true here means a writer is parked
  // inside WintunAllocateSendPacket.
  return changed_.wait_for(lock, timeout, [&] { return held_allocates_ > 0; });
}

int FakeWintun::OpenAdapters() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(adapters_.begin(), adapters_.end(), [](const Adapter& a) { return a.open; }));
}

int FakeWintun::RunningSessions() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(),
                                        [](const Session& s) { return s.running; }));
}

// ---- helpers (mutex_ held) ----------------------------------------------------------------------

FakeWintun::Adapter* FakeWintun::FindAdapter(tun::WintunHandle handle, const char* call) {
  for (Adapter& adapter : adapters_) {
    // Handles are compared by address only, so any pointer that is not one of the list elements
    // counts as unknown.
    if (&adapter != handle) continue;
    // A closed adapter stays in the list, which is how a use after close, or a second close, is
    // told apart from an unknown handle.
    if (!adapter.open) {
      NoteMisuse(std::string(call) + " on a closed adapter");
      return nullptr;
    }
    return &adapter;
  }
  NoteMisuse(std::string(call) + " with an unknown adapter handle");
  return nullptr;
}

FakeWintun::Session* FakeWintun::FindSession(tun::WintunHandle handle, const char* call) {
  for (Session& session : sessions_) {
    if (&session != handle) continue;
    if (!session.running) {
      NoteMisuse(std::string(call) + " on an ended session");
      return nullptr;
    }
    return &session;
  }
  NoteMisuse(std::string(call) + " with an unknown session handle");
  return nullptr;
}

FakeWintun::Session* FakeWintun::RunningSession() {
  for (Session& session : sessions_) {
    // Only the first running session is returned; if several run at once, the others never receive
    // delivered packets.
    if (session.running) return &session;
  }
  return nullptr;
}

void FakeWintun::NoteMisuse(std::string what) {
  misuse_.push_back(std::move(what));
}

// ---- WintunApi ---------------------------------------------------------------------------------

tun::WintunHandle FakeWintun::WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType,
                                                  const tun::WintunGuid* requestedGuid) {
  const std::lock_guard lock(mutex_);
  // Checked before any bookkeeping, so a failed create leaves the counts, created_ and the adapter
  // list untouched.
  if (fail_create_ != 0) {
    SetLastError(fail_create_);
    return nullptr;
  }
  ++counts_.adapters_created;
  created_.push_back(Created{Utf16ToUtf8(name), Utf16ToUtf8(tunnelType),
                             requestedGuid ? std::optional(*requestedGuid) : std::nullopt});
  adapters_.push_back(Adapter{name, next_luid_++, true});
  // The handle is the address of the list element, which std::list keeps stable.
  return &adapters_.back();
}

tun::WintunHandle FakeWintun::WintunOpenAdapter(const char16_t* name) {
  const std::lock_guard lock(mutex_);
  for (Adapter& adapter : adapters_) {
    // Only open adapters match, so a name whose adapters are all closed fails with not found; the
    // handle returned is the same object that create returned, so closing either one closes both.
    if (adapter.open && adapter.name == name) {
      ++counts_.adapters_opened;
      return &adapter;
    }
  }
  SetLastError(2);  // ERROR_FILE_NOT_FOUND
  return nullptr;
}

void FakeWintun::WintunCloseAdapter(tun::WintunHandle handle) {
  const std::lock_guard lock(mutex_);
  Adapter* adapter = FindAdapter(handle, "WintunCloseAdapter");
  if (adapter == nullptr) return;
  // The misuse is recorded, but the adapter is closed anyway.
  for (const Session& session : sessions_) {
    if (session.adapter == adapter && session.running) {
      NoteMisuse("WintunCloseAdapter while its session runs");
    }
  }
  adapter->open = false;
  ++counts_.adapters_closed;
}

void FakeWintun::WintunGetAdapterLUID(tun::WintunHandle handle, tun::WintunLuid* luid) {
  const std::lock_guard lock(mutex_);
  Adapter* adapter = FindAdapter(handle, "WintunGetAdapterLUID");
  *luid = adapter ? adapter->luid : 0;
}

tun::WintunHandle FakeWintun::WintunStartSession(tun::WintunHandle handle, std::uint32_t capacity) {
  const std::lock_guard lock(mutex_);
  Adapter* adapter = FindAdapter(handle, "WintunStartSession");
  // An unknown or closed adapter gets the invalid-handle error before the injected start failure
  // is considered.
  if (adapter == nullptr) {
    SetLastError(6);  // ERROR_INVALID_HANDLE
    return nullptr;
  }
  if (fail_start_ != 0) {
    SetLastError(fail_start_);
    return nullptr;
  }
  // The requested capacity is only remembered for session_capacity(); the ring sizes come from
  // Options.
  session_capacity_ = capacity;
  ++counts_.sessions_started;
  // Nothing stops a second session from starting while one is running.
  sessions_.emplace_back();
  sessions_.back().adapter = adapter;
  return &sessions_.back();
}

void FakeWintun::WintunEndSession(tun::WintunHandle handle) {
  const std::lock_guard lock(mutex_);
  Session* session = FindSession(handle, "WintunEndSession");
  if (session == nullptr) return;
  // The misuse is noted, yet the session still ends, and its packets stay in its lists.
  if (session->handed_out != 0) NoteMisuse("WintunEndSession with packets not released");
  if (!session->allocated.empty()) NoteMisuse("WintunEndSession with slots not sent");
  session->running = false;
  ++counts_.sessions_ended;
}

tun::WintunHandle FakeWintun::WintunGetReadWaitEvent(tun::WintunHandle handle) {
  const std::lock_guard lock(mutex_);
  Session* session = FindSession(handle, "WintunGetReadWaitEvent");
  return session ? &session->readEvent : nullptr;
}

std::uint8_t* FakeWintun::WintunReceivePacket(tun::WintunHandle handle, std::uint32_t* packetSize) {
  const std::lock_guard lock(mutex_);
  // Counted before any check, so failed and empty polls are included.
  ++counts_.receive_calls;
  Session* session = FindSession(handle, "WintunReceivePacket");
  if (session == nullptr) {
    SetLastError(tun::kErrorHandleEof);
    return nullptr;
  }
  if (fail_receive_ != 0) {
    SetLastError(fail_receive_);
    return nullptr;
  }
  // handed_out marks the prefix of received that is already with the reader; when that prefix
  // covers the whole list, there is nothing new, which is reported as no more items.
  if (session->handed_out == session->received.size()) {
    SetLastError(tun::kErrorNoMoreItems);
    return nullptr;
  }
  auto next = std::next(session->received.begin(), static_cast<long>(session->handed_out));
  ++session->handed_out;
  *packetSize = static_cast<std::uint32_t>(next->size());
  // The pointer goes into the list element's vector and stays valid until that packet is released
  // and erased.
  return next->data();
}

void FakeWintun::WintunReleaseReceivePacket(tun::WintunHandle handle, const std::uint8_t* packet) {
  const std::lock_guard lock(mutex_);
  Session* session = FindSession(handle, "WintunReleaseReceivePacket");
  if (session == nullptr) return;
  auto end = std::next(session->received.begin(), static_cast<long>(session->handed_out));
  // Only the handed-out prefix is searched, so releasing a packet that is queued but not yet
  // received counts as misuse. A release in any order keeps the prefix intact, because the erased
  // element belonged to it and handed_out drops by one.
  auto found = std::find_if(session->received.begin(), end,
                            [&](const std::vector<std::uint8_t>& p) { return p.data() == packet; });
  if (found == end) {
    NoteMisuse("WintunReleaseReceivePacket of a packet not handed out");
    return;
  }
  session->received_bytes -= found->size();
  session->received.erase(found);
  --session->handed_out;
}

std::uint8_t* FakeWintun::WintunAllocateSendPacket(tun::WintunHandle handle,
                                                   std::uint32_t packetSize) {
  std::unique_lock lock(mutex_);
  // The call waits while held and only then looks the session up, so a session that ended during
  // the wait is reported as an ended session.
  if (hold_allocate_) {
    ++held_allocates_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_allocate_; });
    --held_allocates_;
  }
  Session* session = FindSession(handle, "WintunAllocateSendPacket");
  if (session == nullptr) {
    SetLastError(tun::kErrorHandleEof);
    return nullptr;
  }
  if (fail_allocate_ != 0) {
    SetLastError(fail_allocate_);
    return nullptr;
  }
  // send_bytes covers packets that are allocated and those sent but not yet taken: with a capacity
  // of 1000 and 700 bytes outstanding, a 400-byte request fails with buffer overflow and a
  // 300-byte one succeeds.
  if (session->send_bytes + packetSize > options_.send_capacity) {
    SetLastError(tun::kErrorBufferOverflow);
    return nullptr;
  }
  session->send_bytes += packetSize;
  // The slot is a zero-filled vector of packetSize bytes, which the writer fills through the
  // returned pointer.
  session->allocated.emplace_back(packetSize);
  return session->allocated.back().data();
}

void FakeWintun::WintunSendPacket(tun::WintunHandle handle, const std::uint8_t* packet) {
  const std::lock_guard lock(mutex_);
  Session* session = FindSession(handle, "WintunSendPacket");
  if (session == nullptr) return;
  auto found = std::find_if(session->allocated.begin(), session->allocated.end(),
                            [&](const std::vector<std::uint8_t>& p) { return p.data() == packet; });
  if (found == session->allocated.end()) {
    NoteMisuse("WintunSendPacket of a slot not allocated");
    return;
  }
  // splice moves the list node without copying, so a sent packet keeps its data address and
  // appears in TakeSent in the order WintunSendPacket was called, not the order of allocation.
  session->sent.splice(session->sent.end(), session->allocated, found);
}

void FakeWintun::WintunSetLogger(tun::WintunLoggerCallback callback) {
  const std::lock_guard lock(mutex_);
  logger_ = callback;
}

bool FakeWintun::WaitForeverOnEvent(tun::WintunHandle handle) {
  std::unique_lock lock(mutex_);
  Event* event = nullptr;
  for (Session& session : sessions_) {
    // Ended sessions are searched too, so the event of an ended session can still be waited on.
    if (&session.readEvent == handle) event = &session.readEvent;
  }
  if (event == nullptr) {
    NoteMisuse("WaitForeverOnEvent with an unknown event");
    // Same error number as the invalid-handle case in WintunStartSession.
    SetLastError(6);
    return false;
  }
  // Counted and announced before blocking, so a true result from WaitForWaits means a waiter has
  // reached this point, though it may not be parked yet.
  ++counts_.wait_calls;
  changed_.notify_all();
  changed_.wait(lock, [&] { return event->signalled; });
  // Auto-reset: the first waiter to reacquire the lock clears the flag, so one signal releases one
  // wait, and a later wait blocks until the next signal.
  event->signalled = false;
  return true;
}

bool FakeWintun::SignalEvent(tun::WintunHandle handle) {
  {
    const std::lock_guard lock(mutex_);
    // Counted even when the handle is unknown.
    ++counts_.signal_calls;
    Event* event = nullptr;
    for (Session& session : sessions_) {
      if (&session.readEvent == handle) event = &session.readEvent;
    }
    if (event == nullptr) {
      NoteMisuse("SignalEvent with an unknown event");
      SetLastError(6);
      return false;
    }
    event->signalled = true;
  }
  changed_.notify_all();
  return true;
}

std::uint32_t FakeWintun::LastError() {
  // Reads the calling thread's copy, so it reports only failures that happened on that thread.
  return t_last_error;
}

std::string FakeWintun::ErrorMessage(std::uint32_t error) {
  switch (error) {
    case 2:
      return "The system cannot find the file specified.";
    case 5:
      return "Access is denied.";
    case 87:
      return "The parameter is incorrect.";
    case 1168:
      return "Element not found.";
    default:
      // Any number without a listed message gets a generic text that carries the number.
      return "Windows error " + std::to_string(error);
  }
}

}  // namespace maro::testing
