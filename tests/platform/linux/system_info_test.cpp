// The system-information seam on a real machine, compared with what the system's own tools show:
// interfaces with `ip -j addr`, endpoints with `ss -tunapH`, processes with `ps`, drives with
// `df`. The network facts are taken in a network namespace the test makes (a veth pair with
// documentation addresses), entered by one thread, so nothing outside the test shows up there.
#include "platform/system_info.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/address.h"
#include "platform/linux/unique_fd.h"
#include "support/linux_netns.h"
#include "platform/process.h"

// The test's environment, handed to posix_spawnp so children inherit it.
extern char** environ;

namespace maro::platform {
namespace {

using linux_impl::UniqueFd;
using namespace std::chrono_literals;

// Runs a program and returns its output; if it cannot start, a non-fatal failure is recorded and
// "" is returned, and a non-zero exit adds a failure but still returns the output for the caller
// to parse or print.
std::string Output(const std::string& program, const std::vector<std::string>& args) {
  const auto run = SystemProcessRunner().RunWithOutput(program, args);
  if (!run) {
    ADD_FAILURE() << run.error().message();
    return {};
  }
  EXPECT_EQ(run->exit_code, 0) << program << " failed: " << run->output;
  return run->output;
}

// True only when the program started and exited with 0; used for probes and clean-ups whose
// failure is tolerated.
bool Succeeds(const std::string& program, const std::vector<std::string>& args) {
  const auto run = SystemProcessRunner().RunWithOutput(program, args);
  return run && run->exit_code == 0;
}

// Empty lines are dropped, so a trailing newline adds no empty entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Splits on any run of whitespace, so "a   b" gives two words.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A program the test starts and kills at the end (each one sleeps a bounded time by itself).
class Child {
 public:
  // The char pointers point into argv's strings, which outlive the spawn call; the pipe is
  // close-on-exec, so only the copy duplicated onto fd 1 survives in the child.
  explicit Child(const std::vector<std::string>& argv, bool read_stdout = false) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (read_stdout && ::pipe2(pipe_fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    }
    const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so once the child exits, read sees end of file instead of
    // waiting on a writer that is still open.
    if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
    out_ = UniqueFd(pipe_fds[0]);
    // A failed spawn leaves pid_ at 0, so pid() reports it and the destructor kills nothing.
    if (error != 0) pid_ = 0;
  }
  // SIGKILL, then waitpid, so no zombie is left behind whatever state the child is in.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The first line the child writes, waiting at most five seconds.
  std::string FirstLine() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    ::fcntl(out_.get(), F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
      char c;
      const ssize_t got = ::read(out_.get(), &c, 1);
      if (got == 1) {
        if (c == '\n') return line;
        line.push_back(c);
      } else if (got == 0) {
        break;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return line;
  }

 private:
  pid_t pid_ = 0;
  UniqueFd out_;
};

// A network namespace of this test's own: lo up, a veth pair "si0"/"si0p" with documentation
// addresses, a second pair "siw0"/"siw0p" without IPv6 that carries the default route, and an
// interface "sidown0" that is down and has no address.
class SystemInfoNamespaceTest : public ::testing::Test {
 protected:
  // Skips without root or iproute2; the namespace name carries the pid, so concurrent runs get
  // separate namespaces.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make a network namespace; skipping";
    }
    if (!Succeeds("ip", {"-V"}) || !Succeeds("ss", {"-V"})) {
      GTEST_SKIP() << "needs iproute2 (ip, ss); skipping";
    }
    name_ = "marosi" + std::to_string(::getpid());
    Succeeds("ip", {"netns", "del", name_});  // a leftover of a killed run
    ASSERT_TRUE(Succeeds("ip", {"netns", "add", name_}));
    // Set only once the namespace exists, so TearDown deletes only what this run made.
    made_ = true;
    // nodad makes 2001:db8::10 usable at once instead of tentative, which Bound needs when it
    // binds to it.
    const std::vector<std::vector<std::string>> setup = {
        {"link", "set", "lo", "up"},
        {"link", "add", "si0", "address", "02:00:5e:10:00:01", "type", "veth", "peer", "name",
         "si0p"},
        {"link", "set", "si0", "up"},
        {"link", "set", "si0p", "up"},
        {"addr", "add", "192.0.2.10/24", "dev", "si0"},
        {"addr", "add", "198.51.100.7/25", "dev", "si0"},
        {"addr", "add", "2001:db8::10/64", "dev", "si0", "nodad"},
        {"link", "add", "siw0", "type", "veth", "peer", "name", "siw0p"},
        {"link", "add", "sidown0", "type", "veth", "peer", "name", "sidown0p"},
    };
    // Each command gets "-n name_" in front so it acts inside the namespace; args is a copy, so
    // setup stays unchanged.
    for (auto args : setup) {
      args.insert(args.begin(), {"-n", name_});
      ASSERT_TRUE(Succeeds("ip", args)) << "ip " << ::testing::PrintToString(args);
    }
    // No IPv6 on the route's link, so nothing (router or listener reports) is sent on it by
    // itself and its packet counter shows only what the test sends.
    for (const auto* link : {"siw0", "siw0p"}) {
      ASSERT_TRUE(Succeeds("ip", {"netns", "exec", name_, "sysctl", "-q", "-w",
                                  std::string("net.ipv6.conf.") + link + ".disable_ipv6=1"}));
    }
    // The links go up only after IPv6 is off on them, so nothing is sent on them by itself as they
    // come up.
    for (const auto* link : {"siw0", "siw0p"}) {
      ASSERT_TRUE(Succeeds("ip", {"-n", name_, "link", "set", link, "up"}));
    }
    // The address that gives the later default route its source, checked as prefsrc 203.0.113.20.
    ASSERT_TRUE(Succeeds("ip", {"-n", name_, "addr", "add", "203.0.113.20/24", "dev", "siw0"}));
  }

