// Stop events on Windows: the console control events, through SetConsoleCtrlHandler. The system
// calls the handler on a thread of its own for each event; the stop runs on the watch's own
// thread, so Ctrl+C and Ctrl+Break are answered at once. For a closed console window, a log-off
// or a shut-down the system ends the process as soon as the handler returns (and after about
// five seconds regardless): there the handler waits for the stop, within that time.
//
// Windows calls no console handler for log-off and shut-down in a process that has loaded
// user32.dll or gdi32.dll (the engine does); such a process learns of them only through a
// top-level window's messages. The watch therefore also keeps a hidden window, whose
// WM_ENDSESSION runs the same stop and waits for it as the handler does for a log-off.
#include "platform/stop_events.h"

#include "common/log.h"
#include "platform/win32/end_session_window.h"
#include "platform/win32/win_util.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace maro::platform {
namespace {

const char* EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
      return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
      return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
      return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
      return "CTRL_SHUTDOWN_EVENT";
    default:
      return nullptr;
  }
}

// Runs the stop on a thread of its own, one request at a time.
class StopWorker {
 public:
  explicit StopWorker(std::function<void(std::string_view)> stop) : stop_(std::move(stop)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StopWorker() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  StopWorker(const StopWorker&) = delete;
  StopWorker& operator=(const StopWorker&) = delete;

  // Asks for a stop unless one is asked for or running; then waits up to `wait` until none is
  // (zero: returns at once). True when no stop is left running.
  bool Request(const char* event, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (ending_) return true;
    if (pending_ == nullptr && !running_) {
      pending_ = event;
      changed_.notify_all();
    }
    return changed_.wait_for(lock, wait,
                             [this] { return ending_ || (pending_ == nullptr && !running_); });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ending_ || pending_ != nullptr; });
      if (ending_) return;
      const std::string event = pending_;
      running_ = true;
      lock.unlock();
      stop_(event);
      lock.lock();
      running_ = false;
      pending_ = nullptr;  // events that came meanwhile were not recorded
      changed_.notify_all();
    }
  }

  std::function<void(std::string_view)> stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* pending_ = nullptr;
  bool running_ = false;
  bool ending_ = false;
  std::thread thread_;
};

// The watch the handler serves; one at a time. The handler holds its own reference while it
// waits, so the watch can end meanwhile.
std::mutex current_mutex;
std::shared_ptr<StopWorker> current;

std::shared_ptr<StopWorker> Current() {
  const std::lock_guard lock(current_mutex);
  return current;
}

// For the events after which the system ends the process as soon as their handler returns: runs
// the stop and holds the handler up to kStopEventWait. Once the stop is done the program ends by
// itself (and with its own status) as soon as its main thread gets there: that is waited for
// too, within the same time. False when no watch is there to stop.
bool StopBeforeTheProcessEnds(const char* event) {
  std::shared_ptr<StopWorker> worker = Current();
  if (!worker) return false;
  const auto until = std::chrono::steady_clock::now() + kStopEventWait;
  worker->Request(event, kStopEventWait);
  worker.reset();  // the watch can end meanwhile
  std::this_thread::sleep_until(until);
  return true;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const char* name = EventName(event);
  if (name == nullptr) return FALSE;  // the next handler, or the system's default
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    std::shared_ptr<StopWorker> worker = Current();
    if (!worker) return FALSE;
    worker->Request(name, std::chrono::milliseconds::zero());
    return TRUE;
  }
  return StopBeforeTheProcessEnds(name) ? TRUE : FALSE;
}

// Registered once and never removed: without a watch it passes every event on, and removing
// it could wait for a handler that is waiting itself.
std::once_flag registered;
bool registered_ok = false;
DWORD register_error = 0;

class ConsoleWatch final : public StopEventWatch {
 public:
  explicit ConsoleWatch(std::unique_ptr<win32_impl::EndSessionWindow> window)
      : window_(std::move(window)) {}
  ~ConsoleWatch() override {
    std::shared_ptr<StopWorker> worker;
    {
      const std::lock_guard lock(current_mutex);
      worker = std::move(current);
    }
    // From here on the window's WM_ENDSESSION finds no watch and returns at once; one that
    // found it is waiting, and the window lets it be (see ~EndSessionWindow).
    window_.reset();
    // A handler still waiting holds its own reference; the worker's thread ends with the last
    // one, after a stop in progress has returned.
  }

 private:
  std::unique_ptr<win32_impl::EndSessionWindow> window_;
};

}  // namespace

void HoldStopEvents() {}

Result<std::unique_ptr<StopEventWatch>> WatchStopEvents(
    std::function<void(std::string_view event)> stop) {
  if (!stop) return Fail("stop events: no stop to run");
  std::shared_ptr<StopWorker> worker;
  try {
    worker = std::make_shared<StopWorker>(std::move(stop));
  } catch (const std::system_error& error) {
    return Fail(std::string("stop events: start the stop thread: ") + error.what());
  }
  std::call_once(registered, [] {
    registered_ok = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
    if (!registered_ok) register_error = ::GetLastError();
  });
  if (!registered_ok) {
    return Fail("stop events: SetConsoleCtrlHandler: " + win32_impl::ErrorText(register_error));
  }
  {
    const std::lock_guard lock(current_mutex);
    if (current) return Fail("stop events: already watched");
    current = std::move(worker);
  }
  // Log-off and shut-down. Without the window the console handler still takes Ctrl+C, Ctrl+Break
  // and a closed console window.
  auto window = win32_impl::EndSessionWindow::Open(
      [](const char* event) { StopBeforeTheProcessEnds(event); });
  if (!window) {
    logging::Error("stop events: ", window.error(),
                   "; a log-off or shut-down will end the engine without its orderly stop");
    return std::unique_ptr<StopEventWatch>(std::make_unique<ConsoleWatch>(nullptr));
  }
  return std::unique_ptr<StopEventWatch>(std::make_unique<ConsoleWatch>(std::move(*window)));
}

}  // namespace maro::platform
