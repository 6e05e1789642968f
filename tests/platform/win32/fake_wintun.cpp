// A stand-in for wintun.dll that the Windows tests load: the library's functions, with the same
// names and calling convention, over an in-memory adapter. Packets to "receive" are queued by
// the test, packets "sent" are kept for it to read back, and every call is counted.
// Built twice: complete, and (FAKE_WINTUN_WITHOUT_SEND) without WintunSendPacket.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define FAKE_EXPORT extern "C" __declspec(dllexport)

namespace {

using Logger = void(WINAPI*)(int level, DWORD64 timestamp, const wchar_t* message);

struct Fake {
  std::mutex mutex;
  std::map<std::string, int> calls;
  std::wstring adapterName;
  std::wstring tunnelType;
  DWORD capacity = 0;
  bool sessionOpen = false;
  HANDLE readEvent = nullptr;
  std::deque<std::vector<BYTE>> inbound;
  std::list<std::vector<BYTE>> received;  // handed out, not yet released
  std::list<std::vector<BYTE>> allocated;  // send slots handed out, not yet sent
  std::vector<std::vector<BYTE>> sent;
  int unreleased = 0;
  Logger logger = nullptr;
};

Fake& State() {
  static Fake* fake = new Fake;  // lives as long as the process: the tests' threads may outlive
  return *fake;                  // any static destructor order
}

void Count(Fake& fake, const char* name) { ++fake.calls[name]; }

char adapterToken;  // the adapter's and the session's handles point here
char sessionToken;

}  // namespace

FAKE_EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType,
                                             const GUID* requested) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunCreateAdapter");
  if (requested != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  fake.adapterName = name;
  fake.tunnelType = tunnelType;
  return &adapterToken;
}

FAKE_EXPORT void* WINAPI WintunOpenAdapter(const wchar_t*) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunOpenAdapter");
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

FAKE_EXPORT void WINAPI WintunCloseAdapter(void* adapter) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, adapter == &adapterToken ? "WintunCloseAdapter" : "WintunCloseAdapter(bad)");
}

FAKE_EXPORT void WINAPI WintunGetAdapterLUID(void*, std::uint64_t* luid) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunGetAdapterLUID");
  *luid = 0x0006000012345678ULL;
}

FAKE_EXPORT void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunStartSession");
  if (adapter != &adapterToken) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  fake.capacity = capacity;
  fake.sessionOpen = true;
  if (fake.readEvent == nullptr) fake.readEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return &sessionToken;
}

FAKE_EXPORT void WINAPI WintunEndSession(void* session) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, session == &sessionToken ? "WintunEndSession" : "WintunEndSession(bad)");
  fake.sessionOpen = false;
}

FAKE_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void*) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunGetReadWaitEvent");
  return fake.readEvent;
}

FAKE_EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunReceivePacket");
  if (session != &sessionToken || !fake.sessionOpen) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (fake.inbound.empty()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  fake.received.push_back(std::move(fake.inbound.front()));
  fake.inbound.pop_front();
  ++fake.unreleased;
  *size = static_cast<DWORD>(fake.received.back().size());
  return fake.received.back().data();
}

FAKE_EXPORT void WINAPI WintunReleaseReceivePacket(void*, const BYTE* packet) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunReleaseReceivePacket");
  for (auto it = fake.received.begin(); it != fake.received.end(); ++it) {
    if (it->data() == packet) {
      fake.received.erase(it);
      --fake.unreleased;
      return;
    }
  }
  Count(fake, "WintunReleaseReceivePacket(unknown)");
}

FAKE_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunAllocateSendPacket");
  if (session != &sessionToken || !fake.sessionOpen) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  fake.allocated.emplace_back(size == 0 ? 1 : size);
  fake.allocated.back().resize(size);
  return fake.allocated.back().data();
}

#ifndef FAKE_WINTUN_WITHOUT_SEND
FAKE_EXPORT void WINAPI WintunSendPacket(void*, const BYTE* packet) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunSendPacket");
  for (auto it = fake.allocated.begin(); it != fake.allocated.end(); ++it) {
    if (it->data() == packet) {
      fake.sent.push_back(std::move(*it));
      fake.allocated.erase(it);
      return;
    }
  }
  Count(fake, "WintunSendPacket(unknown)");
}
#endif

FAKE_EXPORT void WINAPI WintunSetLogger(Logger logger) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  Count(fake, "WintunSetLogger");
  fake.logger = logger;
}

// The test's side.

// Queues one packet for the device to receive and signals the read event.
FAKE_EXPORT void FakeWintunQueue(const BYTE* data, DWORD size) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  fake.inbound.emplace_back(data, data + size);
  if (fake.readEvent != nullptr) SetEvent(fake.readEvent);
}

FAKE_EXPORT DWORD FakeWintunSentCount() {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  return static_cast<DWORD>(fake.sent.size());
}

// Copies the index-th sent packet into out (at most capacity bytes); returns its size.
FAKE_EXPORT DWORD FakeWintunSent(DWORD index, BYTE* out, DWORD capacity) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  if (index >= fake.sent.size()) return 0;
  const std::vector<BYTE>& packet = fake.sent[index];
  std::memcpy(out, packet.data(), packet.size() < capacity ? packet.size() : capacity);
  return static_cast<DWORD>(packet.size());
}

FAKE_EXPORT int FakeWintunCalls(const char* name) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  const auto it = fake.calls.find(name);
  return it == fake.calls.end() ? 0 : it->second;
}

// Received packets not yet released, send slots not yet sent.
FAKE_EXPORT int FakeWintunOutstanding() {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  return fake.unreleased + static_cast<int>(fake.allocated.size());
}

FAKE_EXPORT DWORD FakeWintunCapacity() {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  return fake.capacity;
}

// The adapter's name and tunnel type as created, "name|type", UTF-16.
FAKE_EXPORT DWORD FakeWintunCreated(wchar_t* out, DWORD capacity) {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  const std::wstring text = fake.adapterName + L"|" + fake.tunnelType;
  if (capacity == 0) return 0;
  const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(out, text.c_str(), n * sizeof(wchar_t));
  out[n] = L'\0';
  return static_cast<DWORD>(n);
}

// Calls the logger the library was given, as the driver's library does from its own thread.
FAKE_EXPORT BOOL FakeWintunLog(int level, const wchar_t* message) {
  Logger logger = nullptr;
  {
    Fake& fake = State();
    const std::lock_guard lock(fake.mutex);
    logger = fake.logger;
  }
  if (logger == nullptr) return FALSE;
  logger(level, 133000000000000000ULL, message);
  return TRUE;
}

// Forgets everything but the read event.
FAKE_EXPORT void FakeWintunReset() {
  Fake& fake = State();
  const std::lock_guard lock(fake.mutex);
  HANDLE event = fake.readEvent;
  Logger logger = fake.logger;
  fake.calls.clear();
  fake.adapterName.clear();
  fake.tunnelType.clear();
  fake.capacity = 0;
  fake.sessionOpen = false;
  fake.inbound.clear();
  fake.received.clear();
  fake.allocated.clear();
  fake.sent.clear();
  fake.unreleased = 0;
  fake.readEvent = event;
  fake.logger = logger;
}
