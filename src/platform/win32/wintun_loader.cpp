// wintun.dll for Windows. The library is taken from the program's directory or the system
// directory (through the dynamic library seam, which never searches), and each of the twelve
// functions the device uses is bound by its exported name. The library's functions use the
// WINAPI calling convention, which on 32-bit Windows is not the C++ default: every pointer type
// below says so, and the logger the library calls back goes through a WINAPI trampoline.
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynlib.h"
#include "platform/program.h"
#include "platform/win32/win_util.h"
#include "platform/win32/wintun_library.h"
#include "platform/wintun_loader.h"

namespace maro::platform {
namespace win32_impl {
namespace {

// The one file name used both in the candidate paths and in every error text.
constexpr const char* kLibraryName = "wintun.dll";

// wintun.h's prototypes, with the handles as void* and the GUID and LUID as their raw layout.
using CreateAdapterFn = void*(WINAPI*)(const wchar_t*, const wchar_t*, const GUID*);
using OpenAdapterFn = void*(WINAPI*)(const wchar_t*);
using CloseAdapterFn = void(WINAPI*)(void*);
using GetAdapterLuidFn = void(WINAPI*)(void*, std::uint64_t*);
using StartSessionFn = void*(WINAPI*)(void*, DWORD);
using EndSessionFn = void(WINAPI*)(void*);
using GetReadWaitEventFn = HANDLE(WINAPI*)(void*);
using ReceivePacketFn = BYTE*(WINAPI*)(void*, DWORD*);
using ReleaseReceivePacketFn = void(WINAPI*)(void*, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(void*, DWORD);
using SendPacketFn = void(WINAPI*)(void*, const BYTE*);
using LoggerFn = void(WINAPI*)(int level, DWORD64 timestamp, const wchar_t* message);
using SetLoggerFn = void(WINAPI*)(LoggerFn);

// WintunCreateAdapter reinterprets the table's GUID pointer as a GUID pointer, so the two layouts
// must have the same size.
static_assert(sizeof(GUID) == sizeof(tun::WintunGuid), "a GUID is 16 bytes");

// The engine's logger, called from the library's threads through the trampoline.
std::atomic<tun::WintunLoggerCallback> engineLogger{nullptr};

// Uses the WINAPI convention the library expects of a logger and forwards to whatever callback
// engineLogger holds at the moment of the call. If no callback is stored, the message is dropped.
// The message is read as UTF-16 because wchar_t is the same size as char16_t.
void WINAPI LoggerTrampoline(int level, DWORD64 timestamp, const wchar_t* message) {
  const tun::WintunLoggerCallback callback = engineLogger.load();
  if (callback == nullptr) return;
  callback(static_cast<tun::WintunLoggerLevel>(level), static_cast<std::uint64_t>(timestamp),
           reinterpret_cast<const char16_t*>(message));
}

// Every load or bind failure ends here. A LoadedWintun whose constructor hits a missing export is
// therefore never built, and no partly bound table is returned.
[[noreturn]] void Unavailable(const std::string& text) { throw WintunUnavailable(text); }

// Looks a function up by its exported name and turns the found address into the typed pointer Fn
// by copying its bytes. The static_assert limits this to pointer types the size of void*. A
// missing export throws WintunUnavailable with the seam's error message.
template <class Fn>
Fn Bind(const DynamicLibrary& library, const char* name) {
  auto address = library.Symbol(name);
  if (!address) {
    Unavailable(std::string("Unable to find function ") + name + " in " + kLibraryName + ": " +
                address.error().message());
  }
  Fn function = nullptr;
  static_assert(sizeof function == sizeof(void*));
  std::memcpy(&function, &*address, sizeof function);
  return function;
}

// Reuses the engine's UTF-16 text as the library's wide-character parameters without copying it.
const wchar_t* AsWide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// The constructor binds all twelve functions, and any missing one throws. The destructor body runs
// before library_ is destroyed, so the library is still loaded when the logger is cleared.
class LoadedWintun final : public tun::WintunApi {
 public:
  explicit LoadedWintun(std::unique_ptr<DynamicLibrary> library)
      : library_(std::move(library)),
        createAdapter_(Bind<CreateAdapterFn>(*library_, "WintunCreateAdapter")),
        openAdapter_(Bind<OpenAdapterFn>(*library_, "WintunOpenAdapter")),
        closeAdapter_(Bind<CloseAdapterFn>(*library_, "WintunCloseAdapter")),
        getAdapterLuid_(Bind<GetAdapterLuidFn>(*library_, "WintunGetAdapterLUID")),
        startSession_(Bind<StartSessionFn>(*library_, "WintunStartSession")),
        endSession_(Bind<EndSessionFn>(*library_, "WintunEndSession")),
        getReadWaitEvent_(Bind<GetReadWaitEventFn>(*library_, "WintunGetReadWaitEvent")),
        receivePacket_(Bind<ReceivePacketFn>(*library_, "WintunReceivePacket")),
        releaseReceivePacket_(
            Bind<ReleaseReceivePacketFn>(*library_, "WintunReleaseReceivePacket")),
        allocateSendPacket_(Bind<AllocateSendPacketFn>(*library_, "WintunAllocateSendPacket")),
        sendPacket_(Bind<SendPacketFn>(*library_, "WintunSendPacket")),
        setLogger_(Bind<SetLoggerFn>(*library_, "WintunSetLogger")) {}

  LoadedWintun(const LoadedWintun&) = delete;
  LoadedWintun& operator=(const LoadedWintun&) = delete;

  ~LoadedWintun() override {
    // The library is unloaded with this table: it must not call back into a logger after that.
    if (loggerSet_) setLogger_(nullptr);
  }

  tun::WintunHandle WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType,
                                        const tun::WintunGuid* requestedGuid) override {
    return createAdapter_(AsWide(name), AsWide(tunnelType),
                          reinterpret_cast<const GUID*>(requestedGuid));
  }
  tun::WintunHandle WintunOpenAdapter(const char16_t* name) override {
    return openAdapter_(AsWide(name));
  }
  void WintunCloseAdapter(tun::WintunHandle adapter) override { closeAdapter_(adapter); }
  void WintunGetAdapterLUID(tun::WintunHandle adapter, tun::WintunLuid* luid) override {
    getAdapterLuid_(adapter, luid);
  }
  tun::WintunHandle WintunStartSession(tun::WintunHandle adapter,
                                       std::uint32_t capacity) override {
    return startSession_(adapter, capacity);
  }
  void WintunEndSession(tun::WintunHandle session) override { endSession_(session); }
  tun::WintunHandle WintunGetReadWaitEvent(tun::WintunHandle session) override {
    return getReadWaitEvent_(session);
  }
  // Receives the size into a local DWORD and copies it out, because the table's size parameter is
  // std::uint32_t.
  std::uint8_t* WintunReceivePacket(tun::WintunHandle session,
                                    std::uint32_t* packetSize) override {
    DWORD size = 0;
    BYTE* const packet = receivePacket_(session, &size);
    *packetSize = size;
    return packet;
  }
  void WintunReleaseReceivePacket(tun::WintunHandle session,
                                  const std::uint8_t* packet) override {
    releaseReceivePacket_(session, packet);
  }
  std::uint8_t* WintunAllocateSendPacket(tun::WintunHandle session,
                                         std::uint32_t packetSize) override {
    return allocateSendPacket_(session, packetSize);
  }
  void WintunSendPacket(tun::WintunHandle session, const std::uint8_t* packet) override {
    sendPacket_(session, packet);
  }
  // Stores the callback before handing the library the trampoline, so the first message the
  // library logs already finds it. A null callback unregisters the trampoline. loggerSet_ records
  // whether the destructor must unregister it.
  void WintunSetLogger(tun::WintunLoggerCallback callback) override {
    engineLogger.store(callback);
    setLogger_(callback != nullptr ? &LoggerTrampoline : nullptr);
    loggerSet_ = callback != nullptr;
  }

  // Returns true only when the event was signalled; a failed or abandoned wait returns false.
  bool WaitForeverOnEvent(tun::WintunHandle event) override {
    return ::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
  }
  bool SignalEvent(tun::WintunHandle event) override { return ::SetEvent(event) != FALSE; }
  // LastError and ErrorMessage let the device report a failed library call in the system's own
  // words.
  std::uint32_t LastError() override { return ::GetLastError(); }
  std::string ErrorMessage(std::uint32_t error) override { return ErrorText(error); }

 private:
  // Declared before the function pointers, so library_ is already set when the constructor's Bind
  // calls use it, and it is destroyed after them.
  std::unique_ptr<DynamicLibrary> library_;
  CreateAdapterFn createAdapter_;
  OpenAdapterFn openAdapter_;
  CloseAdapterFn closeAdapter_;
  GetAdapterLuidFn getAdapterLuid_;
  StartSessionFn startSession_;
  EndSessionFn endSession_;
  GetReadWaitEventFn getReadWaitEvent_;
  ReceivePacketFn receivePacket_;
  ReleaseReceivePacketFn releaseReceivePacket_;
  AllocateSendPacketFn allocateSendPacket_;
  SendPacketFn sendPacket_;
  SetLoggerFn setLogger_;
  // True while the library holds the trampoline as its logger.
  bool loggerSet_ = false;
};

// Returns the part of path before its last backslash or slash, or an empty string when there is
// none; for example, C:\app\tool.exe gives C:\app.
std::string Directory(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

// The buffer holds MAX_PATH characters plus the terminator. A return of 0 means failure, and a
// return above MAX_PATH is the size a longer path would need. Both give an empty string, which
// leaves the system directory out of the candidates.
std::string SystemDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return {};
  return Narrow(std::wstring_view(buffer, length));
}

// True only for an existing file; a directory named wintun.dll, or a path the system can't query,
// counts as absent.
bool FileExists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// Joins each directory to the file name with a backslash. A directory that can't be determined is
// skipped, so the list may be empty.
std::vector<std::string> WintunCandidates() {
  std::vector<std::string> candidates;
  if (auto executable = ExecutablePath()) {
    const std::string directory = Directory(*executable);
    if (!directory.empty()) candidates.push_back(directory + "\\" + kLibraryName);
  }
  if (const std::string system = SystemDirectory(); !system.empty()) {
    candidates.push_back(system + "\\" + kLibraryName);
  }
  return candidates;
}

// Loads exactly the given path. A failure to load, or to bind in LoadedWintun's constructor,
// throws WintunUnavailable.
std::shared_ptr<tun::WintunApi> LoadWintunAt(const std::string& path) {
  auto library = LoadLibraryAt(path);
  if (!library) {
    Unavailable(std::string("Unable to load library ") + kLibraryName + ": " +
                library.error().message());
  }
  return std::make_shared<LoadedWintun>(std::move(*library));
}

}  // namespace win32_impl

// For example, with no copy beside the program but one in the system directory, the first path is
// recorded in looked and the second is loaded.
std::shared_ptr<tun::WintunApi> LoadWintun() {
  const std::vector<std::string> candidates = win32_impl::WintunCandidates();
  std::string looked;
  for (const std::string& path : candidates) {
    // A library that is there but can't be loaded is reported as such; the next place is
    // tried only when there is no file at all.
    if (win32_impl::FileExists(path)) return win32_impl::LoadWintunAt(path);
    if (!looked.empty()) looked += ", ";
    looked += path;
  }
  // Reached only when the candidate list was empty because neither directory could be determined.
  if (looked.empty()) looked = "neither the program's nor the system directory is known";
  throw WintunUnavailable(std::string("Unable to load library ") + win32_impl::kLibraryName +
                          ": not found (looked for " + looked + ")");
}

}  // namespace maro::platform
