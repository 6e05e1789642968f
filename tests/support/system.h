// What tests need from the system they run on, where Linux and Windows differ
// (support/linux/, support/win32/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace maro::testing {

// Sets or removes a variable of this process's environment (seen by getenv and by the
// programs it starts).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Whether this is the Windows build (its paths, its sockets, no fork).
bool WindowsBuild();

// Whether the process with this id still runs.
bool ProcessRuns(int pid);

// How many descriptors (Windows: handles) this process has open, where the system tells.
std::optional<std::size_t> OpenHandleCount();

// A plain socket of the system's own (a stream or datagram one) bound to address and port,
// with SO_REUSEADDR and SO_REUSEPORT as asked, then closed: whether the system let it take the
// port. SO_REUSEPORT exists only where SystemHasReusePort().
enum class BindOutcome { Bound, InUse, AddressNotAvailable, Failed };
struct BindAttempt {
  BindOutcome outcome = BindOutcome::Failed;
  std::string error;  // the system's text when Failed
};
BindAttempt BindPlainSocket(bool stream, const std::string& address, std::uint16_t port,
                            bool reuse_address, bool reuse_port);
bool SystemHasReusePort();

// The running test program's own file.
std::string TestProgramPath();

// Holds every descriptor the process may still open, under a lowered soft limit, until
// Release: accepting a connection then fails with EMFILE. Only where the system has such a
// limit (Possible()); elsewhere exhausted() stays false.
class DescriptorExhaustion {
 public:
  static bool Possible();
  DescriptorExhaustion();
  ~DescriptorExhaustion();
  DescriptorExhaustion(const DescriptorExhaustion&) = delete;
  DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

  bool exhausted() const { return exhausted_; }
  void Release();

 private:
  struct Held;
  Held* held_ = nullptr;
  bool exhausted_ = false;
};

}  // namespace maro::testing
