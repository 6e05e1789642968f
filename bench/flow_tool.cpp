// Traffic ends for the path benchmark (bench/paths_bench.py): a byte source behind the gateway,
// warm clients (the trust store loaded once, one TLS context for every flow), and a UDP sender
// and counting sink. Every figure is printed as one JSON object on standard output.
//
//   flow_tool serve PORT                      answers each 8-byte request (a big-endian count N)
//                                             with N bytes, as often as asked, on every flow
//   flow_tool get HOST PORT BYTES FLOWS [--tls CA]
//                                             FLOWS parallel flows share BYTES; wall time of all
//   flow_tool setup HOST PORT COUNT [--tls CA] [--resume] [--seconds S]
//                                             COUNT flows one after the other (or as many as
//                                             fit in S seconds): connect, (TLS handshake), ask
//                                             1 byte, first byte; latency each
//   flow_tool idle HOST PORT COUNT            opens COUNT flows (1 byte each, to know they are
//                                             through) and holds them until standard input ends
//   flow_tool udpsink PORT                    counts datagrams until none came for a second
//   flow_tool udpsend HOST PORT COUNT SIZE [--pps RATE]
//                                             sends COUNT datagrams of SIZE bytes in batches of
//                                             32, or at most RATE a second in batches of one per
//                                             10,000 a second
//   flow_tool udpreply PORT COUNT SIZE [--pps RATE] [--token TOKEN]
//                                             a gateway's side of the reply direction: waits
//                                             for the first datagram, then sends COUNT replies
//                                             of SIZE payload bytes to where it came from, as
//                                             udpsend paces them; with TOKEN they are the UDP
//                                             relay's data replies (session of the datagram
//                                             received, its endpoints swapped), else plain
//   flow_tool udprecv HOST PORT               asks (a datagram every 100 ms until one comes
//                                             back), then counts datagrams until none came for
//                                             a second
//
// Every run stops by itself: --deadline SECONDS (default 120) ends the process with status 3.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/crypto.h"
#include "proxy/protocol/header.h"
#include "proxy/protocol/messages.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "flow_tool: %s (%s)\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

sockaddr_storage Resolve(const std::string& host, const std::string& port, int type,
                         socklen_t& len) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    errno = EINVAL;
    Fail("bad address " + host + ":" + port);
  }
  sockaddr_storage out{};
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return out;
}

void SetTimeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One client flow: a connected socket, with TLS over it when the run has a context.
struct Flow {
  int fd = -1;
  SSL* ssl = nullptr;

  ~Flow() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
  }

  bool WriteAll(const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
      const long n = ssl ? SSL_write(ssl, p, static_cast<int>(len))
                         : send(fd, p, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }

  long Read(void* data, std::size_t len) {
    return ssl ? SSL_read(ssl, data, static_cast<int>(std::min<std::size_t>(len, 1 << 30)))
               : recv(fd, data, len, 0);
  }

  bool Ask(std::uint64_t bytes) {
    unsigned char req[8];
    for (int i = 0; i < 8; ++i) req[i] = static_cast<unsigned char>(bytes >> (56 - 8 * i));
    return WriteAll(req, sizeof req);
  }
};

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  SSL_CTX* ctx = nullptr;
};

