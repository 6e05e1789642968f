// Stop events on Linux: SIGINT, SIGTERM and SIGHUP, blocked in every thread and taken by one
// thread of the watch's own with sigwait, so that the stop runs as ordinary code (it takes
// locks, runs programs and logs, none of which a signal handler may do).
#include "platform/stop_events.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace maro::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

class SignalWatch final : public StopEventWatch {
 public:
  explicit SignalWatch(std::function<void(std::string_view)> stop) : stop_(std::move(stop)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SignalWatch() override {
    ending_.store(true);
    // A stop signal sent to the watch's thread alone wakes its sigwait; it is not handled.
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void Run() {
    const sigset_t set = StopSignals();
    // Already blocked when HoldStopEvents ran first; made sure of for this thread in any case.
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    while (!ending_.load()) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;  // only EINVAL, for a bad set
      if (ending_.load()) break;
      stop_(SignalName(signal));
      DropPending(set);
    }
  }

  // The signals that came while stop ran: the stop they ask for has just been done. Pending
  // standard signals don't queue, so there are at most a few.
  static void DropPending(const sigset_t& set) {
    const timespec now{0, 0};
    for (int i = 0; i < 8 && ::sigtimedwait(&set, nullptr, &now) > 0; ++i) {
    }
  }

  std::function<void(std::string_view)> stop_;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

}  // namespace

void HoldStopEvents() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<StopEventWatch>> WatchStopEvents(
    std::function<void(std::string_view event)> stop) {
  if (!stop) return Fail("stop events: no stop to run");
  try {
    return std::make_unique<SignalWatch>(std::move(stop));
  } catch (const std::system_error& error) {
    return Fail(std::string("stop events: start the signal thread: ") + error.what());
  }
}

}  // namespace maro::platform
