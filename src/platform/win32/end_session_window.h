// A hidden top-level window, on a thread of its own that pumps its messages, through which the
// process hears that the user logs off or the system shuts down. Windows tells a process that
// has loaded user32.dll of those only through its top-level windows (a message-only window gets
// no broadcasts), never through its console handler.
//
//   WM_QUERYENDSESSION  answered TRUE: the engine never holds the session's end up;
//   WM_ENDSESSION       wParam TRUE (the session ends): on_end runs on the window's thread, and
//                       the system may end the process as soon as it returns; FALSE (the end
//                       was cancelled): nothing.
#pragma once

#include "common/result.h"
#include "platform/win32/win_util.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace maro::platform::win32_impl {

// The window's class, by which it can be found (FindWindowW).
inline constexpr wchar_t kEndSessionWindowClass[] = L"MaroEndSessionWatch";

// How long closing the window waits for its thread to end.
inline constexpr std::chrono::milliseconds kEndSessionWindowCloseWait{2000};

class EndSessionWindow {
 public:
  // on_end gets the event's name: "WM_ENDSESSION (log-off)" or "WM_ENDSESSION (shut-down)".
  // Fails when the thread can't start or the window can't be made.
  static Result<std::unique_ptr<EndSessionWindow>> Open(
      std::function<void(const char* event)> on_end);

  // Closes the window and ends its thread, waiting up to kEndSessionWindowCloseWait. While
  // on_end runs it doesn't wait: the session is ending and the process with it, and the
  // program's own end must not queue behind the handler the system ends it after.
  ~EndSessionWindow();
  EndSessionWindow(const EndSessionWindow&) = delete;
  EndSessionWindow& operator=(const EndSessionWindow&) = delete;

  struct State;

 private:
  EndSessionWindow(std::shared_ptr<State> state, std::thread thread);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace maro::platform::win32_impl
