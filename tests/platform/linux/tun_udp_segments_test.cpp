// Reply packets through a real TUN device with UDP segmentation offload, in a network namespace
// the test makes: replies of one flow joined into super-datagrams reach the application's socket
// as exactly the datagrams they were, bytes and order, next to packets written one by one, for
// both families.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "netstack/udp_reply.h"
#include "platform/linux/tun_device.h"
#include "platform/linux/unique_fd.h"
#include "support/linux_netns.h"
#include "platform/process.h"

namespace maro::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using linux_impl::UniqueFd;

// True only when the runner started the program and it exited with 0. A runner error, such as the
// program being absent, also gives false, which is how SetUp detects that ip is missing.
bool Succeeds(const std::string& program, const std::vector<std::string>& args) {
  const auto run = SystemProcessRunner().RunWithOutput(program, args);
  return run && run->exit_code == 0;
}

// Counts the super-datagrams among the writes that reach the device.
class CountingAdapter final : public tun::ReadWriterTun {
 public:
  explicit CountingAdapter(tun::ReadWriterTun& device) : device_(device) {}
  Status Close() override { return device_.Close(); }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return device_.Read(buffer); }
  Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    ++writes;
    return device_.Write(packet);
  }
  Result<std::size_t> WriteOffload(const tun::OffloadHeader& header,
                                   std::span<const std::uint8_t> packet) override {
    ++writes;
    if (header.IsGso()) ++joined;
    return device_.WriteOffload(header, packet);
  }
  bool AcceptsUdpSegments() const override { return device_.AcceptsUdpSegments(); }

  // writes counts every packet handed to the device, plain or offloaded. joined counts only the
  // offloaded ones whose header IsGso, that is, the super-datagrams.
  int writes = 0;
  int joined = 0;

 private:
  tun::ReadWriterTun& device_;
};

// One datagram as the application's socket saw it: the sender's address as text, the sender's port
// and the payload. The defaulted == compares them member by member.
struct Received {
  std::string source;
  std::uint16_t port = 0;
  Bytes payload;
  bool operator==(const Received&) const = default;
};

// Returns an invalid UniqueFd if socket or bind fails, and errno is left for the caller's strerror
// message.
UniqueFd BoundSocket(bool ipv6, const std::string& address, std::uint16_t port) {
  UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // 8 << 20 is 8388608 bytes, room for the 40 datagrams of 1400 bytes before Receive drains them.
  // SO_RCVBUFFORCE may go past the system maximum but needs privilege, and its result is ignored,
  // so the default buffer is kept if it is refused.
  const int size = 8 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  // A failed bind returns an empty UniqueFd, and the descriptor already made is closed as fd goes
  // out of scope.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0) return UniqueFd();
  return fd;
}

// The datagrams that arrive within the time, at most count.
std::vector<Received> Receive(int fd, std::size_t count) {
  std::vector<Received> got;
  // Larger than any datagram a 16-bit UDP length allows, so recvfrom never truncates a payload.
  std::vector<std::uint8_t> buffer(70000);
  // The 3 s bound keeps a lost datagram from hanging the test, and the size assertions then report
  // it. Each poll waits at most 200 ms, so the deadline is rechecked often.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 200) <= 0) continue;
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    // A failed read is not fatal: the loop polls again until enough datagrams have arrived or the
    // deadline passes.
    if (n < 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    Received r;
    if (from.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      r.port = ntohs(in6->sin6_port);
    } else {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(&from);
      ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
      r.port = ntohs(in4->sin_port);
    }
    r.source = text;
    r.payload.assign(buffer.begin(), buffer.begin() + n);
    got.push_back(std::move(r));
  }
  return got;
}

// Every write the reply writer reports must have succeeded and must have taken all size bytes.
struct Outcomes final : netstack::UdpReplyWriter::Outcomes {
  void Written(const Result<std::size_t>& written, std::size_t size) override {
    EXPECT_TRUE(written.has_value()) << written.error().message();
    if (written) {
      EXPECT_EQ(*written, size);
    }
  }
};

class TunUdpSegmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails without root or the TUN device, because the test creates namespaces
    // and devices.
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    if (!Succeeds("ip", {"-V"})) GTEST_SKIP() << "needs iproute2";
    // The process id in the name keeps concurrent runs from sharing one namespace.
    name_ = "marouso" + std::to_string(::getpid());
    Succeeds("ip", {"netns", "del", name_});  // a leftover of a killed run
    ASSERT_TRUE(Succeeds("ip", {"netns", "add", name_}));
    // Set only after the add succeeded, so TearDown deletes only a namespace this run made. A
    // skipped setup leaves it false.
    made_ = true;
    ASSERT_TRUE(Succeeds("ip", {"-n", name_, "link", "set", "lo", "up"}));
  }
  void TearDown() override {
    if (made_) Succeeds("ip", {"netns", "del", name_});
  }

  // Runs fn on a thread that entered the namespace, and waits for it.
  void InNamespace(const std::function<void()>& fn) { maro::testing::RunInNetns(name_, fn); }

  std::string name_;
  bool made_ = false;
};

