// The system-information seam on Windows: WMI for the processors, the Win32 calls for host,
// memory and drives, IP Helper for interfaces and endpoints, the process calls and a toolhelp
// snapshot for processes. Every query opens and closes what it uses, so queries may run on any
// thread and at the same time.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>

#include "platform/system_info.h"

#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <wbemidl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/address.h"
#include "platform/win32/adapter_addresses.h"
#include "platform/win32/process_command_line.h"
#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::ErrorText;
using win32_impl::LastErrorText;
using win32_impl::Narrow;
using win32_impl::UniqueHandle;
using win32_impl::Wide;

// ---- COM and WMI ----

// An HRESULT's text: the system's where it has one (most RPC and Win32 failures), else the
// number, as WMI's own codes (0x8004xxxx) have no text in the system's table.
std::string HresultText(HRESULT result) {
  const auto code = static_cast<DWORD>(result);
  std::string text = ErrorText(code);
  if (text.starts_with("Windows error ")) {
    char number[32];
    std::snprintf(number, sizeof number, "HRESULT 0x%08lX", static_cast<unsigned long>(code));
    text = number;
  }
  return text;
}

// COM on the calling thread for the life of this object. A thread that already runs COM in
// another apartment keeps it (RPC_E_CHANGED_MODE): COM is usable there, and only a successful
// initialisation is undone.
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Owns one reference to a COM interface.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T** Out() {
    Reset();
    return &pointer_;
  }
  void Reset() {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  T* pointer_ = nullptr;
};

class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : text_(::SysAllocString(text)) {}
  ~Bstr() { ::SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

class Variant {
 public:
  Variant() { ::VariantInit(&value_); }
  ~Variant() { ::VariantClear(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &value_; }

  // The text of a string value; empty for a null or another type.
  std::string Text() const {
    if (value_.vt != VT_BSTR || value_.bstrVal == nullptr) return {};
    return Narrow(std::wstring_view(value_.bstrVal, ::SysStringLen(value_.bstrVal)));
  }

 private:
  VARIANT value_;
};

// The whole processor query, connection and listing, waits at most this long for the answers.
constexpr auto kWmiWait = std::chrono::seconds(10);
// One wait of the enumeration; the loop stops at kWmiWait.
constexpr long kWmiStepMs = 500;
// More processor packages than any machine has; the listing stops there.
constexpr int kMaxProcessors = 1024;

Result<std::vector<ProcessorInfo>> QueryProcessors() {
  const std::string context = "WMI Win32_Processor";
  const ComScope com;
  if (!com.usable()) return Fail(context + ": CoInitializeEx: " + HresultText(com.result()));

  ComRef<IWbemLocator> locator;
  HRESULT result = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IWbemLocator, reinterpret_cast<void**>(locator.Out()));
  if (FAILED(result)) return Fail(context + ": CoCreateInstance WbemLocator: " + HresultText(result));

  const Bstr space(L"ROOT\\CIMV2");
  ComRef<IWbemServices> services;
  // WBEM_FLAG_CONNECT_USE_MAX_WAIT bounds the connection to two minutes at worst.
  result = locator->ConnectServer(space.get(), nullptr, nullptr, nullptr,
                                  WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr,
                                  services.Out());
  if (FAILED(result)) return Fail(context + ": ConnectServer ROOT\\CIMV2: " + HresultText(result));
  // The process's default impersonation level may be too low for WMI; the proxy gets its own.
  result = ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                               RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                               EOAC_NONE);
  if (FAILED(result) && result != E_NOINTERFACE) {
    return Fail(context + ": CoSetProxyBlanket: " + HresultText(result));
  }

  const Bstr language(L"WQL");
  const Bstr query(L"SELECT Name, ProcessorId FROM Win32_Processor");
  ComRef<IEnumWbemClassObject> rows;
  result = services->ExecQuery(language.get(), query.get(),
                               WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                               rows.Out());
  if (FAILED(result)) return Fail(context + ": ExecQuery: " + HresultText(result));
  ::CoSetProxyBlanket(rows.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                      RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

  std::vector<ProcessorInfo> processors;
  const auto deadline = std::chrono::steady_clock::now() + kWmiWait;
  while (static_cast<int>(processors.size()) < kMaxProcessors) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(context + ": no answer within " + std::to_string(kWmiWait.count()) + " s");
    }
    ComRef<IWbemClassObject> row;
    ULONG returned = 0;
    result = rows->Next(kWmiStepMs, 1, row.Out(), &returned);
    if (result == WBEM_S_TIMEDOUT) continue;
    if (FAILED(result)) return Fail(context + ": Next: " + HresultText(result));
    if (returned == 0) break;  // WBEM_S_FALSE: the end
    ProcessorInfo processor;
    Variant name;
    if (SUCCEEDED(row->Get(L"Name", 0, name.get(), nullptr, nullptr))) processor.name = name.Text();
    Variant identifier;
    if (SUCCEEDED(row->Get(L"ProcessorId", 0, identifier.get(), nullptr, nullptr))) {
      processor.processor_id = identifier.Text();
    }
    processors.push_back(std::move(processor));
  }
  return processors;
}

