// The system-information seam against the running system (Windows, or Wine under wine64): the
// test's own process and a child it starts, sockets it opens on loopback, and the machine's
// memory, drives, host facts, interfaces and processors.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "platform/host_addresses.h"
#include "platform/system_info.h"
#include "platform/win32/process_command_line.h"
#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::Narrow;
using win32_impl::UniqueHandle;

// Sizes the buffer to 32768 wide characters, the longest path Windows allows, then shrinks it to
// the count GetModuleFileNameW returns. A failed call returns 0 and leaves an empty path.
std::wstring OwnPath() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Each char goes through unsigned char before std::tolower, because a negative char value is
// undefined for it.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Cuts at the last backslash or slash. For example "C:\\bin\\t.exe" gives "t.exe", and a text with
// neither separator comes back whole.
std::string FileName(const std::string& path) {
  const auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Wine (its ntdll exports wine_get_version) keeps no owner for a socket in its TCP and UDP
// tables: every row's process id is 0 there.
bool UnderWine() {
  // GetModuleHandleW takes no reference on ntdll, so nothing has to be freed here.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Returns the first process with that pid, or nullptr. The pointer aims into the caller's vector
// and is valid only while that vector lives unchanged.
const ProcessFacts* FindProcess(const std::vector<ProcessFacts>& processes, std::uint32_t pid) {
  const auto found = std::find_if(processes.begin(), processes.end(),
                                  [pid](const ProcessFacts& p) { return p.pid == pid; });
  return found == processes.end() ? nullptr : &*found;
}

// A suspended copy of this program with a marker argument of its own; it never runs a line of
// the program, and is ended when the test ends.
class SuspendedChild {
 public:
  // Pairing the pid with the tick count gives each child a marker text that no other run is likely
  // to carry. The --gtest_filter names no test, so the copy would run none even if it were
  // resumed. CreateProcessW may write to its command-line buffer, which is why it gets line.data()
  // of a non-const wstring.
  SuspendedChild() {
    marker_ = "--maro-posture-marker=" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(::GetTickCount64());
    std::wstring line = L"\"" + OwnPath() + L"\" --gtest_filter=NoSuchTest.None " +
                        win32_impl::Wide(marker_);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(OwnPath().c_str(), line.data(), nullptr, nullptr, FALSE,
                         CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                         &info) == 0) {
      // On failure, process_ stays invalid. started() then reports false and the destructor does
      // nothing.
      error_ = win32_impl::LastErrorText();
      return;
    }
    // Only the process handle is kept. The thread handle is closed at once because the child is
    // never resumed.
    process_ = UniqueHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    pid_ = info.dwProcessId;
  }
  // Ends the child and waits at most 5 s for it, so one test's child does not linger into the next
  // test's process list.
  ~SuspendedChild() {
    if (!process_.valid()) return;
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 5000);
  }
  // Copying is deleted so that exactly one object ends the child.
  SuspendedChild(const SuspendedChild&) = delete;
  SuspendedChild& operator=(const SuspendedChild&) = delete;

  bool started() const { return process_.valid(); }
  const std::string& error() const { return error_; }
  HANDLE handle() const { return process_.get(); }
  std::uint32_t pid() const { return pid_; }
  const std::string& marker() const { return marker_; }

 private:
  UniqueHandle process_;
  std::uint32_t pid_ = 0;
  std::string marker_;
  std::string error_;
};