TEST_F(TunUdpSegmentsTest, JoinedRepliesArriveAsTheDatagramsTheyWere) {
  InNamespace([&] {
    // The device is opened on the thread inside the namespace, so it belongs to that namespace.
    // Its actual name is read back below instead of assuming "mruso0".
    auto device = linux_impl::TunDevice::Open("mruso0");
    ASSERT_TRUE(device.has_value()) << device.error().message();
    if (!(*device)->AcceptsUdpSegments()) {
      GTEST_SKIP() << "the kernel has no UDP segmentation offload: " << (*device)->Description();
    }
    const std::string tun = (*device)->name();
    // Every ip command is run with -n, so the addresses land inside the test's namespace. "nodad"
    // makes the IPv6 address usable at once instead of tentative, so binding to it below can
    // succeed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"addr", "add", "192.0.2.1/24", "dev", tun},
          std::vector<std::string>{"addr", "add", "2001:db8::1/64", "dev", tun, "nodad"},
          std::vector<std::string>{"link", "set", tun, "up"}}) {
      std::vector<std::string> all = {"-n", name_};
      all.insert(all.end(), args.begin(), args.end());
      ASSERT_TRUE(Succeeds("ip", all)) << ::testing::PrintToString(all);
    }
    // Both families listen on port 40000, the destination every reply below is addressed to.
    const UniqueFd app4 = BoundSocket(false, "192.0.2.1", 40000);
    const UniqueFd app6 = BoundSocket(true, "2001:db8::1", 40000);
    ASSERT_TRUE(app4.valid() && app6.valid()) << std::strerror(errno);

    CountingAdapter adapter(**device);
    Outcomes outcomes;
    netstack::UdpReplyWriter writer(adapter, outcomes);
    // Joining must be on before anything is added, or the join counts below would prove nothing.
    ASSERT_TRUE(writer.Joining());
    // A mixed batch: runs that join (one with a shorter last datagram), runs broken by another
    // flow, sizes that can't join, a single datagram, both families.
    const struct {
      bool ipv6;
      std::string source;
      std::uint16_t port;
      std::size_t size;
      int count;
    } runs[] = {
        {false, "192.0.2.7", 1001, 1000, 5}, {false, "192.0.2.7", 1001, 300, 1},
        {true, "2001:db8::7", 1002, 1200, 4}, {false, "192.0.2.8", 1003, 500, 2},
        {false, "192.0.2.7", 1001, 1000, 1}, {true, "2001:db8::7", 1002, 700, 1},
        {true, "2001:db8::7", 1002, 900, 1},  {false, "192.0.2.7", 1001, 1, 1},
        {true, "2001:db8::8", 1004, 1400, 40},
    };
    std::vector<Received> expected4, expected6;
    int seed = 0;
    for (const auto& run : runs) {
      for (int i = 0; i < run.count; ++i, ++seed) {
        Bytes payload(run.size);
        for (std::size_t b = 0; b < payload.size(); ++b) {
          // Byte b of datagram number seed is seed × 31 + b modulo 256. For example, seed 2, byte
          // 3 gives 65. Neighbouring datagrams therefore differ, and a swap or a datagram cut at
          // the wrong boundary fails the comparison.
          payload[b] = static_cast<std::uint8_t>(seed * 31 + b);
        }
        // The remote flow is the source and the application's address on port 40000 is the
        // destination, so the kernel delivers each reply to app4 or app6.
        const auto added = writer.Add(run.ipv6, {*ParseIp(run.source), run.port},
                                      {*ParseIp(run.ipv6 ? "2001:db8::1" : "192.0.2.1"), 40000},
                                      payload);
        ASSERT_TRUE(added.has_value()) << added.error().message();
        (run.ipv6 ? expected6 : expected4).push_back({run.source, run.port, payload});
      }
    }
    // Sends the run still pending in the writer. Without it the last 40-datagram join would never
    // reach the device.
    writer.Flush();
    EXPECT_TRUE(writer.Joining());  // the kernel took every super-datagram
    // 5+1 and 4 and 2 and 40 joined; the rest one by one.
    EXPECT_EQ(adapter.joined, 4);
    EXPECT_EQ(adapter.writes, 8);

    // Each family arrives on its own socket, so order is checked within each family, not across
    // them.
    const auto got4 = Receive(app4.get(), expected4.size());
    const auto got6 = Receive(app6.get(), expected6.size());
    ASSERT_EQ(got4.size(), expected4.size());
    ASSERT_EQ(got6.size(), expected6.size());
    for (std::size_t i = 0; i < expected4.size(); ++i) EXPECT_EQ(got4[i], expected4[i]) << i;
    for (std::size_t i = 0; i < expected6.size(); ++i) EXPECT_EQ(got6[i], expected6[i]) << i;
    // Closed on the namespace thread, before the namespace is deleted in TearDown.
    ASSERT_TRUE((*device)->Close().has_value());
  });
}

}  // namespace
}  // namespace maro::platform
