/*
 * Windows versions of the test-support helpers: environment changes, a probe of whether a plain
 * socket can bind an address, the process's handle count, whether another process still runs, the
 * test program's own path, and a descriptor-exhaustion helper that never applies here. Each helper
 * stands alone; BindPlainSocket opens and closes its own Winsock session on every call, so callers
 * need no prior setup.
 */
#include "support/system.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <asio.hpp>

#include <cstdlib>
#include <string>

namespace maro::testing {

// _putenv_s changes the C runtime's copy (getenv) and the process's own environment block
// (inherited by CreateProcessW). An empty value removes the variable there.
void SetEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

void UnsetEnv(const std::string& name) {
  ::_putenv_s(name.c_str(), "");
}

bool WindowsBuild() {
  return true;
}

BindAttempt BindPlainSocket(bool stream, const std::string& address, std::uint16_t port,
                            bool reuse_address, bool /*reuse_port*/) {
  WSADATA data{};
  // Paired with the WSACleanup below, so every successful start is balanced before returning.
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return {BindOutcome::Failed, "WSAStartup failed"};
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  const SOCKET s = ::socket(endpoint.address().is_v6() ? AF_INET6 : AF_INET,
                            stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  BindAttempt attempt;
  if (s == INVALID_SOCKET) {
    attempt = {BindOutcome::Failed, "socket: error " + std::to_string(::WSAGetLastError())};
  } else {
    const BOOL yes = TRUE;
    // Only SO_REUSEADDR is set; the reuse_port request is ignored, matching SystemHasReusePort
    // answering false.
    if (reuse_address) {
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    const int bound = ::bind(s, endpoint.data(), static_cast<int>(endpoint.size()));
    // Read before closesocket, which could replace the thread's last error.
    const int error = ::WSAGetLastError();
    ::closesocket(s);
    if (bound == 0) {
      attempt = {BindOutcome::Bound, ""};
    } else if (error == WSAEADDRINUSE || error == WSAEACCES) {
      // A port held with SO_EXCLUSIVEADDRUSE refuses even SO_REUSEADDR with access denied.
      attempt = {BindOutcome::InUse, ""};
    } else if (error == WSAEADDRNOTAVAIL) {
      attempt = {BindOutcome::AddressNotAvailable, ""};
    } else {
      attempt = {BindOutcome::Failed, "bind: error " + std::to_string(error)};
    }
  }
  ::WSACleanup();
  return attempt;
}

bool SystemHasReusePort() {
  return false;
}

std::optional<std::size_t> OpenHandleCount() {
  DWORD count = 0;
  // A zero count is reported as no answer rather than as an empty process.
  if (!::GetProcessHandleCount(::GetCurrentProcess(), &count) || count == 0) return std::nullopt;
  return count;
}

bool ProcessRuns(int pid) {
  const HANDLE process =
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  DWORD code = 0;
  const bool runs = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  ::CloseHandle(process);
  return runs;
}

std::string TestProgramPath() {
  // Room for the longest extended-length path; the returned character count excludes the
  // terminator, so resizing to it drops the padding.
  std::wstring buffer(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  // The first call only measures the UTF-8 size and the second fills the string; a zero-length
  // path gives an empty string.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(n), nullptr, 0,
                                         nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buffer.data(), static_cast<int>(n), out.data(), size, nullptr,
                        nullptr);
  return out;
}

// Windows has no per-process limit on handles to lower: nothing is held.
struct DescriptorExhaustion::Held {};

bool DescriptorExhaustion::Possible() {
  return false;
}

// Allocates the empty holder only so the destructor has something matching to delete; Release has
// nothing to give back.
DescriptorExhaustion::DescriptorExhaustion() : held_(new Held) {}

DescriptorExhaustion::~DescriptorExhaustion() {
  delete held_;
}

void DescriptorExhaustion::Release() {}

}  // namespace maro::testing