bool Open(const Target& target, Flow& flow, SSL_SESSION* resume = nullptr) {
  flow.fd = socket(target.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (flow.fd < 0) return false;
  SetTimeouts(flow.fd, 20);
  const int one = 1;
  setsockopt(flow.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(flow.fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len) != 0) {
    return false;
  }
  if (!target.ctx) return true;
  flow.ssl = SSL_new(target.ctx);
  SSL_set_fd(flow.ssl, flow.fd);
  if (resume) SSL_set_session(flow.ssl, resume);
  return SSL_connect(flow.ssl) == 1;
}

// The session tickets the gateway gave and no flow has used yet, newest last: each flow of a
// --resume run offers one (a TLS 1.3 ticket is good for one resumption). The flows of a
// parallel run get their tickets on threads of their own.
std::mutex sessions_mutex;
std::vector<SSL_SESSION*> unused_sessions;

int KeepSession(SSL*, SSL_SESSION* session) {
  const std::lock_guard lock(sessions_mutex);
  if (unused_sessions.size() >= 8) {
    SSL_SESSION_free(unused_sessions.front());
    unused_sessions.erase(unused_sessions.begin());
  }
  unused_sessions.push_back(session);
  return 1;  // ours now
}

// The newest unused ticket, or none; the caller frees it after offering it.
SSL_SESSION* TakeSession() {
  const std::lock_guard lock(sessions_mutex);
  if (unused_sessions.empty()) return nullptr;
  SSL_SESSION* session = unused_sessions.back();
  unused_sessions.pop_back();
  return session;
}

SSL_CTX* MakeContext(const std::string& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr) != 1) {
    ERR_print_errors_fp(stderr);
    Fail("cannot load " + ca_file);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepSession);
  return ctx;
}

int Serve(int port) {
  RaiseFileLimit();
  const int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  const int zero = 0;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 4096) != 0) {
    Fail("cannot listen");
  }
  fcntl(lfd, F_SETFL, O_NONBLOCK);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct Conn {
    unsigned char req[8];
    int have = 0;
    std::uint64_t remaining = 0;
  };
  std::unordered_map<int, Conn> conns;
  static char zeros[256 << 10];
  std::printf("{\"ready\": true}\n");
  std::fflush(stdout);
  std::vector<epoll_event> events(256);
  for (;;) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1000);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          conns[c] = Conn{};
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      Conn& conn = conns[fd];
      bool closed = false;
      if (conn.remaining == 0) {
        const long r = recv(fd, conn.req + conn.have, 8 - conn.have, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          closed = true;
        } else if (r > 0 && (conn.have += static_cast<int>(r)) == 8) {
          for (unsigned char b : conn.req) conn.remaining = (conn.remaining << 8) | b;
          conn.have = 0;
        }
      }
      while (!closed && conn.remaining > 0) {
        const long w = send(fd, zeros, std::min<std::uint64_t>(conn.remaining, sizeof zeros),
                            MSG_NOSIGNAL);
        if (w < 0) {
          if (errno != EAGAIN) closed = true;
          break;
        }
        conn.remaining -= static_cast<std::uint64_t>(w);
      }
      if (closed) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        conns.erase(fd);
        continue;
      }
      epoll_event cev{};
      cev.events = conn.remaining > 0 ? EPOLLOUT : EPOLLIN;
      cev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
    }
  }
}

int Get(const Target& target, std::uint64_t bytes, int flows) {
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> got{0};
  std::atomic<int> failed{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  const std::uint64_t each = bytes / static_cast<std::uint64_t>(flows);
  for (int i = 0; i < flows; ++i) {
    threads.emplace_back([&] {
      Flow flow;
      const bool opened = Open(target, flow);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      if (!opened || !flow.Ask(each)) {
        failed.fetch_add(1);
        return;
      }
      std::vector<char> buf(256 << 10);
      std::uint64_t mine = 0;
      while (mine < each) {
        const long n = flow.Read(buf.data(), buf.size());
        if (n <= 0) break;
        mine += static_cast<std::uint64_t>(n);
      }
      got.fetch_add(mine);
      if (mine < each) failed.fetch_add(1);
    });
  }
  while (ready.load() < flows) std::this_thread::yield();
  const auto start = Clock::now();
  go.store(true);
  for (auto& t : threads) t.join();
  const double secs = Seconds(start, Clock::now());
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"failed\": %d}\n",
              static_cast<unsigned long long>(got.load()), secs, failed.load());
  return failed.load() ? 1 : 0;
}

