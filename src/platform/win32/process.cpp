// Running programs on Windows with CreateProcessW, never through a shell: the command line is
// built from the argument vector with the C runtime's quoting rules (command_line.h), so each
// argument reaches the program exactly as given.
//
// Which file runs:
// - the system's tools (sc, netsh, route, ipconfig, wmic, cmd, with or without ".exe") by their
//   full path under the system directory (wmic under its "wbem" folder): never a file of that
//   name in the current directory or anywhere else on the search path;
// - an absolute path as it is; a relative path with a separator against the current directory,
//   as the caller asked;
// - any other bare name through the absolute directories of PATH only (".exe" added when the
//   name has no extension). The current directory, which Windows would search first, and any
//   relative PATH entry are never searched.
// The file is also handed to CreateProcessW as the application name, so the system does no
// search of its own.
//
// What the child gets: standard input from NUL; standard output and standard error to NUL
// unless captured; exactly those handles and no other (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so
// nothing else the engine holds open leaks into tools; the engine's environment and current
// directory. Tools run for the engine (Run, RunWithOutput...) get no console and no window
// (CREATE_NO_WINDOW); Start shows none when asked to be hidden.
//
// Every run waits no longer than its bound (kToolTimeout, or the ...For call's own). A run's
// child is put into a job object before it starts running, so a tool that hangs is killed
// together with everything it started. A program left running by a tool that ended by itself is
// not touched, as on other systems.
//
// Output is read through a named pipe opened for overlapped I/O, so the read is bounded by the
// deadline like the wait; with combined output both streams share the one pipe and arrive
// interleaved as written. The pipe's name is unique, it takes only one instance (created by
// this process, FILE_FLAG_FIRST_PIPE_INSTANCE) and no remote client, and the write end is
// opened here before the child starts.
#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/win32/command_line.h"
#include "platform/win32/win_util.h"

namespace maro::platform {
namespace {

using win32_impl::BuildCommandLine;
using win32_impl::ErrorText;
using win32_impl::kMaxCommandLine;
using win32_impl::LastErrorText;
using win32_impl::Narrow;
using win32_impl::UniqueHandle;
using win32_impl::Wide;

// A runaway program must not fill the engine's memory; the outputs read here are a few lines.
constexpr std::size_t kOutputLimit = 16 * 1024 * 1024;
// How long a killed child may take to go.
constexpr DWORD kKillWaitMs = 5000;

enum class Capture { None, Stdout, StdoutAndStderr };

using Clock = std::chrono::steady_clock;

DWORD MillisecondsLeft(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, 60LL * 60 * 1000));
}

