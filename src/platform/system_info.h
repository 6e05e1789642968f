// The system-information seam: what the posture report reads of the machine. Each query stands
// alone and fails alone. Linux: /proc, /sys, statvfs, getifaddrs, /proc/net/{tcp,tcp6,udp,udp6}
// with socket inodes mapped to processes through /proc/<pid>/fd. Windows: the Win32 and IP Helper
// calls named at each query. Texts are UTF-8; data the system gives as UTF-16 is converted with
// unpaired surrogates as U+FFFD.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace maro::platform {

struct ProcessorInfo {
  std::string name;          // the model text (Windows: Win32_Processor.Name)
  std::string processor_id;  // Windows: Win32_Processor.ProcessorId; Linux: CPUID words as hex
};

struct HostFacts {
  std::string hostname;  // Windows: GetComputerNameExW(ComputerNameDnsHostname)
  // The version numbers (Windows: RtlGetVersion's major, minor and build number); the product
  // name comes from the registry (ProductName under Windows NT\CurrentVersion).
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};

struct MemoryFacts {
  std::uint64_t total = 0;      // physical bytes (Windows: GlobalMemoryStatusEx ullTotalPhys)
  std::uint64_t available = 0;  // bytes available (ullAvailPhys; Linux: MemAvailable)
};

enum class DriveKind { Removable, Fixed, Network, Optical };

struct Drive {
  std::string name;  // "C:" on Windows; the mount point on Linux
  DriveKind kind = DriveKind::Fixed;
};

struct DriveUsage {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};

struct Interface {
  std::string name;
  std::vector<std::uint8_t> hardware_address;  // empty when the interface has none
  // Each address in prefix form, "192.168.1.5/24" or "fe80::1/64" (Windows:
  // GetAdaptersAddresses' unicast addresses with their prefix lengths).
  std::vector<std::string> addresses;
};

enum class Transport { Tcp, Udp };

struct Endpoint {
  Transport transport = Transport::Tcp;
  bool ipv6 = false;
  std::string local_ip;  // dotted IPv4 or IPv6 text
  std::uint16_t local_port = 0;
  // The Windows TCP table's state number (1 CLOSED ... 12 DELETE); 0 for UDP.
  std::int32_t state = 0;
  std::uint32_t pid = 0;  // owning process; 0 when unknown
};

struct ProcessFacts {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;  // 0 when the parent is unknown
  std::string image;       // full path of the image file; empty when it can't be read
  std::string cmdline;     // empty when it can't be read
  std::string username;    // "DOMAIN\user" on Windows, the account name on Linux; may be empty
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Every processor package (Windows: WMI Win32_Processor).
  virtual Result<std::vector<ProcessorInfo>> Processors() = 0;
  // Total processor use in percent over `interval` (it blocks that long).
  virtual Result<double> ProcessorUse(std::chrono::milliseconds interval) = 0;
  virtual Result<HostFacts> Host() = 0;
  virtual Result<MemoryFacts> Memory() = 0;
  // Windows: every letter A..Z whose GetDriveTypeW is removable, fixed, remote or CD-ROM and
  // whose GetVolumeInformationW succeeds (a fixed or remote drive that fails it fails the list).
  // Linux: the mounted block devices and network file systems.
  virtual Result<std::vector<Drive>> Drives() = 0;
  // Windows: GetDiskFreeSpaceExW. Linux: statvfs.
  virtual Result<DriveUsage> Usage(const Drive& drive) = 0;
  virtual Result<std::vector<Interface>> Interfaces() = 0;
  // TCP before UDP, IPv4 before IPv6 (Windows: GetExtendedTcpTable/GetExtendedUdpTable with
  // TCP_TABLE_OWNER_PID_ALL / UDP_TABLE_OWNER_PID); a table that can't be read is left out.
  virtual Result<std::vector<Endpoint>> Endpoints() = 0;
  // Every process (Windows: EnumProcesses, then per process QueryFullProcessImageNameW, the
  // command line from NtQueryInformationProcess or, before Windows 8.1, from the process's PEB,
  // the owner from its token, the parent from CreateToolhelp32Snapshot).
  virtual Result<std::vector<ProcessFacts>> Processes() = 0;
  // The local IPv4 address the system would use towards `resolver` (UDP port 53): a connected
  // UDP socket, no datagram sent.
  virtual Result<std::string> LocalAddressToward(const std::string& resolver) = 0;
};

// The system's own.
SystemInfo& SystemInformation();

}  // namespace maro::platform