int Setup(const Target& target, int count, bool resume, double seconds) {
  std::vector<double> lat;
  int resumed = 0;
  int failed = 0;
  const auto begin = Clock::now();
  for (int i = 0; i < count && (seconds <= 0 || Seconds(begin, Clock::now()) < seconds); ++i) {
    const auto start = Clock::now();
    Flow flow;
    char byte = 0;
    SSL_SESSION* offer = resume ? TakeSession() : nullptr;
    const bool ok = Open(target, flow, offer) && flow.Ask(1) && flow.Read(&byte, 1) == 1;
    if (offer) SSL_SESSION_free(offer);  // the connection holds its own reference
    if (!ok) {
      ++failed;
      continue;
    }
    lat.push_back(Seconds(start, Clock::now()) * 1e6);
    if (flow.ssl) resumed += SSL_session_reused(flow.ssl);
  }
  std::printf("{\"failed\": %d, \"resumed\": %d, \"latency_us\": [", failed, resumed);
  for (std::size_t i = 0; i < lat.size(); ++i) std::printf("%s%.1f", i ? ", " : "", lat[i]);
  std::printf("]}\n");
  return failed ? 1 : 0;
}

int Idle(const Target& target, int count) {
  RaiseFileLimit();
  std::vector<Flow> flows(static_cast<std::size_t>(count));
  int open = 0;
  const auto start = Clock::now();
  for (auto& flow : flows) {
    char byte = 0;
    if (!Open(target, flow) || !flow.Ask(1) || flow.Read(&byte, 1) != 1) break;
    ++open;
    if (open % 1000 == 0) {
      std::fprintf(stderr, "  idle flows open: %d of %d\n", open, count);
    }
  }
  std::printf("{\"open\": %d, \"seconds\": %.3f}\n", open, Seconds(start, Clock::now()));
  std::fflush(stdout);
  char line[16];
  while (read(0, line, sizeof line) > 0) {
  }
  return open == count ? 0 : 1;
}

int UdpSink(int port) {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int zero = 0;
  const int rcvbuf = 8 << 20;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("cannot bind");
  std::printf("{\"ready\": true}\n");
  std::fflush(stdout);
  constexpr int kBatch = 64;
  static char bufs[kBatch][2048];
  mmsghdr msgs[kBatch]{};
  iovec iov[kBatch]{};
  sockaddr_storage peers[kBatch]{};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {bufs[i], sizeof bufs[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &peers[i];
  }
  std::uint64_t count = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  int wait_ms = 30000;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) break;
    for (int i = 0; i < kBatch; ++i) msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
    const int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    last = Clock::now();
    if (count == 0) first = last;
    for (int i = 0; i < n; ++i) {
      // Like a live gateway, answer now and then (the first 16 bytes, status 1), so that a
      // relay's liveness check sees its gateway.
      if ((count + static_cast<std::uint64_t>(i)) % 1000 == 0 && msgs[i].msg_len >= 16) {
        char reply[18];
        std::memcpy(reply, bufs[i], 16);
        reply[16] = 0;
        reply[17] = 1;
        sendto(fd, reply, sizeof reply, MSG_DONTWAIT,
               reinterpret_cast<sockaddr*>(&peers[i]), msgs[i].msg_hdr.msg_namelen);
      }
    }
    count += static_cast<std::uint64_t>(n);
    wait_ms = 1000;
  }
  const double span = count > 1 ? Seconds(first, last) : 0;
  std::printf("{\"count\": %llu, \"rate\": %.0f}\n", static_cast<unsigned long long>(count),
              span > 0 ? static_cast<double>(count - 1) / span : 0.0);
  return 0;
}