// The child is started before the snapshot so that it appears in it. Image names are compared by
// file name and in lower case, because the listed path may differ in case or form from
// GetModuleFileNameW's.
TEST(Win32SystemInfoProcesses, ListsThisProcessAndItsChildWithImageCommandLineAndOwner) {
  SuspendedChild child;
  ASSERT_TRUE(child.started()) << child.error();

  const auto processes = SystemInformation().Processes();
  ASSERT_TRUE(processes.has_value()) << processes.error().message();

  const std::string own_image = Narrow(OwnPath());
  const ProcessFacts* self = FindProcess(*processes, ::GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(Lower(FileName(self->image)), Lower(FileName(own_image))) << self->image;
  EXPECT_EQ(self->cmdline, Narrow(::GetCommandLineW()));
  EXPECT_FALSE(self->username.empty());

  const ProcessFacts* copy = FindProcess(*processes, child.pid());
  ASSERT_NE(copy, nullptr);
  // The child's parent must be this process. Its command line must carry the marker, which no
  // other process has.
  EXPECT_EQ(copy->ppid, ::GetCurrentProcessId());
  EXPECT_EQ(Lower(copy->image), Lower(self->image));
  EXPECT_NE(copy->cmdline.find(child.marker()), std::string::npos) << copy->cmdline;
  EXPECT_EQ(copy->username, self->username);

  // Every listed process is listed once.
  std::vector<std::uint32_t> pids;
  // After sorting, any duplicate pid sits next to its twin. adjacent_find returns end only when no
  // two neighbours are equal.
  for (const auto& p : *processes) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
}

// Both ways of reading another process's command line give the same text (a way the system
// lacks reads nothing and is skipped).
TEST(Win32SystemInfoProcesses, BothCommandLineReadsAgree) {
  SuspendedChild child;
  ASSERT_TRUE(child.started()) << child.error();
  // VM_READ is asked for together with limited query rights, since one of the two reads takes the
  // text out of the child's memory.
  const UniqueHandle readable(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ,
                                            FALSE, child.pid()));
  ASSERT_TRUE(readable.valid()) << win32_impl::LastErrorText();

  const auto from_system = win32_impl::CommandLineFromSystem(readable.get());
  const auto from_peb = win32_impl::CommandLineFromPeb(readable.get());
  // At least one way must yield a line. Each line it yields must hold the marker, and when both
  // yield they must match exactly.
  ASSERT_TRUE(from_system.line || from_peb) << "neither way read the command line";
  for (const auto& line : {from_system.line, from_peb}) {
    if (!line) continue;
    EXPECT_NE(line->find(child.marker()), std::string::npos) << *line;
  }
  if (from_system.line && from_peb) {
    EXPECT_EQ(*from_system.line, *from_peb);
  }
  // A way that reports itself unsupported must not also hand back a line.
  EXPECT_FALSE(from_system.line && from_system.unsupported);
}

class Win32SystemInfoSockets : public ::testing::Test {
 protected:
  // Winsock is started once for the whole suite and cleaned up once after its last test.
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  static void TearDownTestSuite() { ::WSACleanup(); }
};

struct SocketCase {
  Transport transport;
  bool ipv6;
  const char* ip;
};