// ---- processor use ----

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;  // includes the idle time
  std::uint64_t user = 0;
};

Result<CpuTimes> ReadCpuTimes() {
  FILETIME idle;
  FILETIME kernel;
  FILETIME user;
  if (::GetSystemTimes(&idle, &kernel, &user) == 0) return Fail("GetSystemTimes: " + LastErrorText());
  return CpuTimes{Ticks(idle), Ticks(kernel), Ticks(user)};
}

// ---- drives ----

// Failing volume calls on an empty removable or optical drive show no "insert a disk" box while
// this lives (the calling thread only).
class QuietErrorMode {
 public:
  QuietErrorMode() {
    changed_ = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_) != 0;
  }
  ~QuietErrorMode() {
    if (changed_) ::SetThreadErrorMode(previous_, nullptr);
  }
  QuietErrorMode(const QuietErrorMode&) = delete;
  QuietErrorMode& operator=(const QuietErrorMode&) = delete;

 private:
  DWORD previous_ = 0;
  bool changed_ = false;
};

std::optional<DriveKind> KindOf(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE: return DriveKind::Removable;
    case DRIVE_FIXED: return DriveKind::Fixed;
    case DRIVE_REMOTE: return DriveKind::Network;
    case DRIVE_CDROM: return DriveKind::Optical;
    default: return std::nullopt;  // unknown, no root directory, RAM disk
  }
}

// "C:" names the drive's root directory "C:\"; any other name is taken as a path.
std::wstring RootOf(const std::string& name) {
  std::wstring root = Wide(name);
  if (root.size() == 2 && root[1] == L':') root += L'\\';
  return root;
}

// ---- interfaces and endpoints ----

std::string AddressText(const SOCKET_ADDRESS& socket_address) {
  const sockaddr* address = socket_address.lpSockaddr;
  if (address == nullptr) return {};
  const auto length = static_cast<std::size_t>(socket_address.iSockaddrLength);
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return FormatIp({reinterpret_cast<const std::uint8_t*>(&v4.sin_addr), 4});
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    return FormatIp({reinterpret_cast<const std::uint8_t*>(&v6.sin6_addr), 16});
  }
  return {};
}

// The tables can grow between the size query and the read.
constexpr int kMaxTableAttempts = 8;

// One of the extended TCP or UDP tables, read into a buffer that grows until it fits.
template <class Call>
Result<std::vector<ULONGLONG>> ReadTable(const std::string& context, Call call) {
  std::vector<ULONGLONG> buffer(16 * 1024 / sizeof(ULONGLONG));
  for (int attempt = 0; attempt < kMaxTableAttempts; ++attempt) {
    auto size = static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG));
    const DWORD status = call(buffer.data(), &size);
    if (status == NO_ERROR) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER) return Fail(context + ": " + ErrorText(status));
    // Room for the connections opened meanwhile.
    buffer.assign((size + size / 4) / sizeof(ULONGLONG) + 1, 0);
  }
  return Fail(context + ": the table kept growing");
}

// The rows of a table read by ReadTable: the system's count, but never past the buffer.
template <class Table>
std::size_t RowCount(const std::vector<ULONGLONG>& buffer) {
  const std::size_t bytes = buffer.size() * sizeof(ULONGLONG);
  if (bytes < offsetof(Table, table)) return 0;
  const Table* table = reinterpret_cast<const Table*>(buffer.data());
  const std::size_t room = (bytes - offsetof(Table, table)) / sizeof(table->table[0]);
  return std::min<std::size_t>(table->dwNumEntries, room);
}