// Sends count copies of datagram on the connected fd, for at most 30 s: the count sent. Paced
// (pps > 0): never ahead of the offered rate, in small batches spread out evenly (one per 10,000
// offered a second); unpaced: batches of 32.
long SendPaced(int fd, const std::vector<std::uint8_t>& datagram, long count, long pps,
               double& secs) {
  constexpr int kBatch = 32;
  mmsghdr msgs[kBatch]{};
  iovec iov[kBatch]{};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  long sent = 0;
  const auto start = Clock::now();
  while (sent < count && Seconds(start, Clock::now()) < 30) {
    if (pps > 0) {
      const double due = static_cast<double>(sent) / static_cast<double>(pps);
      const double now = Seconds(start, Clock::now());
      if (due > now) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
    }
    const long batch = pps > 0 ? std::clamp<long>(pps / 10000, 1, kBatch) : kBatch;
    const int want = static_cast<int>(std::min<long>(batch, count - sent));
    const int n = sendmmsg(fd, msgs, want, 0);
    if (n > 0) {
      sent += n;
    } else if (errno == ENOBUFS || errno == EAGAIN || errno == ECONNREFUSED) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    } else {
      Fail("send");
    }
  }
  secs = Seconds(start, Clock::now());
  return sent;
}

int UdpSend(const std::string& host, const std::string& port, long count, int size, long pps) {
  socklen_t len = 0;
  const sockaddr_storage addr = Resolve(host, port, SOCK_DGRAM, len);
  const int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) Fail("cannot connect");
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(size), 'x');
  double secs = 0;
  const long sent = SendPaced(fd, payload, count, pps, secs);
  std::printf("{\"sent\": %ld, \"seconds\": %.6f, \"rate\": %.0f}\n", sent, secs,
              secs > 0 ? static_cast<double>(sent) / secs : 0.0);
  return 0;
}

int UdpReply(int port, long count, int size, long pps, const std::string& token) {
  namespace pp = maro::proxy::protocol;
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int zero = 0;
  const int sndbuf = 8 << 20;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("cannot bind");
  std::printf("{\"ready\": true}\n");
  std::fflush(stdout);
  std::vector<std::uint8_t> first(70000);
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  const ssize_t n = recvfrom(fd, first.data(), first.size(), 0,
                             reinterpret_cast<sockaddr*>(&peer), &peer_len);
  if (n < 0) Fail("receive");
  first.resize(static_cast<std::size_t>(n));
  const std::vector<std::uint8_t> payload(static_cast<std::size_t>(size), 'x');
  std::vector<std::uint8_t> reply = payload;
  if (!token.empty()) {
    // Opened as a gateway opens it: digest, then the header under the token.
    const maro::ByteView all(first);
    if (all.size() < pp::kMinDataReplySize) Fail("datagram too short for the relay's form");
    const auto signed_part = all.first(all.size() - pp::kDigestSize);
    const auto plain = maro::AesCBCDecrypt(signed_part.subspan(pp::kSessionIdSize),
                                           maro::AsBytes(token));
    if (!plain) Fail("decrypt: " + plain.error().message());
    const auto header = pp::ReadHeader(*plain);
    if (!header || !header->source || !header->destination) Fail("no header with endpoints");
    pp::SessionId session{};
    std::copy_n(first.begin(), session.size(), session.begin());
    const std::uint8_t family = header->destination->ip.To4() && header->source->ip.To4()
                                    ? pp::kFamilyUDPv4
                                    : pp::kFamilyUDPv6;
    const auto reply_header = pp::FormatHeader(family, *header->destination, *header->source);
    if (!reply_header) Fail("header: " + reply_header.error().message());
    const auto sealed = pp::AppUDPDatagram(session, maro::AsBytes(token), *reply_header, payload);
    if (!sealed) Fail("seal: " + sealed.error().message());
    reply.assign(sealed->begin(), sealed->end());
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), peer_len) != 0) Fail("connect");
  double secs = 0;
  const long sent = SendPaced(fd, reply, count, pps, secs);
  std::printf("{\"sent\": %ld, \"seconds\": %.6f, \"rate\": %.0f}\n", sent, secs,
              secs > 0 ? static_cast<double>(sent) / secs : 0.0);
  return 0;
}

