// The system-information seam on Linux: /proc, /sys, statvfs and getifaddrs. Network facts are
// those of the calling thread's network namespace (getifaddrs opens its socket there, and the
// socket tables are read from /proc/thread-self/net), so a caller that entered another namespace
// sees that namespace consistently.
#include "platform/system_info.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <iterator>
#include <set>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "common/address.h"
#include "platform/linux/unique_fd.h"

namespace maro::platform {
namespace {

using linux_impl::ErrorText;
using linux_impl::UniqueFd;

// Whole-file reads of /proc and /sys files, whose sizes the system gives as 0.
Result<std::string> ReadWholeFile(const std::string& path) {
  // Reads fixed chunks until read returns 0 instead of sizing the file first, because these files
  // report size 0. An open or read failure becomes a Fail naming the path, and a read cut short by
  // a signal (EINTR) is retried.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail("open " + path + ": " + ErrorText(errno));
  std::string content;
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + path + ": " + ErrorText(errno));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return content;
}

// Returns views into text, so the string passed in must outlive the result. A final line feed
// makes no empty last line ("a\nb\n" gives "a" and "b"), but a blank line in the middle gives an
// empty view, which the /proc/cpuinfo parsing uses to end a block.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Splits on runs of blanks and tabs and drops empty fields, so "  8  1\t9" gives "8", "1", "9",
// and an empty or all-blank line gives no fields at all.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) fields.push_back(line.substr(start, at - start));
  }
  return fields;
}

// Line feeds are stripped only from the end, so a sysfs value read as "1\n" compares equal to "1".
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

template <class T>
std::optional<T> ParseNumber(std::string_view text, int base = 10) {
  // The whole text must be consumed: "12kB", an empty view or a value out of range for T gives
  // nullopt rather than a partial number, so callers treat trailing text as malformed.
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "key<TAB>: value" lines (/proc/cpuinfo) and "Key: value" lines (/proc/meminfo, status).
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view key) {
  // The key side is trimmed before comparing, so "model name\t: Intel" matches key "model name"
  // with value "Intel"; only the first colon splits, which keeps any colons inside the value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || Trim(line.substr(0, colon)) != key) return std::nullopt;
  return Trim(line.substr(colon + 1));
}

// ---- processors ----

// The identification words as Windows' ProcessorId shows them: CPUID leaf 1's EDX then EAX, as
// sixteen upper-case hexadecimal digits. Empty where the processor has no CPUID.
std::string ProcessorIdentifier() {
#if defined(__x86_64__) || defined(__i386__)
  // __get_cpuid returns 0 when leaf 1 is not available, giving the empty result; the buffer holds
  // two eight-digit words plus the terminator.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return {};
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", edx, eax);
  return text;
#else
  return {};
#endif
}

// Cumulative tick counts since boot; only the difference between two readings means anything.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