  void TearDown() override {
    if (made_) Succeeds("ip", {"netns", "del", name_});
  }

  // Runs fn on a thread that entered the namespace, and waits for it.
  void InNamespace(const std::function<void()>& fn) { maro::testing::RunInNetns(name_, fn); }

  // Builds the arguments of "ip netns exec <name> argv…" without the program name; callers pass it
  // to Output("ip", …) or put "ip" in front.
  std::vector<std::string> Exec(const std::vector<std::string>& argv) {
    std::vector<std::string> args = {"netns", "exec", name_};
    args.insert(args.end(), argv.begin(), argv.end());
    return args;
  }

  std::string name_;
  bool made_ = false;
};

// Lower-case hex pairs joined by colons, as ip prints them: {0x02, 0x00, 0x5e} gives "02:00:5e",
// no bytes give "". pair holds ":xx" plus its terminator.
std::string HardwareText(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char pair[4];
  for (const auto byte : bytes) {
    std::snprintf(pair, sizeof pair, text.empty() ? "%02x" : ":%02x", byte);
    text += pair;
  }
  return text;
}

TEST_F(SystemInfoNamespaceTest, InterfacesAgreeWithIp) {
  Result<std::vector<Interface>> seam;
  // The listing must be taken on a thread inside the namespace, or the host's interfaces would
  // show.
  InNamespace([&] { seam = SystemInformation().Interfaces(); });
  ASSERT_TRUE(seam) << seam.error().message();

  // ip -j addr gives a JSON array with one object per link, in the system's order.
  const auto links = nlohmann::json::parse(Output("ip", {"-n", name_, "-j", "addr"}));
  std::vector<std::string> expected_names;
  for (const auto& link : links) expected_names.push_back(link.at("ifname"));
  std::vector<std::string> names;
  for (const auto& interface : *seam) names.push_back(interface.name);
  EXPECT_EQ(names, expected_names) << "the system's interfaces, in its order";

  for (const auto& link : links) {
    const std::string name = link.at("ifname");
    const auto interface = std::find_if(seam->begin(), seam->end(),
                                        [&](const Interface& i) { return i.name == name; });
    if (interface == seam->end()) continue;
    std::string mac = link.value("address", "");
    // An all-zero address or link type "none" is expected as no hardware address from the seam.
    if (mac == "00:00:00:00:00:00" || link.value("link_type", "") == "none") mac.clear();
    EXPECT_EQ(HardwareText(interface->hardware_address), mac) << name;
    // Multisets compare regardless of order but still count a duplicate address.
    std::multiset<std::string> expected;
    for (const auto& address : link.at("addr_info")) {
      expected.insert(address.at("local").get<std::string>() + "/" +
                      std::to_string(address.at("prefixlen").get<int>()));
    }
    const std::multiset<std::string> got(interface->addresses.begin(), interface->addresses.end());
    EXPECT_EQ(got, expected) << name;
  }

  // What the namespace was made with, so a tool that agrees by being empty too can't pass it.
  const auto find = [&](const std::string& name) {
    return std::find_if(seam->begin(), seam->end(),
                        [&](const Interface& i) { return i.name == name; });
  };
  ASSERT_NE(find("si0"), seam->end());
  EXPECT_EQ(HardwareText(find("si0")->hardware_address), "02:00:5e:10:00:01");
  for (const auto* address : {"192.0.2.10/24", "198.51.100.7/25", "2001:db8::10/64"}) {
    EXPECT_NE(std::ranges::find(find("si0")->addresses, address), find("si0")->addresses.end())
        << address;
  }
  ASSERT_NE(find("lo"), seam->end());
  EXPECT_TRUE(find("lo")->hardware_address.empty());
  // sidown0 is down with no address, yet as a veth it still has a six-byte hardware address.
  ASSERT_NE(find("sidown0"), seam->end());
  EXPECT_TRUE(find("sidown0")->addresses.empty());
  EXPECT_EQ(find("sidown0")->hardware_address.size(), 6u);
}

// One endpoint as both sides can say it: "tcp 2 192.0.2.10 4000".
std::string EndpointKey(Transport transport, std::int32_t state, const std::string& ip,
                        unsigned port) {
  return std::string(transport == Transport::Tcp ? "tcp" : "udp") + " " + std::to_string(state) +
         " " + ip + " " + std::to_string(port);
}

// ss's state names as the Windows TCP table numbers them; UDP has none.
std::int32_t StateNumber(const std::string& netid, const std::string& state) {
  // Unknown state names give -1, so the endpoint's key can't match the seam's and the set
  // comparison reports it.
  if (netid == "udp") return 0;
  static const std::map<std::string, std::int32_t> kStates = {
      {"CLOSE", 1},      {"LISTEN", 2},     {"SYN-SENT", 3},   {"SYN-RECV", 4},
      {"ESTAB", 5},      {"FIN-WAIT-1", 6}, {"FIN-WAIT-2", 7}, {"CLOSE-WAIT", 8},
      {"CLOSING", 9},    {"LAST-ACK", 10},  {"TIME-WAIT", 11}};
  const auto found = kStates.find(state);
  return found == kStates.end() ? -1 : found->second;
}

// "192.0.2.10:4000", "[2001:db8::10]:4000", "*:4000" (an IPv6 socket open to both families),
// "0.0.0.0%lo:53" (bound to a device): the address in the system's text form and the port.
std::pair<std::string, unsigned> SsAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  const unsigned port = static_cast<unsigned>(std::stoul(text.substr(colon + 1)));
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host == "*") return {"::", port};
  const auto address = ParseIp(host);
  return {address ? address->ToString() : host, port};
}