std::wstring Lower(std::wstring text) {
  for (auto& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "C:\..." or "C:/...", or a UNC or device path ("\\server\share", "\\?\...").
bool IsAbsolute(std::wstring_view path) {
  if (path.size() >= 3 && path[1] == L':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Result<std::wstring> SystemDirectory() {
  std::wstring dir(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const UINT length = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (length == 0) return Fail("system directory: " + LastErrorText());
    if (length < dir.size()) {
      dir.resize(length);
      return dir;
    }
    dir.resize(length);
  }
  return Fail("system directory: path too long");
}

// The file of a system tool under the system directory, if program names one.
Result<std::optional<std::wstring>> SystemTool(const std::wstring& program) {
  std::wstring name = Lower(program);
  if (name.size() > 4 && name.ends_with(L".exe")) name.resize(name.size() - 4);
  static constexpr std::pair<const wchar_t*, const wchar_t*> kTools[] = {
      {L"sc", L"sc.exe"},           {L"netsh", L"netsh.exe"}, {L"route", L"route.exe"},
      {L"ipconfig", L"ipconfig.exe"}, {L"wmic", L"wbem\\wmic.exe"}, {L"cmd", L"cmd.exe"},
  };
  for (const auto& [tool, file] : kTools) {
    if (name != tool) continue;
    auto dir = SystemDirectory();
    if (!dir) return std::unexpected(dir.error());
    return std::optional<std::wstring>(*dir + L"\\" + file);
  }
  return std::optional<std::wstring>();
}

Result<std::wstring> FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length =
        ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return Fail(LastErrorText());
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
  return Fail("path too long");
}

// The file that runs for program (see the top of this file).
Result<std::wstring> ResolveProgram(const std::string& program) {
  if (program.empty()) return Fail("empty program name");
  if (win32_impl::HasNul(program)) return Fail("program name contains NUL");
  const std::wstring name = Wide(program);
  auto tool = SystemTool(name);
  if (!tool) return std::unexpected(tool.error());
  if (*tool) return **tool;
  if (IsAbsolute(name)) return name;
  if (std::any_of(name.begin(), name.end(), IsSeparator)) return FullPath(name);

  const bool has_extension = name.find(L'.') != std::wstring::npos;
  const std::wstring file = has_extension ? name : name + L".exe";
  std::wstring path_list(32767, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(L"PATH", path_list.data(),
                                                 static_cast<DWORD>(path_list.size()));
  path_list.resize(length < path_list.size() ? length : 0);
  std::size_t pos = 0;
  while (pos <= path_list.size()) {
    const std::size_t end = std::min(path_list.find(L';', pos), path_list.size());
    std::wstring dir = path_list.substr(pos, end - pos);
    pos = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (!IsAbsolute(dir)) continue;  // "", "." and other relative entries: never searched
    if (!IsSeparator(dir.back())) dir += L'\\';
    if (IsFile(dir + file)) return dir + file;
  }
  return Fail(ErrorText(ERROR_FILE_NOT_FOUND));
}

// An inheritable handle on the NUL device.
Result<UniqueHandle> OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle handle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return Fail("open NUL: " + LastErrorText());
  return handle;
}

struct OutputPipe {
  UniqueHandle read;   // overlapped, kept here
  UniqueHandle write;  // inheritable, for the child
};

Result<OutputPipe> MakeOutputPipe() {
  static std::atomic<unsigned long> counter{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  const std::wstring name = L"\\\\.\\pipe\\marovendi-output-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1)) + L"-" +
                            std::to_wstring(static_cast<unsigned long long>(now.QuadPart));
  OutputPipe pipe;
  pipe.read = UniqueHandle(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr));
  if (!pipe.read.valid()) return Fail("pipe: " + LastErrorText());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe.write = UniqueHandle(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write.valid()) return Fail("pipe: " + LastErrorText());
  return pipe;
}

// The list of handles a child inherits, for STARTUPINFOEXW.
class InheritList {
 public:
  ~InheritList() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }
  InheritList() = default;
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  Status Set(std::vector<HANDLE> handles) {
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return Fail("attribute list: " + LastErrorText());
    storage_ = std::make_unique<unsigned char[]>(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return Fail("attribute list: " + LastErrorText());
    }
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return Fail("attribute list: " + LastErrorText());
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::vector<HANDLE> handles_;  // must outlive the list
  std::unique_ptr<unsigned char[]> storage_;
  bool initialized_ = false;
};

struct Child {
  UniqueHandle process;
  UniqueHandle job;  // invalid when the child could not be put into one
};

// Starts program; the error is the bare cause. out and err are the child's standard output
// and standard error (nullptr: NUL). in_job: the child runs inside a job object of its own.
Result<Child> Spawn(const std::string& program, const std::vector<std::string>& args, HANDLE out,
                    HANDLE err, bool hidden, bool in_job) {
  const auto path = ResolveProgram(program);
  if (!path) return std::unexpected(path.error());
  const auto line = BuildCommandLine(Narrow(*path), args);
  if (!line) return std::unexpected(line.error());
  std::wstring command_line = Wide(*line);
  if (command_line.size() >= kMaxCommandLine) return Fail("command line too long");

  auto nul_in = OpenNul(GENERIC_READ);
  if (!nul_in) return std::unexpected(nul_in.error());
  UniqueHandle nul_out;
  if (out == nullptr || err == nullptr) {
    auto opened = OpenNul(GENERIC_WRITE);
    if (!opened) return std::unexpected(opened.error());
    nul_out = std::move(*opened);
    if (out == nullptr) out = nul_out.get();
    if (err == nullptr) err = nul_out.get();
  }
  std::vector<HANDLE> handles = {nul_in->get(), out};
  if (err != out) handles.push_back(err);
  InheritList inherit;
  if (auto set = inherit.Set(handles); !set) return std::unexpected(set.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul_in->get();
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  if (hidden) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.lpAttributeList = inherit.list();
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (hidden) flags |= CREATE_NO_WINDOW;
  if (in_job) flags |= CREATE_SUSPENDED;

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(path->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &info)) {
    return Fail(LastErrorText());
  }
  Child child;
  child.process = UniqueHandle(info.hProcess);
  const UniqueHandle thread(info.hThread);
  if (in_job) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    // Without a job (the system refuses nesting) a time-out still kills the child itself.
    if (job.valid() && ::AssignProcessToJobObject(job.get(), child.process.get())) {
      child.job = std::move(job);
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const std::string cause = LastErrorText();
      ::TerminateProcess(child.process.get(), 1);
      return Fail("resume: " + cause);
    }
  }
  return child;
}

// Kills a run's child and whatever it started, and waits a little for it to go.
void Kill(const Child& child) {
  if (child.job.valid()) ::TerminateJobObject(child.job.get(), 1);
  ::TerminateProcess(child.process.get(), 1);
  ::WaitForSingleObject(child.process.get(), kKillWaitMs);
}

// Waits for the child until deadline: its exit code, or nothing when the deadline passed first.
Result<std::optional<DWORD>> WaitUntil(const Child& child, Clock::time_point deadline) {
  const DWORD waited = ::WaitForSingleObject(child.process.get(), MillisecondsLeft(deadline));
  if (waited == WAIT_TIMEOUT) return std::optional<DWORD>();
  if (waited != WAIT_OBJECT_0) return Fail("wait: " + LastErrorText());
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process.get(), &code)) return Fail("wait: " + LastErrorText());
  return std::optional<DWORD>(code);
}

