// The system's requests that the program end: Ctrl+C and Ctrl+Break, its console window
// closed, the user logging off, the system shutting down (Windows); SIGINT, SIGTERM and SIGHUP
// (Linux). A watch turns each into a call of the program's own orderly stop instead of the
// system's default, which ends the process on the spot.
//
//   platform::HoldStopEvents();                       // first thing in main
//   ...
//   auto watch = platform::WatchStopEvents([&](std::string_view event) { Stop(); });
//   ...                                               // the watch ends when destroyed
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "common/result.h"

namespace maro::platform {

// Call first in main, while the process has a single thread. Linux: the stop signals are
// blocked in the calling thread, so every thread started later inherits the block and only a
// watch takes them; one that comes before the watch exists waits for it. (Programs started
// later get a clean signal mask, see process.h.) Windows: nothing to do.
void HoldStopEvents();

class StopEventWatch {
 public:
  virtual ~StopEventWatch() = default;
};

// How long Windows' handler waits for stop after the console window was closed, or at log-off
// or shut-down: the system ends the process once the handler returns, and after about five
// seconds whether it has returned or not.
inline constexpr std::chrono::milliseconds kStopEventWait{4500};

// From now on every stop event calls stop with the event's name ("SIGTERM",
// "CTRL_CLOSE_EVENT", ...) on a thread of the watch's own. Events that come while stop runs are
// dropped; one that comes after it has returned calls it again. Destroying the watch gives the
// events back to the system's default (Linux: they stay blocked, for the process is ending)
// and ends the watch's thread, after a stop in progress has returned.
Result<std::unique_ptr<StopEventWatch>> WatchStopEvents(
    std::function<void(std::string_view event)> stop);

}  // namespace maro::platform