struct SsEntry {
  std::string key;
  std::set<std::uint32_t> pids;
};

// With -H there is no header; columns are netid, state, the two queues, local and peer address,
// then users, so words[4] is the local address. Lines with fewer than six words are skipped.
std::vector<SsEntry> ParseSs(const std::string& output) {
  std::vector<SsEntry> entries;
  for (const auto& line : Lines(output)) {
    const auto words = Words(line);
    if (words.size() < 6) continue;
    const auto [ip, port] = SsAddress(words[4]);
    SsEntry entry;
    entry.key = EndpointKey(words[0] == "tcp" ? Transport::Tcp : Transport::Udp,
                            StateNumber(words[0], words[1]), ip, port);
    // Every "pid=" is taken, since a socket shared by several processes lists each of them.
    for (auto at = line.find("pid="); at != std::string::npos; at = line.find("pid=", at + 4)) {
      entry.pids.insert(static_cast<std::uint32_t>(std::stoul(line.substr(at + 4))));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Binds to port 0 so the kernel picks the port, read back with PortOf. v6only false makes an IPv6
// socket take IPv4 too; stream sockets also listen, so they show as LISTEN.
UniqueFd Bound(int family, int type, const std::string& ip, bool v6only = true) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd.valid());
  if (family == AF_INET6) {
    const int only = v6only ? 1 : 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, ip.c_str(), &address.sin6_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << ip;
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << ip;
  }
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  return fd;
}

// Reads the bound port from either family's address structure, converted from network order.
unsigned PortOf(const UniqueFd& fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// IPv4 only; on a UDP socket connect sends nothing but fixes the peer. On failure the error
// carries strerror's text.
Status Connect(const UniqueFd& fd, const std::string& ip, unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return Fail(std::string("connect: ") + std::strerror(errno));
  }
  return {};
}

TEST_F(SystemInfoNamespaceTest, EndpointsAgreeWithSsAndNameTheirOwners) {
  // Another process's listener in the namespace, to show the owner found through its sockets.
  auto command = Exec({"python3", "-c",
                       "import socket,time\n"
                       "s=socket.socket(); s.bind(('192.0.2.10',0)); s.listen()\n"
                       "print(s.getsockname()[1], flush=True); time.sleep(30)\n"});
  // Exec leaves out the program name and Child runs argv[0], so "ip" goes first.
  command.insert(command.begin(), "ip");
  Child other(command, true);
  ASSERT_GT(other.pid(), 0) << "python3 could not be started";
  // The port the other process printed; empty means it never got a listener up.
  const std::string other_port = other.FirstLine();
  ASSERT_FALSE(other_port.empty()) << "the other process's listener did not come up";

  std::vector<UniqueFd> sockets;
  Result<std::vector<Endpoint>> seam;
  unsigned listen_port = 0, client_port = 0, dual_port = 0, udp6_port = 0;
  // Sockets are made inside the namespace and kept in a vector that outlives the lambda, so they
  // are still open while both the seam and ss list them.
  InNamespace([&] {
    sockets.push_back(Bound(AF_INET, SOCK_STREAM, "192.0.2.10"));
    listen_port = PortOf(sockets.back());
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(Connect(client, "192.0.2.10", listen_port));
    client_port = PortOf(client);
    sockets.push_back(std::move(client));
    // The accepted side of the client's connection, an established socket on listen_port, while
    // the client's own local port is client_port.
    sockets.push_back(UniqueFd(::accept4(sockets[0].get(), nullptr, nullptr, SOCK_CLOEXEC)));
    // A dual-stack listener on "::", which ss prints as "*".
    sockets.push_back(Bound(AF_INET6, SOCK_STREAM, "::", false));
    dual_port = PortOf(sockets.back());
    sockets.push_back(Bound(AF_INET6, SOCK_STREAM, "2001:db8::10"));
    sockets.push_back(Bound(AF_INET, SOCK_DGRAM, "198.51.100.7"));
    sockets.push_back(Bound(AF_INET6, SOCK_DGRAM, "2001:db8::10"));
    udp6_port = PortOf(sockets.back());
    UniqueFd connected(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A connected UDP socket, so a UDP endpoint with a peer is present as well.
    ASSERT_TRUE(Connect(connected, "192.0.2.99", 5353));
    sockets.push_back(std::move(connected));
    seam = SystemInformation().Endpoints();
  });
  ASSERT_TRUE(seam) << seam.error().message();
  // ss runs after the seam's listing while every socket is still open.
  const auto ss = ParseSs(Output("ip", Exec({"ss", "-tunapH"})));

  std::multiset<std::string> seam_keys, ss_keys;
  for (const auto& endpoint : *seam) {
    seam_keys.insert(
        EndpointKey(endpoint.transport, endpoint.state, endpoint.local_ip, endpoint.local_port));
  }
  for (const auto& entry : ss) ss_keys.insert(entry.key);
  // Multisets, so the same key seen twice must be seen twice by both.
  EXPECT_EQ(seam_keys, ss_keys);

  // Each owner is one of the processes ss names for that socket (none: the seam says 0).
  for (const auto& endpoint : *seam) {
    const auto key =
        EndpointKey(endpoint.transport, endpoint.state, endpoint.local_ip, endpoint.local_port);
    std::set<std::uint32_t> allowed;
    bool unowned = false;
    for (const auto& entry : ss) {
      if (entry.key != key) continue;
      allowed.insert(entry.pids.begin(), entry.pids.end());
      unowned = unowned || entry.pids.empty();
    }
    EXPECT_TRUE(allowed.contains(endpoint.pid) || (unowned && endpoint.pid == 0))
        << key << " owned by " << endpoint.pid;
  }

  // And what the test made, so that agreeing on nothing can't pass.
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto has = [&](Transport transport, std::int32_t state, const std::string& ip,
                       unsigned port, std::uint32_t pid) {
    return std::ranges::any_of(*seam, [&](const Endpoint& e) {
      return e.transport == transport && e.state == state && e.local_ip == ip &&
             e.local_port == port && e.pid == pid;
    });
  };
  // State 2 is LISTEN and 5 ESTAB in StateNumber's numbering; the connection shows twice, once per
  // local port.
  EXPECT_TRUE(has(Transport::Tcp, 2, "192.0.2.10", listen_port, self));
  EXPECT_TRUE(has(Transport::Tcp, 5, "192.0.2.10", client_port, self));
  EXPECT_TRUE(has(Transport::Tcp, 5, "192.0.2.10", listen_port, self));
  // The dual-stack listener must come back as "::" with its port.
  EXPECT_TRUE(has(Transport::Tcp, 2, "::", dual_port, self));
  EXPECT_TRUE(has(Transport::Udp, 0, "2001:db8::10", udp6_port, self));
  // The other process's listener must be owned by that process's pid, found through its sockets
  // rather than the test's.
  EXPECT_TRUE(has(Transport::Tcp, 2, "192.0.2.10", static_cast<unsigned>(std::stoul(other_port)),
                  static_cast<std::uint32_t>(other.pid())));
  // Table order: TCP before UDP, IPv4 before IPv6.
  std::vector<int> order;
  // Each endpoint maps to 0 for TCP over IPv4, 1 TCP over IPv6, 2 UDP over IPv4 and 3 UDP over
  // IPv6; a sorted sequence means the groups come in that order.
  for (const auto& e : *seam) order.push_back((e.transport == Transport::Udp) * 2 + e.ipv6);
  EXPECT_TRUE(std::ranges::is_sorted(order));
}

TEST_F(SystemInfoNamespaceTest, LocalAddressTowardTheResolverSendsNothing) {
  // The transmitted-packet counter of siw0, the link that carries the default route.
  const auto transmitted = [&] {
    const auto link = nlohmann::json::parse(Output("ip", {"-n", name_, "-s", "-j", "link", "show",
                                                          "siw0"}));
    return link.at(0).at("stats64").at("tx").at("packets").get<long>();
  };
  Result<std::string> unreachable, local, not_an_address;
  InNamespace([&] { unreachable = SystemInformation().LocalAddressToward("198.51.100.200"); });
  ASSERT_FALSE(unreachable) << "no route yet, yet the seam gave " << *unreachable;
  EXPECT_NE(unreachable.error().message().find("198.51.100.200:53"), std::string::npos)
      << unreachable.error().message();

  // A default route through siw0, whose source is 203.0.113.20.
  ASSERT_TRUE(Succeeds("ip", {"-n", name_, "route", "add", "default", "via", "203.0.113.1",
                              "dev", "siw0"}));
  const long before = transmitted();
  InNamespace([&] {
    local = SystemInformation().LocalAddressToward("198.51.100.200");
    not_an_address = SystemInformation().LocalAddressToward("resolver.example");
  });
  ASSERT_TRUE(local) << local.error().message();
  const auto route = nlohmann::json::parse(
      Output("ip", {"-n", name_, "-j", "route", "get", "198.51.100.200"}));
  // The seam must pick the same source address the kernel reports for that destination.
  EXPECT_EQ(*local, route.at(0).at("prefsrc").get<std::string>());
  EXPECT_EQ(*local, "203.0.113.20");
  // An unchanged counter shows the lookup sent no packet; with IPv6 off, nothing else is sent on
  // siw0 by itself.
  EXPECT_EQ(transmitted(), before) << "a datagram went out";
  // A host name is not an address and must be refused.
  EXPECT_FALSE(not_an_address);
}

// Processes whose facts ps gave the same twice, around the seam's listing, are settled; the seam
// must agree with ps on each of them.
TEST(SystemInfoTest, ProcessesAgreeWithPs) {
  if (!Succeeds("ps", {"--version"})) {
    GTEST_SKIP() << "needs ps (procps); skipping";
  }
  // sleep ends by itself after 29.5 seconds should the kill never come.
  Child sleeper({"sleep", "29.5"});
  ASSERT_GT(sleeper.pid(), 0);
  std::this_thread::sleep_for(100ms);  // let it exec
  // The trailing "=" drops headers, euser:64 widens the user column so long names are not cut, and
  // -ww lifts the line width limit.
  const std::vector<std::string> ps_args = {"-ww", "-eo", "pid=,ppid=,euser:64=,args="};
  const auto listing = [&] {
    std::map<std::uint32_t, std::string> by_pid;
    for (const auto& line : Lines(Output("ps", ps_args))) {
      // stoul skips the leading blanks and stops at the blank after the pid, so each line is keyed
      // by its pid.
      by_pid[static_cast<std::uint32_t>(std::stoul(line))] = line;
    }
    return by_pid;
  };
  const auto before = listing();
  const auto seam = SystemInformation().Processes();
  const auto after = listing();
  ASSERT_TRUE(seam) << seam.error().message();

  int compared = 0;
  for (const auto& process : *seam) {
    const auto first = before.find(process.pid);
    const auto second = after.find(process.pid);
    // Skipped when the process was missing from either listing or ps printed it differently, as it
    // may have started, ended or changed meanwhile.
    if (first == before.end() || second == after.end() || first->second != second->second) {
      continue;
    }
    const auto words = Words(first->second);
    ASSERT_GE(words.size(), 3u) << first->second;
    EXPECT_EQ(std::to_string(process.ppid), words[1]) << first->second;
    EXPECT_EQ(process.username, words[2]) << first->second;
    // ps shows the arguments joined by blanks, or "[name]" for a process without any ("[name]
    // <defunct>" for one that has ended and waits for its parent).
    std::string args;
    // Words collapsed blank runs, so a command line with double or trailing blanks or
    // non-printable bytes cannot match the rejoined text and is only counted.
    for (std::size_t i = 3; i < words.size(); ++i) args += (i > 3 ? " " : "") + words[i];
    const bool printable = std::ranges::all_of(process.cmdline, [](char c) {
      return c >= 0x20 && c < 0x7f;
    });
    const bool no_blank_runs = process.cmdline.find("  ") == std::string::npos &&
                               (process.cmdline.empty() || process.cmdline.back() != ' ');
    if (process.cmdline.empty()) {
      EXPECT_TRUE(args.starts_with("[") && (args.ends_with("]") || args.ends_with("] <defunct>")))
          << first->second;
    } else if (printable && no_blank_runs) {
      EXPECT_EQ(process.cmdline, args) << first->second;
    }
    ++compared;
  }
  // More than three comparisons, so agreement on almost nothing does not pass.
  EXPECT_GT(compared, 3);

  const auto sleeping = std::ranges::find_if(*seam, [&](const ProcessFacts& p) {
    return p.pid == static_cast<std::uint32_t>(sleeper.pid());
  });
  ASSERT_NE(sleeping, seam->end());
  EXPECT_EQ(sleeping->ppid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(sleeping->cmdline, "sleep 29.5");
  // The shell's first line names the sleep it would run; canonical resolves its links to the path
  // the seam should report.
  const auto sleep_path = Output("sh", {"-c", "command -v sleep"});
  EXPECT_EQ(sleeping->image,
            std::filesystem::canonical(sleep_path.substr(0, sleep_path.find('\n'))).string());
  EXPECT_EQ(sleeping->username, "root");
  EXPECT_TRUE(std::ranges::is_sorted(*seam, {}, &ProcessFacts::pid));
}

// Each drive is a file system df shows at that mount point, with the same size and about the
// same use (other programs write meanwhile); each block device df shows is a drive.
TEST(SystemInfoTest, DrivesAgreeWithDf) {
  if (!Succeeds("df", {"--version"})) {
    GTEST_SKIP() << "needs df (coreutils); skipping";
  }
  const auto drives = SystemInformation().Drives();
  ASSERT_TRUE(drives) << drives.error().message();
  struct DfLine {
    std::string source, type;
    std::uint64_t size = 0, used = 0;
  };
  std::map<std::string, DfLine> df;  // by mount point
  // -B1 gives sizes in bytes; the loop starts at 1 to skip the header line.
  const auto lines = Lines(Output("df", {"-B1", "--output=source,fstype,size,used,target"}));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto words = Words(lines[i]);
    if (words.size() < 5) continue;
    // The mount point is the rest of the line (it may hold blanks).
    std::size_t at = 0;
    // Each pass moves to the start of the next field and then past its end; after four, at sits
    // just after "used", so "/dev/sda1 ext4 100 50 /mnt/my disk" leaves "/mnt/my disk".
    for (int field = 0; field < 4; ++field) {
      at = lines[i].find_first_not_of(' ', at);
      at = lines[i].find(' ', at);
    }
    const std::string target = lines[i].substr(lines[i].find_first_not_of(' ', at));
    df[target] = {words[0], words[1], std::stoull(words[2]), std::stoull(words[3])};
  }
  std::set<std::string> names;
  for (const auto& drive : *drives) {
    names.insert(drive.name);
    const auto line = df.find(drive.name);
    ASSERT_NE(line, df.end()) << drive.name << " is not in df's list";
    // A drive counts as network exactly when df's source is not under /dev/.
    EXPECT_EQ(drive.kind == DriveKind::Network, !line->second.source.starts_with("/dev/"))
        << drive.name;
    const auto usage = SystemInformation().Usage(drive);
    ASSERT_TRUE(usage) << usage.error().message();
    EXPECT_EQ(usage->total, line->second.size) << drive.name;
    const std::uint64_t used = usage->total - usage->free;
    // At least 256 MiB, or 1% of the size when that is larger: a 1 TB file system allows 10 GB, a
    // 10 GB one 256 MiB.
    const std::uint64_t slack = std::max<std::uint64_t>(256ull << 20, line->second.size / 100);
    EXPECT_LE(std::max(used, line->second.used) - std::min(used, line->second.used), slack)
        << drive.name << ": seam " << used << ", df " << line->second.used;
  }
  for (const auto& [target, line] : df) {
    // Every /dev/-backed file system except devtmpfs must be among the drives.
    if (line.source.starts_with("/dev/") && line.type != "devtmpfs") {
      EXPECT_TRUE(names.contains(target)) << target << " (" << line.source << ") is no drive";
    }
  }
  // Usage of a path that does not exist must fail.
  EXPECT_FALSE(SystemInformation().Usage({"/nonexistent/maro-drive", DriveKind::Fixed}));
}

// The first processor's identification words decode to the family, model and stepping that
// lscpu shows; its name is lscpu's model name; memory agrees with free; the sample is bounded.
TEST(SystemInfoTest, ProcessorsHostAndMemoryAgreeWithTheSystemTools) {
  const auto processors = SystemInformation().Processors();
  ASSERT_TRUE(processors) << processors.error().message();
  ASSERT_FALSE(processors->empty());
  if (Succeeds("lscpu", {"-V"})) {
    std::map<std::string, std::string> lscpu;
    // lscpu prints "Key: value" lines; the value starts after the colon and its blanks, and a key
    // with nothing after it maps to "".
    for (const auto& line : Lines(Output("lscpu", {}))) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const auto value = line.find_first_not_of(' ', colon + 1);
      lscpu[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    if (lscpu.contains("Model name")) {
      EXPECT_EQ(processors->front().name, lscpu["Model name"]);
    }
#if defined(__x86_64__) || defined(__i386__)
    const std::string& id = processors->front().processor_id;
    // Sixteen upper-case hex digits; the last eight are read as eax, whose decoding below follows
    // the standard x86 layout.
    ASSERT_EQ(id.size(), 16u) << id;
    EXPECT_TRUE(std::ranges::all_of(id, [](char c) { return std::isxdigit(c) && !std::islower(c); }));
    const auto eax = static_cast<std::uint32_t>(std::stoul(id.substr(8), nullptr, 16));
    unsigned family = (eax >> 8) & 0xf;
    unsigned model = (eax >> 4) & 0xf;
    // Bits 8 to 11 hold the family and bits 4 to 7 the model; extended family (bits 20 to 27) is
    // added only for family 15, extended model (bits 16 to 19) becomes the model's high nibble for
    // family 6 or 15 and up. eax 0x000906EA gives family 6, model 0x9E (158), stepping 10.
    if (family == 0xf) family += (eax >> 20) & 0xff;
    if (family == 6 || family >= 0xf) model += ((eax >> 16) & 0xf) << 4;
    EXPECT_EQ(std::to_string(family), lscpu["CPU family"]);
    EXPECT_EQ(std::to_string(model), lscpu["Model"]);
    EXPECT_EQ(std::to_string(eax & 0xf), lscpu["Stepping"]);
#endif
  }

  const auto host = SystemInformation().Host();
  ASSERT_TRUE(host) << host.error().message();
  // uname prints the name followed by a newline.
  EXPECT_EQ(host->hostname + "\n", Output("uname", {"-n"}));
  const std::string version = std::to_string(host->major) + "." + std::to_string(host->minor) +
                              "." + std::to_string(host->build);
  // A release such as "6.1.0-…" must begin with major.minor.build.
  EXPECT_TRUE(Output("uname", {"-r"}).starts_with(version)) << version;

  const auto memory = SystemInformation().Memory();
  ASSERT_TRUE(memory) << memory.error().message();
  const auto free_lines = Lines(Output("free", {"-b"}));
  ASSERT_GE(free_lines.size(), 2u);
  // The second line is the Mem row: total at index 1, available at index 6.
  const auto figures = Words(free_lines[1]);  // Mem: total used free shared buff/cache available
  ASSERT_GE(figures.size(), 7u);
  EXPECT_EQ(memory->total, std::stoull(figures[1]));
  const double available = static_cast<double>(std::stoull(figures[6]));
  // Memory moves meanwhile, so available may differ by 5% plus 64 MiB.
  EXPECT_NEAR(static_cast<double>(memory->available), available, available * 0.05 + (64 << 20));
  EXPECT_LE(memory->available, memory->total);

  // One busy thread for the whole sample: at least a good part of one processor's share shows.
  std::atomic<bool> stop{false};
  // Spins until told to stop, and for no more than two seconds even if the stop never comes.
  std::thread busy([&] {
    const auto end = std::chrono::steady_clock::now() + 2s;  // bounded on its own
    while (!stop && std::chrono::steady_clock::now() < end) {
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const auto use = SystemInformation().ProcessorUse(300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  busy.join();
  ASSERT_TRUE(use) << use.error().message();
  // The sample must really span its 300ms interval.
  EXPECT_GE(took, 300ms);
  EXPECT_LE(*use, 100.0);
  // One processor's share of the whole: with 8 processors that is 12.5%, and at least half of it,
  // 6.25%, must show.
  const double one_processor = 100.0 / std::max(1u, std::thread::hardware_concurrency());
  EXPECT_GE(*use, one_processor / 2) << "a busy thread did not show";
}

}  // namespace
}  // namespace maro::platform
