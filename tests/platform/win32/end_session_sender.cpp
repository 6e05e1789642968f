// Plays the system's part at a log-off or shut-down for the engine's end-session window:
//   end_session_sender.exe shutdown|logoff|cancel
// finds the window by its class (waiting up to 20 s for it), sends WM_QUERYENDSESSION and then
// WM_ENDSESSION (wParam FALSE for "cancel"), each bounded, and prints what the window answered:
//   query=1 end=sent          (end=gone: the process ended before it answered, as it may)
// Exits 0 when the window was found and answered the query, 2 on bad arguments, 1 otherwise.
#include "platform/win32/end_session_window.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  LPARAM kind = 0;
  WPARAM ending = TRUE;
  if (std::strcmp(argv[1], "logoff") == 0) {
    kind = static_cast<LPARAM>(ENDSESSION_LOGOFF);
  } else if (std::strcmp(argv[1], "cancel") == 0) {
    ending = FALSE;
  } else if (std::strcmp(argv[1], "shutdown") != 0) {
    return 2;
  }
  HWND window = nullptr;
  for (int i = 0; i < 200 && window == nullptr; ++i) {
    window = ::FindWindowW(maro::platform::win32_impl::kEndSessionWindowClass, nullptr);
    if (window == nullptr) ::Sleep(100);
  }
  if (window == nullptr) {
    std::printf("no window\n");
    return 1;
  }
  DWORD_PTR query = 0;
  if (!::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, kind, SMTO_NORMAL, 5000, &query)) {
    std::printf("query unanswered (error %lu)\n", ::GetLastError());
    return 1;
  }
  DWORD_PTR end = 0;
  const bool answered =
      ::SendMessageTimeoutW(window, WM_ENDSESSION, ending, kind, SMTO_NORMAL, 10000, &end) != 0;
  std::printf("query=%d end=%s\n", static_cast<int>(query), answered ? "sent" : "gone");
  std::fflush(stdout);
  return query == TRUE ? 0 : 1;
}