template <class Table>
const auto* RowsOf(const std::vector<ULONGLONG>& buffer) {
  return reinterpret_cast<const Table*>(buffer.data())->table;
}

std::uint16_t PortOf(DWORD port) { return ::ntohs(static_cast<u_short>(port & 0xFFFF)); }

std::string V4Text(DWORD address) {
  std::array<std::uint8_t, 4> bytes;
  std::memcpy(bytes.data(), &address, bytes.size());  // network byte order already
  return FormatIp(bytes);
}

std::string V6Text(const UCHAR (&address)[16]) { return FormatIp({address, 16}); }

Endpoint MakeEndpoint(Transport transport, bool ipv6, std::string ip, DWORD port, DWORD state,
                      DWORD pid) {
  Endpoint endpoint;
  endpoint.transport = transport;
  endpoint.ipv6 = ipv6;
  endpoint.local_ip = std::move(ip);
  endpoint.local_port = PortOf(port);
  endpoint.state = static_cast<std::int32_t>(state);
  endpoint.pid = pid;
  return endpoint;
}

Status AppendTcp(ULONG family, std::vector<Endpoint>& endpoints) {
  const bool ipv6 = family == AF_INET6;
  auto table = ReadTable(std::string("GetExtendedTcpTable ") + (ipv6 ? "IPv6" : "IPv4"),
                         [family](void* buffer, DWORD* size) {
                           return ::GetExtendedTcpTable(buffer, size, FALSE, family,
                                                        TCP_TABLE_OWNER_PID_ALL, 0);
                         });
  if (!table) return std::unexpected(table.error());
  if (ipv6) {
    const auto* rows = RowsOf<MIB_TCP6TABLE_OWNER_PID>(*table);
    for (std::size_t i = 0; i < RowCount<MIB_TCP6TABLE_OWNER_PID>(*table); ++i) {
      endpoints.push_back(MakeEndpoint(Transport::Tcp, true, V6Text(rows[i].ucLocalAddr),
                                       rows[i].dwLocalPort, rows[i].dwState,
                                       rows[i].dwOwningPid));
    }
  } else {
    const auto* rows = RowsOf<MIB_TCPTABLE_OWNER_PID>(*table);
    for (std::size_t i = 0; i < RowCount<MIB_TCPTABLE_OWNER_PID>(*table); ++i) {
      endpoints.push_back(MakeEndpoint(Transport::Tcp, false, V4Text(rows[i].dwLocalAddr),
                                       rows[i].dwLocalPort, rows[i].dwState,
                                       rows[i].dwOwningPid));
    }
  }
  return {};
}

Status AppendUdp(ULONG family, std::vector<Endpoint>& endpoints) {
  const bool ipv6 = family == AF_INET6;
  auto table = ReadTable(std::string("GetExtendedUdpTable ") + (ipv6 ? "IPv6" : "IPv4"),
                         [family](void* buffer, DWORD* size) {
                           return ::GetExtendedUdpTable(buffer, size, FALSE, family,
                                                        UDP_TABLE_OWNER_PID, 0);
                         });
  if (!table) return std::unexpected(table.error());
  if (ipv6) {
    const auto* rows = RowsOf<MIB_UDP6TABLE_OWNER_PID>(*table);
    for (std::size_t i = 0; i < RowCount<MIB_UDP6TABLE_OWNER_PID>(*table); ++i) {
      endpoints.push_back(MakeEndpoint(Transport::Udp, true, V6Text(rows[i].ucLocalAddr),
                                       rows[i].dwLocalPort, 0, rows[i].dwOwningPid));
    }
  } else {
    const auto* rows = RowsOf<MIB_UDPTABLE_OWNER_PID>(*table);
    for (std::size_t i = 0; i < RowCount<MIB_UDPTABLE_OWNER_PID>(*table); ++i) {
      endpoints.push_back(MakeEndpoint(Transport::Udp, false, V4Text(rows[i].dwLocalAddr),
                                       rows[i].dwLocalPort, 0, rows[i].dwOwningPid));
    }
  }
  return {};
}

// ---- processes ----

// More processes than a system holds; the listing and the snapshot stop there.
constexpr std::size_t kMaxProcesses = 1 << 20;

