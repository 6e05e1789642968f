// One posture collection cycle on the running system (Windows, or Wine under wine64), through
// the system's own information, registry and sockets, as the engine runs it: the report shows
// this machine and this process, and encodes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>

#include "common/json.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/win32/win_util.h"
#include "posture/collection.h"
#include "posture/posture_records.h"

namespace maro::posture {
namespace {

// Wine's prefix made by wine64 alone (no 32-bit part) has no product name in the registry's
// 32-bit view, which the engine reads.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class Win32PostureCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener_, INVALID_SOCKET);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener_, 1), 0);
    int length = sizeof address;
    ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ::ntohs(address.sin_port);
  }
  void TearDown() override {
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    ::WSACleanup();
  }

  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST_F(Win32PostureCycle, ReportShowsThisMachineAndProcessAndEncodes) {
  PostureState state;
  CollectionEnvironment env;
  env.system = &platform::SystemInformation();
  env.registry = &platform::SystemRegistry();
  env.runner = nullptr;  // the serial numbers (wmic) are another seam's
  env.GetPatch = [] { return std::string(); };
  env.public_resolver = "127.0.0.1";  // nothing is sent: the route's local address only
  env.cpu_sample = std::chrono::milliseconds(200);

  const PcAgentInfo report = GetAppInfo(state, env);

  const PcHostInfo& host = report.Host;
  EXPECT_FALSE(host.Hostname.empty());
  EXPECT_TRUE(std::regex_match(host.OsKernel, std::regex(R"((\d+)\.\d+\.(\d+) Build \2)")))
      << host.OsKernel;
  EXPECT_EQ(host.PlatformVersion, host.OsKernel);
  if (!(UnderWine() && host.OS.empty())) {
    EXPECT_TRUE(host.OS.starts_with("Microsoft ")) << host.OS;
  }
  EXPECT_FALSE(host.CpuType.empty());
  EXPECT_GE(host.CpuRate, 0.0f);
  EXPECT_LE(host.CpuRate, 100.0f);
  EXPECT_GT(host.Memory.Total, 0.0f);
  EXPECT_LE(host.Memory.Use, host.Memory.Total);
  EXPECT_EQ(host.Ip, "127.0.0.1");
  const auto c = std::find_if(host.Disk.begin(), host.Disk.end(),
                              [](const PcDiskInfo& d) { return d.Name == "C:"; });
  ASSERT_NE(c, host.Disk.end());
  EXPECT_GT(c->Total, 0.0f);
  EXPECT_LE(c->Use, c->Total);

  const auto self = std::find_if(report.Process.begin(), report.Process.end(), [](const auto& p) {
    return p.Pid == static_cast<std::int32_t>(::GetCurrentProcessId());
  });
  ASSERT_NE(self, report.Process.end());
  EXPECT_EQ(self->Cmdline, platform::win32_impl::Narrow(::GetCommandLineW()));
  EXPECT_FALSE(self->Process.empty());
  EXPECT_FALSE(self->Username.empty());

  const auto listening =
      std::find_if(report.Netstat.begin(), report.Netstat.end(), [&](const PcNetStatInfo& n) {
        return n.Proto == "tcp" && n.LocalIP == "127.0.0.1" && n.LocalPort == port_;
      });
  ASSERT_NE(listening, report.Netstat.end());
  EXPECT_EQ(listening->State, "LISTEN");

  EXPECT_FALSE(report.Nic.empty());
  for (const auto& nic : report.Nic) {
    for (const auto& address : nic.Address) EXPECT_NE(address, "127.0.0.1");
  }

  JsonWriter writer;
  ASSERT_TRUE(WriteJson(writer, report).has_value());
  const std::string json = writer.Take();
  EXPECT_NE(json.find("\"hostname\":"), std::string::npos);
  EXPECT_NE(json.find("\"local_port\":" + std::to_string(port_)), std::string::npos);
}

}  // namespace
}  // namespace maro::posture
