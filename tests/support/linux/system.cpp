/*
 * Implements the Linux side of the test system helpers: environment changes, a bind probe, process
 * and descriptor checks read from /proc, and DescriptorExhaustion. DescriptorExhaustion lowers the
 * process's open-file limit and fills every descriptor below it until it is released.
 */
#include "support/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace maro::testing {

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) {
  ::unsetenv(name.c_str());
}

bool WindowsBuild() {
  return false;
}

BindAttempt BindPlainSocket(bool stream, const std::string& address, std::uint16_t port,
                            bool reuse_address, bool reuse_port) {
  // A TCP endpoint is used only to build the socket address; the same address also serves datagram
  // sockets.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
  const int fd = ::socket(endpoint.address().is_v6() ? AF_INET6 : AF_INET,
                          (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return {BindOutcome::Failed, std::strerror(errno)};
  const int yes = 1;
  if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  const int bound = ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  // errno is saved before close, because close may overwrite it.
  const int error = errno;
  ::close(fd);
  if (bound == 0) return {BindOutcome::Bound, ""};
  if (error == EADDRINUSE) return {BindOutcome::InUse, ""};
  if (error == EADDRNOTAVAIL) return {BindOutcome::AddressNotAvailable, ""};
  return {BindOutcome::Failed, std::strerror(error)};
}

bool SystemHasReusePort() {
  return true;
}

std::optional<std::size_t> OpenHandleCount() {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/self/fd", error);
  if (error) return std::nullopt;
  return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

bool ProcessRuns(int pid) {
  // Signal 0 delivers nothing and only checks; a process that this one may not signal also reads
  // as not running.
  return ::kill(pid, 0) == 0;
}

std::string TestProgramPath() {
  return std::filesystem::canonical("/proc/self/exe").string();
}

struct DescriptorExhaustion::Held {
  rlimit saved{};
  bool lowered = false;
  std::vector<int> fds;
};

bool DescriptorExhaustion::Possible() {
  return true;
}

DescriptorExhaustion::DescriptorExhaustion() : held_(new Held) {
  ::getrlimit(RLIMIT_NOFILE, &held_->saved);
  int highest = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      // The entries "." and ".." parse as 0, which leaves the maximum unchanged.
      highest = std::max(highest, std::atoi(entry->d_name));
    }
    ::closedir(dir);
  }
  const int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  rlimit lowered = held_->saved;
  // Example: with descriptors up to 10 open, the soft limit becomes 42, so numbers 0 to 41 can be
  // used before further opens fail with EMFILE.
  lowered.rlim_cur = static_cast<rlim_t>(highest + 32);
  held_->lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  if (seed >= 0) held_->fds.push_back(seed);
  // Bounded by the lowered limit itself: every number below it is taken by then.
  for (int i = 0; held_->lowered && seed >= 0 && i < highest + 32; ++i) {
    const int fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      // exhausted_ is set only when the limit stopped duplication, not when some other error did.
      exhausted_ = errno == EMFILE;
      break;
    }
    held_->fds.push_back(fd);
  }
}

DescriptorExhaustion::~DescriptorExhaustion() {
  Release();
  delete held_;
}

// A second call does nothing more, because the list is cleared and lowered is reset, so the
// destructor's call after an explicit Release has no effect.
void DescriptorExhaustion::Release() {
  for (const int fd : held_->fds) ::close(fd);
  held_->fds.clear();
  // The limit saved before lowering is restored, and only if the lowering succeeded.
  if (held_->lowered) ::setrlimit(RLIMIT_NOFILE, &held_->saved);
  held_->lowered = false;
}

}  // namespace maro::testing