Result<std::vector<DWORD>> ProcessIds() {
  std::vector<DWORD> pids(1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto size = static_cast<DWORD>(pids.size() * sizeof(DWORD));
    DWORD used = 0;
    if (::EnumProcesses(pids.data(), size, &used) == 0) return Fail("EnumProcesses: " + LastErrorText());
    // A full buffer may have cut the list short.
    if (used < size) {
      pids.resize(used / sizeof(DWORD));
      return pids;
    }
    pids.resize(pids.size() * 2);
  }
  return Fail("EnumProcesses: the process list kept growing");
}

// Each process's parent as the toolhelp snapshot gives it; empty if no snapshot can be taken.
std::unordered_map<DWORD, DWORD> ParentIds() {
  std::unordered_map<DWORD, DWORD> parents;
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return parents;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry);
       more != 0 && parents.size() < kMaxProcesses; more = ::Process32NextW(snapshot.get(), &entry)) {
    parents[entry.th32ProcessID] = entry.th32ParentProcessID;
  }
  return parents;
}

std::string ImagePath(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto size = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process, 0, path.data(), &size) != 0) {
      path.resize(size);
      return Narrow(path);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    path.assign(32768, L'\0');  // the longest path the system has
  }
  return {};
}

std::string CommandLineOf(DWORD pid, HANDLE limited) {
  const auto system = win32_impl::CommandLineFromSystem(limited);
  if (system.line) return *system.line;
  if (!system.unsupported) return {};
  // Systems before Windows 8.1: the process's own parameters, which needs the right to read its
  // memory.
  const UniqueHandle readable(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!readable.valid()) return {};
  return win32_impl::CommandLineFromPeb(readable.get()).value_or(std::string());
}

// "DOMAIN\user" of a SID; the SID's text form when the account has no name any more.
std::string AccountOf(PSID sid) {
  DWORD name_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use;
  ::LookupAccountSidW(nullptr, sid, nullptr, &name_size, nullptr, &domain_size, &use);
  if (name_size != 0 && name_size < 65536 && domain_size < 65536) {
    std::wstring name(name_size, L'\0');
    std::wstring domain(domain_size + 1, L'\0');
    if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size,
                            &use) != 0) {
      name.resize(name_size);
      domain.resize(domain_size);
      return domain.empty() ? Narrow(name) : Narrow(domain) + "\\" + Narrow(name);
    }
  }
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text) == 0) return {};
  std::string result = Narrow(text);
  ::LocalFree(text);
  return result;
}

// The owner of the process's token; one account lookup per SID, through cache.
std::string OwnerOf(HANDLE process, std::map<std::string, std::string>& cache) {
  HANDLE raw_token = nullptr;
  if (::OpenProcessToken(process, TOKEN_QUERY, &raw_token) == 0) return {};
  const UniqueHandle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0 || size > 65536) return {};
  std::vector<ULONGLONG> buffer(size / sizeof(ULONGLONG) + 1);
  if (::GetTokenInformation(token.get(), TokenUser, buffer.data(),
                            static_cast<DWORD>(buffer.size() * sizeof(ULONGLONG)), &size) == 0) {
    return {};
  }
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  if (sid == nullptr || ::IsValidSid(sid) == 0) return {};
  std::string key(static_cast<const char*>(sid), ::GetLengthSid(sid));
  auto [entry, added] = cache.try_emplace(std::move(key));
  if (added) entry->second = AccountOf(sid);
  return entry->second;
}

// ---- sockets ----

// Winsock for the life of this object, counted by the system, so it may nest with anyone's.
class WinsockScope {
 public:
  WinsockScope() {
    WSADATA data;
    result_ = ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockScope() {
    if (result_ == 0) ::WSACleanup();
  }
  WinsockScope(const WinsockScope&) = delete;
  WinsockScope& operator=(const WinsockScope&) = delete;
  int result() const { return result_; }

 private:
  int result_;
};

class Win32SystemInfo final : public SystemInfo {
 public:
  Result<std::vector<ProcessorInfo>> Processors() override { return QueryProcessors(); }

