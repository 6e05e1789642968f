// The child program of wine_seams_check.cpp: echoes its arguments, exits with a status, writes
// to both streams, or hangs with a grandchild, as the check asks.
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cwchar>

// Converts in two passes. With length -1, the first pass counts the terminating NUL, so the string
// gets n-1 characters. The second pass writes n bytes, and the last one, a NUL, lands in the
// string's own terminator slot. A failed or empty conversion yields "".
static std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

int wmain(int argc, wchar_t** argv) {
  // Statuses 100, 101 and 102 mark a helper-side problem, apart from the codes the check asks for.
  if (argc < 2) return 100;
  std::wstring mode = argv[1];
  if (mode == L"echo") {
    // Brackets make empty arguments and edge spaces visible to the check; argv[1], the mode, is
    // not echoed.
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", Utf8(argv[i]).c_str());
    return 0;
  }
  if (mode == L"exit") return _wtoi(argv[2]);
  if (mode == L"both") {
    // Flushing after each write keeps the order out1, err1, out2 when both streams share one pipe.
    std::fputs("out1\n", stdout); std::fflush(stdout);
    std::fputs("err1\n", stderr); std::fflush(stderr);
    std::fputs("out2\n", stdout); std::fflush(stdout);
    return 3;
  }
  if (mode == L"big") {
    std::string chunk(1000, 'x');
    // 300 KB goes to each stream in turn, so a parent that drains only one pipe at a time would
    // block.
    for (int i = 0; i < 300; ++i) { std::fputs(chunk.c_str(), stderr); std::fputs(chunk.c_str(), stdout); }
    std::fflush(stdout); std::fflush(stderr);
    return 0;
  }
  if (mode == L"sleep") { Sleep(1000 * _wtoi(argv[2])); return 0; }
  if (mode == L"hang") {
    // A grandchild that inherits our standard output and outlives us unless killed with us.
    wchar_t self[MAX_PATH]; GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60";
    STARTUPINFOW si{}; si.cb = sizeof si; si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE); si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 101;
    std::printf("grandchild %lu\n", pi.dwProcessId); std::fflush(stdout);
    // The grandchild's pid goes to the file named in argv[2], so the check can look for it after
    // this process is killed.
    FILE* f = _wfopen(argv[2], L"w"); if (f) { std::fprintf(f, "%lu", pi.dwProcessId); std::fclose(f); }
    Sleep(60000);
    return 0;
  }
  if (mode == L"cwd") { wchar_t d[MAX_PATH]; GetCurrentDirectoryW(MAX_PATH, d); std::printf("%s\n", Utf8(d).c_str()); return 0; }
  return 102;
}