Result<CpuTimes> ReadCpuTimes() {
  auto stat = ReadWholeFile("/proc/stat");
  if (!stat) return std::unexpected(stat.error());
  // Only the aggregate line whose first field is exactly "cpu" is used; the per-processor "cpu0",
  // "cpu1" lines fail the equality test and are skipped.
  for (const auto line : SplitLines(*stat)) {
    const auto fields = SplitFields(line);
    if (fields.empty() || fields[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal (guest time is already in user and nice).
    CpuTimes times;
    // Fields 1 to 8 are summed into total; a line with fewer columns adds only what it has, and
    // any value that fails to parse fails the whole read.
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      const auto value = ParseNumber<std::uint64_t>(fields[i]);
      if (!value) return Fail("/proc/stat: malformed cpu line");
      times.total += *value;
      if (i != 4 && i != 5) times.busy += *value;  // idle and iowait are not use
    }
    return times;
  }
  return Fail("/proc/stat: no cpu line");
}

// ---- drives ----

// Mount points in mountinfo escape blanks, tabs, line feeds and backslashes as \ooo.
std::string UnescapeMountField(std::string_view field) {
  // Each backslash followed by three octal digits becomes one byte, so "/mnt/my\040disk" becomes
  // "/mnt/my disk"; a backslash not followed by a valid octal code is kept as written.
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto code = ParseNumber<unsigned>(field.substr(i + 1, 3), 8);
      if (code && *code < 256) {
        text.push_back(static_cast<char>(*code));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

bool IsNetworkFileSystem(std::string_view type) {
  // Exact, case-sensitive match on the mountinfo type field; the set is built once, on the first
  // call.
  static const std::set<std::string_view> kTypes = {
      "nfs",  "nfs4",      "cifs",      "smb3",           "smbfs",        "ncpfs", "afs",
      "ceph", "glusterfs", "fuse.sshfs", "fuse.glusterfs", "fuse.davfs2", "davfs", "lustre"};
  return kTypes.contains(type);
}

bool SysfsFlag(const std::string& path) {
  const auto content = ReadWholeFile(path);
  return content && Trim(*content) == "1";
}

DriveKind BlockDeviceKind(unsigned major_number, unsigned minor_number, std::string_view type) {
  // Optical is decided from the device number or an optical file-system type before sysfs is read
  // at all.
  constexpr unsigned kScsiCdrom = 11;
  if (major_number == kScsiCdrom || type == "iso9660" || type == "udf") return DriveKind::Optical;
  // A partition's flag is its disk's.
  const std::string device =
      "/sys/dev/block/" + std::to_string(major_number) + ":" + std::to_string(minor_number);
  // A missing or unreadable flag file counts as not removable, so a device that sysfs does not
  // show falls through to Fixed.
  if (SysfsFlag(device + "/removable") || SysfsFlag(device + "/../removable")) {
    return DriveKind::Removable;
  }
  return DriveKind::Fixed;
}

// ---- interfaces ----

int PrefixLength(const sockaddr* netmask) {
  if (netmask == nullptr) return 0;
  std::span<const std::uint8_t> bytes;
  sockaddr_in v4;
  sockaddr_in6 v6;
  // The generic sockaddr is copied into the typed struct before its address bytes are read, rather
  // than reading through a cast pointer.
  if (netmask->sa_family == AF_INET) {
    std::memcpy(&v4, netmask, sizeof v4);
    bytes = {reinterpret_cast<const std::uint8_t*>(&v4.sin_addr), 4};
  } else if (netmask->sa_family == AF_INET6) {
    std::memcpy(&v6, netmask, sizeof v6);
    bytes = {reinterpret_cast<const std::uint8_t*>(&v6.sin6_addr), 16};
  } else {
    return 0;
  }
  int bits = 0;
  for (const auto byte : bytes) bits += std::popcount(static_cast<unsigned>(byte));
  return bits;
}

// The address of an AF_INET or AF_INET6 entry in the system's standard text form; empty for
// anything else.
std::string AddressText(const sockaddr* address) {
  // Uses the same copy-then-read pattern as PrefixLength; a null pointer or another family yields
  // the empty string that Interfaces skips.
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    return FormatIp({reinterpret_cast<const std::uint8_t*>(&v4.sin_addr), 4});
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    return FormatIp({reinterpret_cast<const std::uint8_t*>(&v6.sin6_addr), 16});
  }
  return {};
}

// ---- endpoints ----

std::string NetTablePath(const char* table) {
  // The calling thread's namespace; /proc/self/net is the main thread's.
  static const bool thread_self = ::access("/proc/thread-self/net", F_OK) == 0;
  // The access check runs once per process; where /proc/thread-self/net does not exist, the
  // process's table is used instead.
  return std::string(thread_self ? "/proc/thread-self/net/" : "/proc/self/net/") + table;
}

// Linux's TCP states (include/net/tcp_states.h) as the Windows TCP table numbers them.
std::int32_t WindowsTcpState(unsigned linux_state) {
  // Kernel states 1 to 12 are translated; any other value maps to 0.
  switch (linux_state) {
    case 1: return 5;    // ESTABLISHED
    case 2: return 3;    // SYN_SENT
    case 3: return 4;    // SYN_RECV
    case 4: return 6;    // FIN_WAIT1
    case 5: return 7;    // FIN_WAIT2
    case 6: return 11;   // TIME_WAIT
    case 7: return 1;    // CLOSE
    case 8: return 8;    // CLOSE_WAIT
    case 9: return 10;   // LAST_ACK
    case 10: return 2;   // LISTEN
    case 11: return 9;   // CLOSING
    case 12: return 4;   // NEW_SYN_RECV: a connection being accepted
    default: return 0;
  }
}

// "0100007F:0035": the kernel prints the address as 32-bit words in the machine's byte order.
std::optional<std::pair<std::string, std::uint16_t>> ParseTableAddress(std::string_view field,
                                                                       bool ipv6) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hex = field.substr(0, colon);
  const auto port = ParseNumber<std::uint16_t>(field.substr(colon + 1), 16);
  const std::size_t words = ipv6 ? 4 : 1;
  // The address must be exactly eight hex digits per word (8 for IPv4, 32 for IPv6), and the port
  // must fit 16 bits.
  if (!port || hex.size() != words * 8) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t word = 0; word < words; ++word) {
    const auto value = ParseNumber<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  return std::pair{FormatIp({bytes.data(), words * 4}), *port};
}

// inode links a table row to the process whose fd reads "socket:[inode]"; 0 means the row has no
// socket.
struct TableEntry {
  Endpoint endpoint;
  std::uint64_t inode = 0;
};

// One of /proc/net/{tcp,tcp6,udp,udp6}.
Result<std::vector<TableEntry>> ReadSocketTable(const char* table, Transport transport,
                                                bool ipv6) {
  const std::string path = NetTablePath(table);
  auto content = ReadWholeFile(path);
  if (!content) return std::unexpected(content.error());
  std::vector<TableEntry> entries;
  const auto lines = SplitLines(*content);
  // Field 1 is the local address, field 3 the state in hex and field 9 the inode in decimal. Short
  // lines such as a blank one are skipped, but a full line that fails to parse fails the whole
  // table.
  for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line is the column titles
    const auto fields = SplitFields(lines[i]);
    if (fields.size() < 10) continue;
    const auto local = ParseTableAddress(fields[1], ipv6);
    const auto state = ParseNumber<unsigned>(fields[3], 16);
    const auto inode = ParseNumber<std::uint64_t>(fields[9]);
    if (!local || !state || !inode) return Fail(path + ": malformed line");
    TableEntry entry;
    entry.endpoint.transport = transport;
    entry.endpoint.ipv6 = ipv6;
    entry.endpoint.local_ip = local->first;
    entry.endpoint.local_port = local->second;
    // UDP rows carry a kernel state too, but only TCP states are translated; every UDP endpoint
    // gets 0.
    entry.endpoint.state = transport == Transport::Tcp ? WindowsTcpState(*state) : 0;
    entry.inode = *inode;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Only all-digit names in /proc are processes; "self", "meminfo" and the like fail ParseNumber. An
// unopenable /proc gives an empty list. Sorting in ascending order is what lets SocketOwners keep
// the lowest id.
std::vector<std::uint32_t> ProcessIds() {
  std::vector<std::uint32_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    if (const auto pid = ParseNumber<std::uint32_t>(entry->d_name)) pids.push_back(*pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The process that holds each wanted socket inode. A socket shared by several processes (after
// a fork) is given to the lowest process id, which is usually the one that made it.
std::unordered_map<std::uint64_t, std::uint32_t> SocketOwners(
    const std::set<std::uint64_t>& wanted) {
  // An empty wanted set skips the whole /proc walk.
  std::unordered_map<std::uint64_t, std::uint32_t> owners;
  if (wanted.empty()) return owners;
  for (const auto pid : ProcessIds()) {
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(directory.c_str());
    if (fds == nullptr) continue;  // gone, or not ours to read
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.') continue;
      char target[64];
      const std::string link = directory + "/" + entry->d_name;
      // One byte of the buffer is kept spare; readlink adds no terminator, so the text is bounded
      // by the returned length, and only targets of the form "socket:[N]" are used.
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string_view text(target, static_cast<std::size_t>(length));
      constexpr std::string_view kPrefix = "socket:[";
      if (!text.starts_with(kPrefix) || !text.ends_with(']')) continue;
      const auto inode =
          ParseNumber<std::uint64_t>(text.substr(kPrefix.size(), text.size() - kPrefix.size() - 1));
      // try_emplace keeps the first owner found, and ids arrive in ascending order, so a shared
      // socket goes to the lowest id.
      if (inode && wanted.contains(*inode)) owners.try_emplace(*inode, pid);
    }
    ::closedir(fds);
  }
  return owners;
}

// ---- processes ----

std::string AccountName(std::uint32_t uid) {
  // getpwuid_r stores the strings in buffer; an error or an unknown uid falls back to the number.
  // found points into buffer, so the name is copied into the returned string before buffer is
  // freed.
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);  // an account without a name shows as its number, as ps shows it
}

std::string ReadLink(const std::string& path) {
  std::vector<char> buffer(4096);
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  // A length equal to the buffer size may be a cut-off path, so it is treated like a failed read
  // and gives an empty string, as does an exe link that cannot be read.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// The arguments joined by blanks.
std::string CommandLine(std::uint32_t pid) {
  // cmdline separates arguments with NUL bytes: "ls\0-l\0" becomes "ls -l" once the trailing NULs
  // are dropped and the rest turn into blanks. An unreadable or empty file gives an empty string.
  auto content = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!content) return {};
  std::string text = std::move(*content);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Each call rereads /proc, /sys or the system afresh; the object keeps no state between calls, so
// one shared instance serves every caller.
class LinuxSystemInfo final : public SystemInfo {
 public:
  Result<std::vector<ProcessorInfo>> Processors() override {
    auto cpuinfo = ReadWholeFile("/proc/cpuinfo");
    if (!cpuinfo) return std::unexpected(cpuinfo.error());
    // One entry per physical package, as Windows lists processors; the model text is the first
    // logical processor's of that package.
    std::vector<ProcessorInfo> processors;
    // Holds the physical id values already taken. Blocks with no "physical id" line all share the
    // empty package and so yield a single entry.
    std::set<std::string> packages;
    std::string model;
    std::string package;
    bool in_block = false;
    // Read once, on whichever processor runs this thread, and given to every entry.
    const std::string identifier = ProcessorIdentifier();
    // Called at each blank line and once after the loop, so the last block counts even without a
    // trailing blank line; two packages of four logical processors each give two entries.
    const auto finish_block = [&] {
      if (in_block && packages.insert(package).second) {
        processors.push_back({model, identifier});
      }
      model.clear();
      package.clear();
      in_block = false;
    };
    for (const auto line : SplitLines(*cpuinfo)) {
      if (Trim(line).empty()) {
        finish_block();
        continue;
      }
      if (ValueOf(line, "processor")) in_block = true;
      if (const auto value = ValueOf(line, "model name")) model = *value;
      if (const auto value = ValueOf(line, "physical id")) package = *value;
    }
    finish_block();
    return processors;
  }

  // Takes two samples of /proc/stat an interval apart: busy 100→150 and total 400→600 give 50 /
  // 200 × 100 = 25%. The calling thread sleeps for the whole interval. The min keeps a busy count
  // that went backwards at 0, and the clamp keeps the result within 0 to 100.
  Result<double> ProcessorUse(std::chrono::milliseconds interval) override {
    const auto before = ReadCpuTimes();
    if (!before) return std::unexpected(before.error());
    std::this_thread::sleep_for(interval);
    const auto after = ReadCpuTimes();
    if (!after) return std::unexpected(after.error());
    if (after->total <= before->total) return 0.0;  // no tick passed: nothing was used
    const auto busy = static_cast<double>(after->busy - std::min(after->busy, before->busy));
    const auto total = static_cast<double>(after->total - before->total);
    return std::clamp(busy / total * 100.0, 0.0, 100.0);
  }

  Result<HostFacts> Host() override {
    HostFacts host;
    std::array<char, 256> name{};
    // Passing one less than the size into a zeroed array keeps a terminator even if the name is
    // cut off.
    if (::gethostname(name.data(), name.size() - 1) != 0) {
      return Fail("gethostname: " + ErrorText(errno));
    }
    host.hostname = name.data();
    utsname system;
    if (::uname(&system) != 0) return Fail("uname: " + ErrorText(errno));
    // The kernel's release, "6.1.0-18-amd64": major, minor and patch level as the build.
    std::string_view release = system.release;
    // Trace of "6.1.0-18-amd64": major 6, minor 1, build 0, and the loop stops at the '-'. A
    // release with fewer dotted numbers leaves the remaining fields 0, as does a number too large
    // for 32 bits.
    std::array<std::uint32_t*, 3> numbers = {&host.major, &host.minor, &host.build};
    for (auto* number : numbers) {
      std::size_t digits = 0;
      while (digits < release.size() && release[digits] >= '0' && release[digits] <= '9') {
        ++digits;
      }
      *number = ParseNumber<std::uint32_t>(release.substr(0, digits)).value_or(0);
      if (digits >= release.size() || release[digits] != '.') break;
      release.remove_prefix(digits + 1);
    }
    return host;
  }

  Result<MemoryFacts> Memory() override {
    auto meminfo = ReadWholeFile("/proc/meminfo");
    if (!meminfo) return std::unexpected(meminfo.error());
    // Keys are views into meminfo, which lives until the function returns. Each value is the first
    // number after the colon, in kiB; lines whose value does not parse are skipped.
    std::map<std::string_view, std::uint64_t> kib;
    for (const auto line : SplitLines(*meminfo)) {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto fields = SplitFields(line.substr(colon + 1));
      if (fields.empty()) continue;
      if (const auto value = ParseNumber<std::uint64_t>(fields[0])) kib[line.substr(0, colon)] = *value;
    }
    if (!kib.contains("MemTotal")) return Fail("/proc/meminfo: no MemTotal");
    MemoryFacts memory;
    // operator[] inserts 0 for a missing key, so in the fallback sum an absent Buffers or Cached
    // adds nothing.
    memory.total = kib["MemTotal"] * 1024;
    // Kernels before 3.14 have no estimate of their own.
    const std::uint64_t available = kib.contains("MemAvailable")
                                        ? kib["MemAvailable"]
                                        : kib["MemFree"] + kib["Buffers"] + kib["Cached"];
    // Clamped so that available never exceeds total.
    memory.available = std::min(available * 1024, memory.total);
    return memory;
  }

  Result<std::vector<Drive>> Drives() override {
    // Mounts are those seen by this process, from /proc/self rather than the thread's entry.
    auto mountinfo = ReadWholeFile("/proc/self/mountinfo");
    if (!mountinfo) return std::unexpected(mountinfo.error());
    std::vector<Drive> drives;
    std::set<std::string> seen;  // a device or share mounted twice is one drive
    for (const auto line : SplitLines(*mountinfo)) {
      // id parent major:minor root mount-point options [optional...] - type source options
      const auto fields = SplitFields(line);
      const auto separator = std::find(fields.begin(), fields.end(), "-");
      // A line needs the five fixed fields before the optional ones, plus at least the type and
      // source after "-"; any other line is skipped.
      if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 3) continue;
      const std::string_view type = separator[1];
      const std::string source = UnescapeMountField(separator[2]);
      const auto device = fields[2];
      const auto colon = device.find(':');
      const auto major_number = ParseNumber<unsigned>(device.substr(0, colon));
      const auto minor_number = ParseNumber<unsigned>(device.substr(colon + 1));
      // A bind mount of a directory inside a file system is not another drive.
      if (fields[3] != "/" || !major_number || !minor_number) continue;
      Drive drive;
      drive.name = UnescapeMountField(fields[4]);
      if (IsNetworkFileSystem(type)) {
        drive.kind = DriveKind::Network;
      } else if (source.starts_with("/dev/") && *major_number != 0) {
        drive.kind = BlockDeviceKind(*major_number, *minor_number, type);
      } else {
        continue;  // kernel and memory file systems, overlays
      }
      // Duplicates are keyed by the major:minor text, so the first mount point listed for a device
      // or share gives the drive its name.
      if (!seen.insert(std::string(device)).second) continue;
      drives.push_back(std::move(drive));
    }
    return drives;
  }

  Result<DriveUsage> Usage(const Drive& drive) override {
    struct statvfs figures;
    // statvfs is run on the mount point; f_bfree also counts blocks reserved for the superuser, so
    // free can exceed what an ordinary user may write.
    if (::statvfs(drive.name.c_str(), &figures) != 0) {
      return Fail("statvfs " + drive.name + ": " + ErrorText(errno));
    }
    DriveUsage usage;
    // The block counts are cast to 64 bits before multiplying, so the byte count of a large file
    // system is computed in 64 bits.
    usage.total = static_cast<std::uint64_t>(figures.f_blocks) * figures.f_frsize;
    usage.free = static_cast<std::uint64_t>(figures.f_bfree) * figures.f_frsize;
    return usage;
  }

  Result<std::vector<Interface>> Interfaces() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Fail("getifaddrs: " + ErrorText(errno));
    std::vector<Interface> interfaces;
    std::map<std::string, std::size_t> index;  // name -> position, in the system's order
    // Returns a reference into interfaces that is used before the next call, because push_back may
    // move the elements.
    const auto interface_named = [&](const char* name) -> Interface& {
      auto [at, added] = index.try_emplace(name, interfaces.size());
      if (added) interfaces.push_back({name, {}, {}});
      return interfaces[at->second];
    };
    // Links first (the system lists them first), then IPv4, then IPv6 addresses.
    for (int pass = 0; pass < 3; ++pass) {
      const int family = pass == 0 ? AF_PACKET : pass == 1 ? AF_INET : AF_INET6;
      for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        // An entry with no address still creates its interface in the first pass, so interfaces
        // without addresses are listed, and the order is set by first sight.
        if (pass == 0 && entry->ifa_addr == nullptr) {
          interface_named(entry->ifa_name);
          continue;
        }
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
        Interface& interface = interface_named(entry->ifa_name);
        if (family == AF_PACKET) {
          sockaddr_ll link;
          std::memcpy(&link, entry->ifa_addr, sizeof link);
          // sll_halen is capped at the size of sll_addr before copying; an all-zero address is
          // treated as no address at all.
          const std::size_t length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
          const bool all_zero =
              std::all_of(link.sll_addr, link.sll_addr + length, [](auto b) { return b == 0; });
          // Loopback's six zero bytes are no hardware address.
          if (!all_zero) interface.hardware_address.assign(link.sll_addr, link.sll_addr + length);
          continue;
        }
        const std::string text = AddressText(entry->ifa_addr);
        if (text.empty()) continue;
        interface.addresses.push_back(text + "/" + std::to_string(PrefixLength(entry->ifa_netmask)));
      }
    }
    ::freeifaddrs(list);
    return interfaces;
  }

  Result<std::vector<Endpoint>> Endpoints() override {
    struct Table {
      const char* name;
      Transport transport;
      bool ipv6;
    };
    constexpr std::array<Table, 4> kTables = {{{"tcp", Transport::Tcp, false},
                                               {"tcp6", Transport::Tcp, true},
                                               {"udp", Transport::Udp, false},
                                               {"udp6", Transport::Udp, true}}};
    std::vector<TableEntry> entries;
    // A table that cannot be read is skipped; only when all four fail does the last failure become
    // the result.
    std::optional<Error> last_error;
    bool any_read = false;
    for (const auto& table : kTables) {
      auto read = ReadSocketTable(table.name, table.transport, table.ipv6);
      if (!read) {  // left out, as a system without IPv6 has no tcp6 table
        last_error = read.error();
        continue;
      }
      any_read = true;
      std::move(read->begin(), read->end(), std::back_inserter(entries));
    }
    if (!any_read) return std::unexpected(*last_error);
    std::set<std::uint64_t> inodes;
    for (const auto& entry : entries) {
      if (entry.inode != 0) inodes.insert(entry.inode);  // time-wait has no socket left
    }
    // One walk of /proc resolves every wanted inode at once, instead of one walk per socket.
    const auto owners = SocketOwners(inodes);
    std::vector<Endpoint> endpoints;
    endpoints.reserve(entries.size());
    for (auto& entry : entries) {
      // A socket whose owner was not found, for example because that process's fd directory could
      // not be opened, keeps the endpoint's default pid.
      if (const auto owner = owners.find(entry.inode); owner != owners.end()) {
        entry.endpoint.pid = owner->second;
      }
      endpoints.push_back(std::move(entry.endpoint));
    }
    return endpoints;
  }

  Result<std::vector<ProcessFacts>> Processes() override {
    // Checks that /proc is present first, so a missing /proc is reported as an error rather than
    // as an empty list.
    if (::access("/proc/self", F_OK) != 0) return Fail("read /proc: " + ErrorText(errno));
    std::vector<ProcessFacts> processes;
    std::map<std::uint32_t, std::string> accounts;  // one account lookup per user, not per process
    for (const auto pid : ProcessIds()) {
      const std::string directory = "/proc/" + std::to_string(pid);
      auto status = ReadWholeFile(directory + "/status");
      if (!status) continue;  // it ended since the listing
      ProcessFacts facts;
      facts.pid = pid;
      std::optional<std::uint32_t> uid;
      for (const auto line : SplitLines(*status)) {
        if (const auto value = ValueOf(line, "PPid")) {
          facts.ppid = ParseNumber<std::uint32_t>(*value).value_or(0);
        } else if (const auto uids = ValueOf(line, "Uid")) {
          const auto fields = SplitFields(*uids);  // real, effective, saved, file system
          // The second Uid column, the effective uid, is the one that names the account.
          if (fields.size() >= 2) uid = ParseNumber<std::uint32_t>(fields[1]);
        }
      }
      facts.image = ReadLink(directory + "/exe");
      facts.cmdline = CommandLine(pid);
      if (uid) {
        // try_emplace inserts an empty name on first sight, which is then filled, so each uid is
        // looked up at most once per call.
        auto [account, added] = accounts.try_emplace(*uid);
        if (added) account->second = AccountName(*uid);
        facts.username = account->second;
      }
      processes.push_back(std::move(facts));
    }
    return processes;
  }

  // Works only for IPv4 resolvers; the result is the source address the routing table would choose
  // for traffic to the resolver's port 53.
  Result<std::string> LocalAddressToward(const std::string& resolver) override {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(53);
    if (::inet_pton(AF_INET, resolver.c_str(), &remote.sin_addr) != 1) {
      return Fail("dial udp " + resolver + ":53: not an IPv4 address");
    }
    UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_fd.valid()) return Fail("dial udp " + resolver + ":53: socket: " + ErrorText(errno));
    // Connecting a datagram socket only picks the route and the local address; nothing is sent.
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
      return Fail("dial udp " + resolver + ":53: connect: " + ErrorText(errno));
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return Fail("dial udp " + resolver + ":53: getsockname: " + ErrorText(errno));
    }
    // After connect, getsockname reports the local address the kernel chose for that route.
    return FormatIp({reinterpret_cast<const std::uint8_t*>(&local.sin_addr), 4});
  }
};

}  // namespace

// A function-local static, constructed on the first call (the language guarantees a single
// construction even when first calls race) and shared by every later call.
SystemInfo& SystemInformation() {
  static LinuxSystemInfo system;
  return system;
}

}  // namespace maro::platform