  Result<double> ProcessorUse(std::chrono::milliseconds interval) override {
    const auto before = ReadCpuTimes();
    if (!before) return std::unexpected(before.error());
    if (interval > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(interval);
    const auto after = ReadCpuTimes();
    if (!after) return std::unexpected(after.error());
    const auto delta = [](std::uint64_t later, std::uint64_t earlier) {
      return later > earlier ? later - earlier : 0;
    };
    const std::uint64_t idle = delta(after->idle, before->idle);
    const std::uint64_t kernel = delta(after->kernel, before->kernel);
    const std::uint64_t user = delta(after->user, before->user);
    const std::uint64_t total = kernel + user;
    if (total == 0) return 0.0;  // no tick passed: nothing was used
    const std::uint64_t busy = total - std::min(idle, total);
    return std::clamp(static_cast<double>(busy) / static_cast<double>(total) * 100.0, 0.0, 100.0);
  }

  Result<HostFacts> Host() override {
    HostFacts host;
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    std::wstring name;
    bool named = false;
    for (int attempt = 0; attempt < 3 && !named; ++attempt) {
      name.assign(std::max<DWORD>(size, 1), L'\0');
      size = static_cast<DWORD>(name.size());
      if (::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) != 0) {
        name.resize(size);
        named = true;
      } else if (::GetLastError() != ERROR_MORE_DATA) {
        return Fail("GetComputerNameExW: " + LastErrorText());
      }
    }
    if (!named) return Fail("GetComputerNameExW: the name kept growing");
    host.hostname = Narrow(name);

    // RtlGetVersion tells the truth where GetVersionEx answers what the manifest asks for.
    using GetVersion = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    const FARPROC address =
        ntdll == nullptr ? nullptr : ::GetProcAddress(ntdll, "RtlGetVersion");
    if (address == nullptr) return Fail("RtlGetVersion: " + LastErrorText());
    GetVersion get_version = nullptr;
    static_assert(sizeof get_version == sizeof address);
    std::memcpy(&get_version, &address, sizeof get_version);
    RTL_OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (const LONG status = get_version(&version); status < 0) {
      char number[32];
      std::snprintf(number, sizeof number, "NTSTATUS 0x%08lX", static_cast<unsigned long>(status));
      return Fail(std::string("RtlGetVersion: ") + number);
    }
    host.major = version.dwMajorVersion;
    host.minor = version.dwMinorVersion;
    host.build = version.dwBuildNumber;
    return host;
  }

  Result<MemoryFacts> Memory() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (::GlobalMemoryStatusEx(&status) == 0) return Fail("GlobalMemoryStatusEx: " + LastErrorText());
    MemoryFacts memory;
    memory.total = status.ullTotalPhys;
    memory.available = std::min(status.ullAvailPhys, status.ullTotalPhys);
    return memory;
  }

  Result<std::vector<Drive>> Drives() override {
    const DWORD letters = ::GetLogicalDrives();
    if (letters == 0) return Fail("GetLogicalDrives: " + LastErrorText());
    const QuietErrorMode quiet;
    std::vector<Drive> drives;
    for (int letter = 0; letter < 26; ++letter) {
      if ((letters & (1u << letter)) == 0) continue;
      const wchar_t root[] = {static_cast<wchar_t>(L'A' + letter), L':', L'\\', L'\0'};
      const auto kind = KindOf(::GetDriveTypeW(root));
      if (!kind) continue;
      Drive drive;
      drive.name = {static_cast<char>('A' + letter), ':'};
      drive.kind = *kind;
      if (::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
        // An empty card reader or optical drive is simply not listed.
        if (*kind == DriveKind::Fixed || *kind == DriveKind::Network) {
          return Fail("GetVolumeInformationW " + drive.name + "\\: " + LastErrorText());
        }
        continue;
      }
      drives.push_back(std::move(drive));
    }
    return drives;
  }