// Reads pipe to its end, for no longer than deadline: timed_out then tells that the deadline
// came first. An error on a read failure or an overflow.
Result<std::string> ReadUntil(HANDLE pipe, Clock::time_point deadline, bool* timed_out) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return Fail("read output: " + LastErrorText());
  std::string output;
  std::vector<char> buffer(65536);
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    ::ResetEvent(event.get());
    DWORD count = 0;
    if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                    &overlapped)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return output;  // every writer is gone
      if (error != ERROR_IO_PENDING) return Fail("read output: " + ErrorText(error));
      const DWORD waited = ::WaitForSingleObject(event.get(), MillisecondsLeft(deadline));
      if (waited != WAIT_OBJECT_0) {
        // The read still owns the buffer: cancel it and wait until the system lets go.
        ::CancelIoEx(pipe, &overlapped);
        ::GetOverlappedResult(pipe, &overlapped, &count, TRUE);
        if (waited == WAIT_TIMEOUT) {
          *timed_out = true;
          return output;
        }
        return Fail("wait for output: " + LastErrorText());
      }
    }
    if (!::GetOverlappedResult(pipe, &overlapped, &count, FALSE)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return output;
      return Fail("read output: " + ErrorText(error));
    }
    if (output.size() + count > kOutputLimit) {
      return Fail("output exceeds " + std::to_string(kOutputLimit) + " bytes");
    }
    output.append(buffer.data(), count);
    if (count == 0 && MillisecondsLeft(deadline) == 0) {  // empty writes until the deadline
      *timed_out = true;
      return output;
    }
  }
}

std::string TimedOutText(const std::string& context, std::chrono::milliseconds timeout) {
  return context + ": timed out after " + std::to_string(timeout.count()) + " ms";
}

Result<ProcessOutput> RunCapturing(const std::string& program, const std::vector<std::string>& args,
                                   Capture capture, std::chrono::milliseconds timeout) {
  const std::string context = "run " + program;
  timeout = std::max(timeout, std::chrono::milliseconds(0));
  const auto deadline = Clock::now() + timeout;
  auto pipe = MakeOutputPipe();
  if (!pipe) return Fail(pipe.error(), context);
  const HANDLE err = capture == Capture::StdoutAndStderr ? pipe->write.get() : nullptr;
  const auto child = Spawn(program, args, pipe->write.get(), err, /*hidden=*/true, /*in_job=*/true);
  if (!child) return Fail(child.error(), context + ": cannot start");
  pipe->write.Close();  // else the read below never sees the end

  bool timed_out = false;
  auto output = ReadUntil(pipe->read.get(), deadline, &timed_out);
  if (!output || timed_out) {
    Kill(*child);
    if (!output) return Fail(output.error(), context);
    return Fail(TimedOutText(context, timeout));
  }
  const auto code = WaitUntil(*child, deadline);
  if (!code || !*code) {
    Kill(*child);
    if (!code) return Fail(code.error(), context);
    return Fail(TimedOutText(context, timeout));
  }
  return ProcessOutput{static_cast<int>(**code), std::move(*output)};
}

class Win32ProcessRunner final : public ProcessRunner {
 public:
  Status Run(const std::string& program, const std::vector<std::string>& args) override {
    const std::string context = "run " + program;
    const auto deadline = Clock::now() + kToolTimeout;
    const auto child = Spawn(program, args, nullptr, nullptr, /*hidden=*/true, /*in_job=*/true);
    if (!child) return Fail(child.error(), context + ": cannot start");
    const auto code = WaitUntil(*child, deadline);
    if (!code || !*code) {
      Kill(*child);
      if (!code) return Fail(code.error(), context);
      return Fail(TimedOutText(context, kToolTimeout));
    }
    if (**code == 0) return {};
    return Fail(context + ": exit status " + std::to_string(**code));
  }

  Status Start(const std::string& program, const std::vector<std::string>& args,
               bool hidden) override {
    // Not waited for and not in a job: the program lives on by itself, and Windows keeps no
    // trace of it once its handle is closed.
    const auto child = Spawn(program, args, nullptr, nullptr, hidden, /*in_job=*/false);
    if (!child) return Fail(child.error(), "start " + program + ": cannot start");
    return {};
  }

  Result<ProcessOutput> RunWithOutput(const std::string& program,
                                      const std::vector<std::string>& args) override {
    return RunCapturing(program, args, Capture::Stdout, kToolTimeout);
  }

  Result<ProcessOutput> RunWithCombinedOutput(const std::string& program,
                                              const std::vector<std::string>& args) override {
    return RunCapturing(program, args, Capture::StdoutAndStderr, kToolTimeout);
  }

  Result<ProcessOutput> RunWithOutputFor(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds timeout) override {
    return RunCapturing(program, args, Capture::Stdout, timeout);
  }

  Result<ProcessOutput> RunWithCombinedOutputFor(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 std::chrono::milliseconds timeout) override {
    return RunCapturing(program, args, Capture::StdoutAndStderr, timeout);
  }
};

}  // namespace

ProcessRunner& SystemProcessRunner() {
  static Win32ProcessRunner runner;
  return runner;
}

}  // namespace maro::platform