// A socket bound to an ephemeral loopback port (and listening, for TCP); its port, or none
// when the system can't (a host without IPv6).
struct BoundSocket {
  // The move constructor leaves INVALID_SOCKET behind, so only the moved-to object closes the
  // socket. push_back into the vector relies on this move.
  SOCKET handle = INVALID_SOCKET;
  std::optional<std::uint16_t> port;
  BoundSocket() = default;
  BoundSocket(BoundSocket&& other) noexcept : handle(other.handle), port(other.port) {
    other.handle = INVALID_SOCKET;
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  ~BoundSocket() {
    if (handle != INVALID_SOCKET) ::closesocket(handle);
  }
};

// Each failing step returns with port unset, and any socket already opened is closed by the
// destructor. The address's port stays 0, so the system picks an ephemeral port. getsockname then
// reports it in network order, and ntohs converts it.
BoundSocket Bind(const SocketCase& c) {
  BoundSocket bound;
  const int family = c.ipv6 ? AF_INET6 : AF_INET;
  const bool tcp = c.transport == Transport::Tcp;
  bound.handle = ::socket(family, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (bound.handle == INVALID_SOCKET) return bound;
  sockaddr_storage address{};
  int length = 0;
  if (c.ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, c.ip, &v6->sin6_addr);
    // length is both the size bind reads and the in-out size getsockname fills.
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    ::inet_pton(AF_INET, c.ip, &v4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  if (::bind(bound.handle, reinterpret_cast<sockaddr*>(&address), length) != 0) return bound;
  if (tcp && ::listen(bound.handle, 1) != 0) return bound;
  if (::getsockname(bound.handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return bound;
  }
  const u_short port = c.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&address)->sin_port;
  bound.port = ::ntohs(port);
  return bound;
}

TEST_F(Win32SystemInfoSockets, EndpointsShowOwnLoopbackSocketsWithPidStateAndOrder) {
  // The order matters: indices 0 and 2 are the IPv4 sockets, which must exist. The IPv6 rows are
  // skipped on a host that cannot bind ::1.
  const SocketCase cases[] = {
      {Transport::Tcp, false, "127.0.0.1"},
      {Transport::Tcp, true, "::1"},
      {Transport::Udp, false, "127.0.0.1"},
      {Transport::Udp, true, "::1"},
  };
  std::vector<BoundSocket> sockets;
  for (const auto& c : cases) sockets.push_back(Bind(c));
  ASSERT_TRUE(sockets[0].port.has_value()) << "no IPv4 TCP listener on loopback";
  ASSERT_TRUE(sockets[2].port.has_value()) << "no IPv4 UDP socket on loopback";

  const auto endpoints = SystemInformation().Endpoints();
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().message();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.transport == Transport::Tcp ? "tcp " : "udp ") + c.ip);
    if (!sockets[i].port) {
      std::printf("  (%s %s: the system has no such socket; row skipped)\n",
                  c.transport == Transport::Tcp ? "tcp" : "udp", c.ip);
      continue;
    }
    const auto found = std::find_if(endpoints->begin(), endpoints->end(), [&](const Endpoint& e) {
      return e.transport == c.transport && e.ipv6 == c.ipv6 && e.local_ip == c.ip &&
             e.local_port == *sockets[i].port;
    });
    ASSERT_NE(found, endpoints->end()) << "port " << *sockets[i].port;
    // Under Wine a row whose pid is 0 is accepted, since Wine records no owner. Any other pid must
    // be this process's.
    if (!(UnderWine() && found->pid == 0)) {
      EXPECT_EQ(found->pid, ::GetCurrentProcessId());
    }
    EXPECT_EQ(found->state, c.transport == Transport::Tcp ? 2 : 0);  // 2: LISTEN
  }

  // TCP before UDP, IPv4 before IPv6 within each.
  const auto rank = [](const Endpoint& e) {
    // Ranks run 0 for TCP IPv4, 1 for TCP IPv6, 2 for UDP IPv4 and 3 for UDP IPv6. is_sorted with
    // a strict less-than on ranks requires the ranks never to decrease along the list.
    return (e.transport == Transport::Tcp ? 0 : 2) + (e.ipv6 ? 1 : 0);
  };
  EXPECT_TRUE(std::is_sorted(endpoints->begin(), endpoints->end(),
                             [&](const Endpoint& a, const Endpoint& b) { return rank(a) < rank(b); }));
  for (const auto& e : *endpoints) {
    EXPECT_TRUE(ParseIp(e.local_ip).has_value()) << e.local_ip;
    // An IPv4 row never holds an IPv6 text; an IPv6 row may hold an IPv4-mapped address
    // (a dual-stack socket), which is written dotted.
    if (!e.ipv6) {
      EXPECT_EQ(e.local_ip.find(':'), std::string::npos) << e.local_ip;
    }
  }
}

TEST_F(Win32SystemInfoSockets, LocalAddressTowardResolver) {
  struct Case {
    std::string resolver;
    std::optional<std::string> address;  // none: an error naming the resolver
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", std::nullopt},
      {"resolver.example", std::nullopt},
      {std::string("127.0.0.1\0.5", 11), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolver);
    const auto local = SystemInformation().LocalAddressToward(c.resolver);
    if (c.address) {
      ASSERT_TRUE(local.has_value()) << local.error().message();
      EXPECT_EQ(*local, *c.address);
    } else {
      ASSERT_FALSE(local.has_value()) << *local;
      EXPECT_TRUE(local.error().message().starts_with("dial udp " + c.resolver + ":53: "))
          << local.error().message();
    }
  }
}