  Result<DriveUsage> Usage(const Drive& drive) override {
    const std::string context = "GetDiskFreeSpaceExW " + drive.name;
    if (drive.name.empty() || win32_impl::HasNul(drive.name)) {
      return Fail(context + ": not a drive name");
    }
    const std::wstring root = RootOf(drive.name);
    const QuietErrorMode quiet;
    ULARGE_INTEGER available;
    ULARGE_INTEGER total;
    ULARGE_INTEGER free;
    if (::GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free) == 0) {
      return Fail(context + ": " + LastErrorText());
    }
    DriveUsage usage;
    usage.total = total.QuadPart;
    usage.free = std::min(free.QuadPart, total.QuadPart);
    return usage;
  }

  Result<std::vector<Interface>> Interfaces() override {
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    const auto list = win32_impl::AdapterList::Read(AF_UNSPEC, kFlags);
    if (!list) return std::unexpected(list.error());
    std::vector<Interface> interfaces;
    for (const IP_ADAPTER_ADDRESSES* adapter = list->first(); adapter != nullptr;
         adapter = adapter->Next) {
      Interface nic;
      // The name the user sees ("Ethernet"); the adapter's GUID name where it has none.
      if (adapter->FriendlyName != nullptr && adapter->FriendlyName[0] != L'\0') {
        nic.name = Narrow(adapter->FriendlyName);
      } else if (adapter->AdapterName != nullptr) {
        nic.name = adapter->AdapterName;
      }
      const std::size_t length =
          std::min<std::size_t>(adapter->PhysicalAddressLength, sizeof adapter->PhysicalAddress);
      nic.hardware_address.assign(adapter->PhysicalAddress,
                                        adapter->PhysicalAddress + length);
      for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
           unicast != nullptr; unicast = unicast->Next) {
        const std::string text = AddressText(unicast->Address);
        if (text.empty()) continue;
        nic.addresses.push_back(text + "/" + std::to_string(unicast->OnLinkPrefixLength));
      }
      interfaces.push_back(std::move(nic));
    }
    return interfaces;
  }

  Result<std::vector<Endpoint>> Endpoints() override {
    std::vector<Endpoint> endpoints;
    std::optional<Error> last_error;
    bool any_read = false;
    const std::array<Status (*)(ULONG, std::vector<Endpoint>&), 2> kReaders = {AppendTcp,
                                                                                 AppendUdp};
    for (const auto reader : kReaders) {
      for (const ULONG family : {ULONG{AF_INET}, ULONG{AF_INET6}}) {
        // A table that can't be read is left out, as on a system without IPv6.
        if (auto read = reader(family, endpoints); !read) {
          last_error = read.error();
        } else {
          any_read = true;
        }
      }
    }
    if (!any_read) return std::unexpected(*last_error);
    return endpoints;
  }

  Result<std::vector<ProcessFacts>> Processes() override {
    const auto pids = ProcessIds();
    if (!pids) return std::unexpected(pids.error());
    const auto parents = ParentIds();
    std::map<std::string, std::string> accounts;
    std::vector<ProcessFacts> processes;
    processes.reserve(pids->size());
    for (const DWORD pid : *pids) {
      ProcessFacts facts;
      facts.pid = pid;
      const auto parent = parents.find(pid);
      if (parent != parents.end()) facts.ppid = parent->second;
      const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      if (!process.valid()) {
        // Ended since the listing (unknown to the later snapshot too): left out. A process we
        // may not open (the system's own, another user's) shows what is known.
        if (::GetLastError() == ERROR_INVALID_PARAMETER && !parents.empty() &&
            parent == parents.end()) {
          continue;
        }
        processes.push_back(std::move(facts));
        continue;
      }
      facts.image = ImagePath(process.get());
      facts.cmdline = CommandLineOf(pid, process.get());
      facts.username = OwnerOf(process.get(), accounts);
      processes.push_back(std::move(facts));
    }
    return processes;
  }

  Result<std::string> LocalAddressToward(const std::string& resolver) override {
    const std::string context = "dial udp " + resolver + ":53";
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = ::htons(53);
    if (win32_impl::HasNul(resolver) ||
        ::inet_pton(AF_INET, resolver.c_str(), &remote.sin_addr) != 1) {
      return Fail(context + ": not an IPv4 address");
    }
    const WinsockScope winsock;
    if (winsock.result() != 0) {
      return Fail(context + ": WSAStartup: " + ErrorText(static_cast<DWORD>(winsock.result())));
    }
    const SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (handle == INVALID_SOCKET) {
      return Fail(context + ": socket: " + ErrorText(static_cast<DWORD>(::WSAGetLastError())));
    }
    struct Closer {
      SOCKET handle;
      ~Closer() { ::closesocket(handle); }
    } closer{handle};
    // Connecting a datagram socket only picks the route and the local address; nothing is sent.
    if (::connect(handle, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
      return Fail(context + ": connect: " + ErrorText(static_cast<DWORD>(::WSAGetLastError())));
    }
    sockaddr_in local{};
    int length = sizeof local;
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return Fail(context + ": getsockname: " + ErrorText(static_cast<DWORD>(::WSAGetLastError())));
    }
    return FormatIp({reinterpret_cast<const std::uint8_t*>(&local.sin_addr), 4});
  }
};

}  // namespace

SystemInfo& SystemInformation() {
  static Win32SystemInfo system;
  return system;
}

}  // namespace maro::platform
