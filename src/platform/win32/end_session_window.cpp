#include "platform/win32/end_session_window.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace maro::platform::win32_impl {

struct EndSessionWindow::State {
  std::function<void(const char*)> on_end;
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;  // the thread has made the window or given up
  bool abandoned = false;  // Open gave up waiting: the thread ends without pumping
  HWND window = nullptr;
  DWORD error = 0;
  DWORD thread_id = 0;
  bool finished = false;  // the thread's loop has ended
  std::atomic<bool> ending_session{false};  // on_end is running
};

namespace {

using State = EndSessionWindow::State;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  auto* state = reinterpret_cast<State*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE && state != nullptr) {
        state->ending_session = true;
        state->on_end((static_cast<DWORD>(lparam) & ENDSESSION_LOGOFF) != 0
                          ? "WM_ENDSESSION (log-off)"
                          : "WM_ENDSESSION (shut-down)");
        state->ending_session = false;
      }
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Registered once for the process and kept: a window of the class may outlive one watch.
std::once_flag class_once;
DWORD class_error = 0;

DWORD RegisterWindowClass() {
  std::call_once(class_once, [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kEndSessionWindowClass;
    if (::RegisterClassExW(&window_class) == 0) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_CLASS_ALREADY_EXISTS) class_error = error;
    }
  });
  return class_error;
}

void Run(const std::shared_ptr<State>& state) {
  DWORD error = RegisterWindowClass();  // 0: registered
  HWND window = nullptr;
  if (error == 0) {
    // Top-level and never shown: the session's end is broadcast to top-level windows only.
    window = ::CreateWindowExW(0, kEndSessionWindowClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                               nullptr, ::GetModuleHandleW(nullptr), state.get());
    if (window == nullptr) {
      error = ::GetLastError();
    }
  }
  bool abandoned;
  {
    const std::lock_guard lock(state->mutex);
    state->opened = true;
    state->thread_id = ::GetCurrentThreadId();
    state->window = window;
    state->error = error;
    abandoned = state->abandoned;
  }
  state->changed.notify_all();
  if (window != nullptr && abandoned) {
    ::DestroyWindow(window);
  } else if (window != nullptr) {
    MSG message;
    // 0: WM_QUIT, after WM_CLOSE destroyed the window; -1: the queue failed.
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    if (::IsWindow(window)) ::DestroyWindow(window);
  }
  {
    const std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  state->changed.notify_all();
}

}  // namespace

Result<std::unique_ptr<EndSessionWindow>> EndSessionWindow::Open(
    std::function<void(const char* event)> on_end) {
  if (!on_end) return Fail("end-session window: nothing to run at the session's end");
  auto state = std::make_shared<State>();
  state->on_end = std::move(on_end);
  std::thread thread;
  try {
    thread = std::thread([state] { Run(state); });
  } catch (const std::system_error& error) {
    return Fail(std::string("end-session window: start its thread: ") + error.what());
  }
  DWORD error = 0;
  bool made = false;
  {
    std::unique_lock lock(state->mutex);
    // Making a window takes milliseconds; the bound only keeps a wedged system from holding the
    // caller.
    if (!state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->opened; })) {
      state->abandoned = true;
      lock.unlock();
      thread.detach();  // it holds its own reference to the state and ends when it can
      return Fail("end-session window: the window was not made within 10 s");
    }
    error = state->error;
    made = state->window != nullptr;
  }
  if (!made) {
    thread.join();  // it ends right after reporting a failure
    // Some systems give no reason (Wine without a display driver, say).
    return Fail(std::string("end-session window: ") +
                (error != 0 ? "CreateWindowExW: " + ErrorText(error)
                            : "CreateWindowExW failed and gave no reason"));
  }
  return std::unique_ptr<EndSessionWindow>(new EndSessionWindow(std::move(state), std::move(thread)));
}

EndSessionWindow::EndSessionWindow(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

EndSessionWindow::~EndSessionWindow() {
  if (!::PostMessageW(state_->window, WM_CLOSE, 0, 0)) {
    // The queue is full or the window is gone: the thread is told directly.
    ::PostThreadMessageW(state_->thread_id, WM_QUIT, 0, 0);
  }
  if (state_->ending_session) {
    thread_.detach();
    return;
  }
  bool finished;
  {
    std::unique_lock lock(state_->mutex);
    finished = state_->changed.wait_for(lock, kEndSessionWindowCloseWait,
                                        [this] { return state_->finished; });
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();  // it holds its own reference to the state
  }
}

}  // namespace maro::platform::win32_impl
