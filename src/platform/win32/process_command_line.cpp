/*
 * Reads another process's command line in two independent ways that share one lazily looked-up
 * NtQueryInformationProcess. CommandLineFromSystem asks for the command-line class into an
 * 8-byte-aligned buffer, enlarges it when the answer is too small, and accepts the text only if
 * the returned head points back inside that buffer. CommandLineFromPeb asks for the basic
 * information, then reads three things from the target's memory in order: the parameters pointer
 * from the PEB, the CommandLine head from the parameters, and finally its UTF-16 units. Both
 * convert the text with Narrow.
 */
#include "platform/win32/process_command_line.h"

#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace maro::platform::win32_impl {
namespace {

// NTSTATUS values (ntstatus.h clashes with windows.h's own definitions).
constexpr NTSTATUS kInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);
constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005L);

// ProcessCommandLineInformation, which winternl.h does not name.
constexpr auto kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);

// A command line holds at most 32767 UTF-16 units; the answer adds its UNICODE_STRING head.
constexpr ULONG kMaxAnswer = 32768 * sizeof(wchar_t) + sizeof(UNICODE_STRING);

using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// ntdll's NtQueryInformationProcess, looked up once; null if ntdll lacks it.
QueryProcess QueryFunction() {
  // A function-local static, so the lookup runs once even with concurrent first callers; the
  // FARPROC is copied bytewise into the typed pointer, with equal sizes checked at compile time.
  static const QueryProcess function = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return QueryProcess{};
    const FARPROC address = ::GetProcAddress(ntdll, "NtQueryInformationProcess");
    QueryProcess typed = nullptr;
    static_assert(sizeof typed == sizeof address);
    std::memcpy(&typed, &address, sizeof typed);
    return typed;
  }();
  return function;
}

// bytes counts bytes, not units; an odd trailing byte is dropped, e.g. 7 bytes gives 3 units.
std::string TextOf(const wchar_t* units, std::size_t bytes) {
  return Narrow(std::wstring_view(units, bytes / sizeof(wchar_t)));
}

template <class T>
bool ReadRemote(HANDLE process, const void* address, T& value) {
  SIZE_T read = 0;
  return ::ReadProcessMemory(process, address, &value, sizeof value, &read) != 0 &&
         read == sizeof value;
}

}  // namespace

CommandLineRead CommandLineFromSystem(HANDLE process) {
  CommandLineRead result;
  const QueryProcess query = QueryFunction();
  if (query == nullptr) {
    result.unsupported = true;
    return result;
  }
  // 8-byte units keep the UNICODE_STRING head aligned.
  std::vector<ULONGLONG> buffer(1024 / sizeof(ULONGLONG));
  // Each too-small answer resizes to needed bytes rounded down to 8-byte units plus one unit, e.g.
  // 2050 → 257 units (2056 bytes). After three tries the line stays empty and unsupported stays
  // false.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
    ULONG needed = 0;
    const NTSTATUS status =
        query(process, kProcessCommandLineInformation, buffer.data(), size, &needed);
    if (status == kInfoLengthMismatch || status == kBufferTooSmall || status == kBufferOverflow) {
      // needed no larger than the current size means growing cannot help, and above kMaxAnswer it
      // exceeds any real command line; either way no line is read.
      if (needed <= size || needed > kMaxAnswer) return result;
      buffer.assign(needed / sizeof(ULONGLONG) + 1, 0);
      continue;
    }
    if (status == kInvalidInfoClass || status == kNotImplemented || status == kNotSupported) {
      result.unsupported = true;
      return result;
    }
    if (status < 0) return result;  // no access, or the process is gone
    // The text follows the head inside the buffer; anything else is not trusted.
    UNICODE_STRING head;
    std::memcpy(&head, buffer.data(), sizeof head);
    const auto* begin = reinterpret_cast<const std::byte*>(buffer.data());
    // end is based on this attempt's size, the bytes the query was allowed to fill.
    const auto* end = begin + size;
    const auto* text = reinterpret_cast<const std::byte*>(head.Buffer);
    // An empty command line is a successful read (an empty string). A pointer outside the buffer
    // leaves line unset.
    if (head.Length == 0) {
      result.line = std::string();
    } else if (text != nullptr && text >= begin + sizeof head && text <= end &&
               static_cast<std::size_t>(end - text) >= head.Length) {
      result.line = TextOf(head.Buffer, head.Length);
    }
    return result;
  }
  return result;
}

std::optional<std::string> CommandLineFromPeb(HANDLE process) {
  // A 32-bit program under WOW64 sees the 32-bit PEB of 32-bit processes only.
  BOOL self_wow64 = FALSE;
  BOOL other_wow64 = FALSE;
  // Also gives up when either WOW64 query itself fails.
  if (::IsWow64Process(::GetCurrentProcess(), &self_wow64) == 0 ||
      ::IsWow64Process(process, &other_wow64) == 0 || (self_wow64 != 0 && other_wow64 == 0)) {
    return std::nullopt;
  }
  const QueryProcess query = QueryFunction();
  if (query == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, &got) < 0 ||
      basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  PRTL_USER_PROCESS_PARAMETERS parameters_address = nullptr;
  const auto* peb = reinterpret_cast<const std::byte*>(basic.PebBaseAddress);
  // The offsets come from this build's winternl.h layout, so they match the target only when both
  // processes have the same width.
  if (!ReadRemote(process, peb + offsetof(PEB, ProcessParameters), parameters_address) ||
      parameters_address == nullptr) {
    return std::nullopt;
  }
  UNICODE_STRING line{};
  const auto* parameters = reinterpret_cast<const std::byte*>(parameters_address);
  if (!ReadRemote(process, parameters + offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine), line)) {
    return std::nullopt;
  }
  // Zero length is a real empty line; a null buffer or an odd byte count is rejected rather than
  // read.
  if (line.Length == 0) return std::string();
  if (line.Buffer == nullptr || line.Length % sizeof(wchar_t) != 0) return std::nullopt;
  std::wstring units(line.Length / sizeof(wchar_t), L'\0');
  SIZE_T read = 0;
  if (::ReadProcessMemory(process, line.Buffer, units.data(), line.Length, &read) == 0 ||
      read != line.Length) {
    return std::nullopt;
  }
  return Narrow(units);
}

}  // namespace maro::platform::win32_impl