TEST(Win32SystemInfoMachine, MemoryHostAndProcessorUse) {
  const auto memory = SystemInformation().Memory();
  ASSERT_TRUE(memory.has_value()) << memory.error().message();
  // Requires total >= available > 0.
  EXPECT_GT(memory->available, 0u);
  EXPECT_GE(memory->total, memory->available);

  const auto host = SystemInformation().Host();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_FALSE(host->hostname.empty());
  // The major version is required to be at least 5.
  EXPECT_GE(host->major, 5u);
  EXPECT_GT(host->build, 0u);
  // Winsock's own view of the name agrees (the DNS host name has no domain part).
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  char name[256] = {};
  // name is zeroed and gethostname is given one byte less than its size, so the text always ends
  // in a NUL. Winsock is started and cleaned up just around this one call.
  const int named = ::gethostname(name, sizeof name - 1);
  ::WSACleanup();
  ASSERT_EQ(named, 0);
  EXPECT_EQ(Lower(host->hostname), Lower(name));

  // Each call must take at least the interval, and less than 2 s beyond it. For 300 ms the allowed
  // window is [300 ms, 2300 ms).
  for (const auto interval : {std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                              std::chrono::milliseconds(1000)}) {
    SCOPED_TRACE(interval.count());
    const auto start = std::chrono::steady_clock::now();
    const auto use = SystemInformation().ProcessorUse(interval);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(use.has_value()) << use.error().message();
    EXPECT_GE(*use, 0.0);
    EXPECT_LE(*use, 100.0);
    EXPECT_GE(took, interval);
    EXPECT_LT(took, interval + std::chrono::seconds(2));
  }
}

TEST(Win32SystemInfoMachine, DrivesIncludeSystemDriveWithConsistentUsage) {
  const auto drives = SystemInformation().Drives();
  ASSERT_TRUE(drives.has_value()) << drives.error().message();
  const auto c = std::find_if(drives->begin(), drives->end(),
                              [](const Drive& d) { return d.name == "C:"; });
  ASSERT_NE(c, drives->end());
  EXPECT_EQ(c->kind, DriveKind::Fixed);
  DWORD mask = ::GetLogicalDrives();
  for (const auto& drive : *drives) {
    SCOPED_TRACE(drive.name);
    ASSERT_EQ(drive.name.size(), 2u);
    EXPECT_EQ(drive.name[1], ':');
    // Bit n of the GetLogicalDrives mask stands for the letter 'A' + n. For example "C:" tests bit
    // 2.
    EXPECT_NE(mask & (1u << (drive.name[0] - 'A')), 0u);
    const auto usage = SystemInformation().Usage(drive);
    ASSERT_TRUE(usage.has_value()) << usage.error().message();
    EXPECT_GT(usage->total, 0u);
    EXPECT_LE(usage->free, usage->total);
  }

  // A letter the system doesn't have, an empty name and one with a NUL fail with the name.
  char missing = 0;
  // Searches from Y down to D for the first letter whose bit is clear. The assert fails on a host
  // where every one of those letters is in use.
  for (char letter = 'Y'; letter > 'C' && missing == 0; --letter) {
    if ((mask & (1u << (letter - 'A'))) == 0) missing = letter;
  }
  ASSERT_NE(missing, 0);
  // The three names are an absent letter, an empty name and "C:" followed by a NUL (3 chars). The
  // last must fail rather than be read as C:. Every error begins with "GetDiskFreeSpaceExW ", the
  // name, then ": ".
  for (const std::string& name : {std::string{missing, ':'}, std::string(), std::string("C:\0", 3)}) {
    SCOPED_TRACE(name);
    Drive drive;
    drive.name = name;
    const auto usage = SystemInformation().Usage(drive);
    ASSERT_FALSE(usage.has_value());
    EXPECT_TRUE(usage.error().message().starts_with("GetDiskFreeSpaceExW " + name + ": "))
        << usage.error().message();
  }
}