int UdpRecv(const std::string& host, const std::string& port) {
  socklen_t len = 0;
  const sockaddr_storage addr = Resolve(host, port, SOCK_DGRAM, len);
  const int fd = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int rcvbuf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) Fail("cannot connect");
  constexpr int kBatch = 64;
  static char bufs[kBatch][2048];
  mmsghdr msgs[kBatch]{};
  iovec iov[kBatch]{};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {bufs[i], sizeof bufs[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t count = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  const auto start = Clock::now();
  for (;;) {
    if (count == 0) {
      if (Seconds(start, Clock::now()) > 20) break;
      static_cast<void>(send(fd, "ask", 3, MSG_DONTWAIT));  // lost ones are asked again
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, count == 0 ? 100 : 1000) <= 0) {
      if (count == 0) continue;
      break;
    }
    const int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    last = Clock::now();
    if (count == 0) first = last;
    count += static_cast<std::uint64_t>(n);
  }
  const double span = count > 1 ? Seconds(first, last) : 0;
  std::printf("{\"count\": %llu, \"rate\": %.0f}\n", static_cast<unsigned long long>(count),
              span > 0 ? static_cast<double>(count - 1) / span : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string ca_file;
  std::string token;
  bool resume = false;
  long pps = 0;
  double seconds = 0;
  int deadline = 120;
  std::vector<std::string> pos;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--tls" && i + 1 < args.size()) {
      ca_file = args[++i];
    } else if (args[i] == "--deadline" && i + 1 < args.size()) {
      deadline = std::atoi(args[++i].c_str());
    } else if (args[i] == "--seconds" && i + 1 < args.size()) {
      seconds = std::atof(args[++i].c_str());
    } else if (args[i] == "--pps" && i + 1 < args.size()) {
      pps = std::atol(args[++i].c_str());
    } else if (args[i] == "--token" && i + 1 < args.size()) {
      token = args[++i];
    } else if (args[i] == "--resume") {
      resume = true;
    } else {
      pos.push_back(args[i]);
    }
  }
  auto need = [&](std::size_t n) {
    if (pos.size() != n) {
      std::fputs("usage: see the head of bench/flow_tool.cpp\n", stderr);
      std::exit(2);
    }
  };
  if (pos.empty()) need(1);
  std::signal(SIGPIPE, SIG_IGN);
  // The hard stop: whatever the peers do, the run ends.
  std::signal(SIGALRM, [](int) { _exit(3); });
  alarm(static_cast<unsigned>(std::max(1, deadline)));
  const std::string& mode = pos[0];
  if (mode == "serve") {
    need(2);
    return Serve(std::atoi(pos[1].c_str()));
  }
  if (mode == "udpsink") {
    need(2);
    return UdpSink(std::atoi(pos[1].c_str()));
  }
  if (mode == "udpsend") {
    need(5);
    return UdpSend(pos[1], pos[2], std::atol(pos[3].c_str()), std::atoi(pos[4].c_str()),
                   pps);
  }
  if (mode == "udpreply") {
    need(4);
    return UdpReply(std::atoi(pos[1].c_str()), std::atol(pos[2].c_str()),
                    std::atoi(pos[3].c_str()), pps, token);
  }
  if (mode == "udprecv") {
    need(3);
    return UdpRecv(pos[1], pos[2]);
  }
  Target target;
  if (mode == "get" || mode == "setup" || mode == "idle") {
    need(mode == "get" ? 5 : 4);
    target.addr = Resolve(pos[1], pos[2], SOCK_STREAM, target.len);
    if (!ca_file.empty()) target.ctx = MakeContext(ca_file);
  }
  if (mode == "get") {
    return Get(target, std::strtoull(pos[3].c_str(), nullptr, 10), std::max(1, std::atoi(pos[4].c_str())));
  }
  if (mode == "setup") return Setup(target, std::atoi(pos[3].c_str()), resume, seconds);
  if (mode == "idle") return Idle(target, std::atoi(pos[3].c_str()));
  need(0);
  return 2;
}