TEST(Win32SystemInfoMachine, InterfacesHoldEveryHostAddressInPrefixForm) {
  const auto interfaces = SystemInformation().Interfaces();
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message();
  ASSERT_FALSE(interfaces->empty());
  std::vector<std::string> all;
  for (const auto& nic : *interfaces) {
    SCOPED_TRACE(nic.name);
    EXPECT_FALSE(nic.name.empty());
    EXPECT_LE(nic.hardware_address.size(), 8u);
    for (const auto& address : nic.addresses) {
      // Each address must be "ip/prefix". The prefix must lie in 0..32 for IPv4 and 0..128 for
      // IPv6, and only the ip part is kept in all.
      const auto slash = address.find('/');
      ASSERT_NE(slash, std::string::npos) << address;
      const auto ip = ParseIp(address.substr(0, slash));
      ASSERT_TRUE(ip.has_value()) << address;
      const int prefix = std::stoi(address.substr(slash + 1));
      EXPECT_GE(prefix, 0);
      EXPECT_LE(prefix, ip->family() == IpAddress::Family::kV4 ? 32 : 128) << address;
      all.push_back(address.substr(0, slash));
    }
  }
  const auto host = HostAddresses();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_FALSE(host->empty());
  // Every address HostAddresses reports must appear, as text, among the interfaces' addresses.
  for (const auto& address : *host) {
    const std::string text = address.address.ToString();
    EXPECT_NE(std::find(all.begin(), all.end(), text), all.end()) << text;
  }
}

// The processors come from WMI; the query leaves the calling thread's COM state as it found it,
// whether the thread had none or runs a single-threaded apartment of its own.
TEST(Win32SystemInfoMachine, ProcessorsFromWmiLeaveTheThreadsComAsItWas) {
  struct Case {
    const char* what;
    std::optional<DWORD> apartment;  // the thread's own COM before the query
  };
  // Each case runs on a fresh thread, so its COM state starts empty. own == S_OK confirms that.
  const Case cases[] = {{"no COM", std::nullopt},
                        {"single-threaded apartment", COINIT_APARTMENTTHREADED},
                        {"multithreaded apartment", COINIT_MULTITHREADED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as a failure so that a thread that never assigns still shows up as an error.
    Result<std::vector<ProcessorInfo>> processors = Fail("not run");
    HRESULT own = S_OK;
    HRESULT after = S_OK;
    std::thread worker([&] {
      if (c.apartment) own = ::CoInitializeEx(nullptr, *c.apartment);
      processors = SystemInformation().Processors();
      // S_OK: nothing was left initialised; S_FALSE: the same apartment is still there.
      after = ::CoInitializeEx(nullptr, c.apartment.value_or(COINIT_MULTITHREADED));
      // Every successful CoInitializeEx needs its own CoUninitialize, so the probe's and the
      // thread's own are each undone.
      if (SUCCEEDED(after)) ::CoUninitialize();
      if (c.apartment && SUCCEEDED(own)) ::CoUninitialize();
    });
    worker.join();
    ASSERT_EQ(own, S_OK);
    EXPECT_EQ(after, c.apartment ? S_FALSE : S_OK);
    // WMI may be unavailable. A failure is accepted if its message starts with "WMI
    // Win32_Processor: ", and either outcome is printed for the log.
    if (processors) {
      ASSERT_FALSE(processors->empty());
      for (const auto& p : *processors) EXPECT_FALSE(p.name.empty());
      std::printf("  (%s: %s, id %s)\n", c.what, processors->front().name.c_str(),
                  processors->front().processor_id.c_str());
    } else {
      EXPECT_TRUE(processors.error().message().starts_with("WMI Win32_Processor: "))
          << processors.error().message();
      std::printf("  (%s: %s)\n", c.what, processors.error().message().c_str());
    }
  }
}

}  // namespace
}  // namespace maro::platform
