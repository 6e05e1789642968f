// A check of the Win32 seams against a real Win32 implementation (Windows, or Wine under
// wine64): the registry (32-bit view, the restricted key's DACL read back, types, listing, error
// texts), processes (every argument read back by a child, exit codes, standard output alone and
// both streams together, 600 KB of output without a deadlock, a time-out that also kills the
// tool's grandchild, the system tools resolved under the system directory, a bare name never
// taken from the current directory), dynamic libraries, the program's path, local time and
// append files. It prints PASS/FAIL per check and ends with status 1 on any failure.
//
// Not part of the Linux build (its name is not *_test.cpp). Built and run from the source tree:
//   D=/tmp/wine-seams; mkdir -p $D; CXX=x86_64-w64-mingw32-g++-posix
//   $CXX -municode -static -o $D/helper.exe tests/platform/win32/wine_check_helper.cpp
//   $CXX -shared -static -o $D/lib.dll tests/platform/win32/wine_check_library.cpp
//   $CXX -std=c++23 -static -Isrc -o $D/check.exe tests/platform/win32/wine_seams_check.cpp \
//        src/platform/win32/*.cpp src/common/utf16.cpp
//   cd $D && WINEPREFIX=$D/prefix TZ=Europe/Berlin wine64 ./check.exe
// (Debian's wine64 package alone installs the loader as /usr/lib/wine/wine64.)
// (run from $D: the bare-name check needs helper.exe in the current directory).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <cstdio>
#include <string>
#include <vector>
#include <chrono>
#include <fstream>
#include <sstream>
#include <cstring>

#include "platform/registry.h"
#include "platform/process.h"
#include "platform/dynlib.h"
#include "platform/program.h"
#include "platform/local_time.h"
#include "platform/file.h"

using namespace maro::platform;
// Count of failed CHECKs. main turns a nonzero count into exit status 1.
static int failures = 0;
// Evaluates the condition once and prints PASS or FAIL with the description. The do-while makes
// the macro a single statement.
#define CHECK(cond, what) do { bool ok_ = (cond); std::printf("%s %s\n", ok_ ? "PASS" : "FAIL", what); if (!ok_) ++failures; } while (0)
// Gives a failed result's error message, or "<ok>", as the CHECK text, so a failure shows its
// reason.
template <class R> std::string Err(const R& r) { return r ? std::string("<ok>") : r.error().message(); }

// Directory of the running executable, where helper.exe, lib.dll and the scratch files are
// expected.
static std::string Dir() { auto exe = ExecutablePath(); return exe->substr(0, exe->find_last_of('\\')); }

void RegistryChecks() {
  Registry& reg = SystemRegistry();
  const std::string base = "SOFTWARE\\maro-check";
  bool created = false;
  // true asks for the restricted create whose DACL is read back below. created reports whether the
  // key was new.
  auto key = reg.CreateKey(base + "\\sdp", true, &created);
  CHECK(key.has_value(), ("create restricted: " + Err(key)).c_str());
  if (!key) return;
  CHECK(created, "created reported");
  CHECK((*key)->SetString("device_id", "abc\xc3\xa9\xe2\x82\xac").has_value(), "set string");
  CHECK((*key)->SetDword("port", 443).has_value(), "set dword");
  CHECK((*key)->SetBinary("blob", {0, 1, 2, 255}).has_value(), "set binary");
  // The three-byte string carries an embedded NUL, and setting it must fail.
  CHECK(!(*key)->SetString("bad", std::string("a\0b", 3)).has_value(), "NUL in text refused");
  // Reopened as "SDP" for reading, so registry names must match without regard to case.
  auto again = reg.OpenKey(base + "\\SDP", KeyAccess::Read);
  CHECK(again.has_value(), ("open case-blind: " + Err(again)).c_str());
  if (again) {
    CHECK((*again)->GetString("device_id").value_or("") == "abc\xc3\xa9\xe2\x82\xac", "string round trip");
    CHECK((*again)->GetDword("port").value_or(0) == 443, "dword round trip");
    CHECK(((*again)->GetBinary("blob").value_or(std::vector<std::uint8_t>{}) == std::vector<std::uint8_t>{0, 1, 2, 255}), "binary round trip");
    auto wrong = (*again)->GetDword("device_id");
    // The error quotes the path as it was opened ("SDP"), not as it was created.
    CHECK(!wrong && wrong.error().message() == "registry key SOFTWARE\\maro-check\\SDP: device_id is REG_SZ, not REG_DWORD: wrong type", Err(wrong).c_str());
    auto missing = (*again)->GetString("nope");
    CHECK(!missing && missing.error().message() == "registry key SOFTWARE\\maro-check\\SDP: nope: value not found", Err(missing).c_str());
    auto ro = (*again)->SetDword("x", 1);
    CHECK(!ro && ro.error().message().ends_with("access denied (opened for reading)"), Err(ro).c_str());
    auto names = (*again)->ValueNames();
    // The three values were set in another order, and the listing must come back sorted.
    CHECK(names && names->size() == 3 && (*names)[0] == "blob" && (*names)[1] == "device_id" && (*names)[2] == "port", "value names sorted");
  }
  auto parent = reg.OpenKey(base, KeyAccess::ReadWrite);
  CHECK(parent.has_value(), "parent made");
  if (parent) {
    // The mixed-case names added here make the expected "alpha,Beta,sdp," show that the listing
    // sorts without regard to case.
    reg.CreateKey(base + "\\Beta", false);
    reg.CreateKey(base + "\\alpha", false);
    auto subs = (*parent)->SubkeyNames();
    std::string all; if (subs) for (auto& s : *subs) all += s + ",";
    CHECK(all == "alpha,Beta,sdp,", ("subkeys: " + all).c_str());
  }
  auto none = reg.OpenKey(base + "\\absent", KeyAccess::Read);
  CHECK(!none && none.error().message() == "registry key SOFTWARE\\maro-check\\absent: not found", Err(none).c_str());
  // A doubled separator leaves an empty key name, which is refused as an invalid path.
  auto bad = reg.OpenKey("SOFTWARE\\\\x", KeyAccess::Read);
  CHECK(!bad && bad.error().message() == "registry key SOFTWARE\\\\x: invalid key path (empty key name)", Err(bad).c_str());

  // 32-bit view: the key lies under Wow6432Node when seen from the 64-bit view.
  HKEY h = nullptr;
  // Opened through the 64-bit view. Finding the key under Wow6432Node shows that SystemRegistry
  // writes to the 32-bit view.
  LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\maro-check\\sdp", 0, KEY_READ | KEY_WOW64_64KEY, &h);
  CHECK(s == ERROR_SUCCESS, "key is in the 32-bit view (Wow6432Node)");
  if (h) RegCloseKey(h);

  // The DACL: protected, SYSTEM and Administrators only.
  h = nullptr;
  // KEY_WOW64_32KEY reaches the same key without naming Wow6432Node, and READ_CONTROL is enough to
  // read its security descriptor.
  s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\maro-check\\sdp", 0, READ_CONTROL | KEY_WOW64_32KEY, &h);
  if (s == ERROR_SUCCESS) {
    PACL dacl = nullptr; PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD e = GetSecurityInfo(h, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    CHECK(e == ERROR_SUCCESS, "read DACL");
    if (e == ERROR_SUCCESS) {
      SECURITY_DESCRIPTOR_CONTROL control = 0; DWORD rev = 0;
      GetSecurityDescriptorControl(sd, &control, &rev);
      // SE_DACL_PROTECTED means nothing is inherited from the parent, so only the explicit ACEs
      // apply.
      CHECK((control & SE_DACL_PROTECTED) != 0, "DACL protected");
      LPWSTR text = nullptr;
      ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
      std::printf("     SDDL: %ls\n", text ? text : L"?");
      CHECK(dacl && dacl->AceCount == 2, "two ACEs");
      for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr; GetAce(dacl, i, reinterpret_cast<void**>(&ace));
        PSID sid = &ace->SidStart;
        // Each ACE must name SYSTEM or Administrators, so together with the count check no other
        // account has an entry.
        CHECK(IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid), "ACE is SYSTEM or Administrators");
      }
      // The descriptor from GetSecurityInfo is freed with LocalFree, and dacl points into it, so
      // it is not used after this.
      LocalFree(sd);
    }
    RegCloseKey(h);
  }
  // An existing open key narrowed on a restricted create.
  auto open_key = reg.CreateKey(base + "\\open", false);
  auto narrowed = reg.CreateKey(base + "\\open", true, &created);
  CHECK(narrowed.has_value() && !created, ("narrow existing: " + Err(narrowed)).c_str());
  h = nullptr;
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\maro-check\\open", 0, READ_CONTROL | KEY_WOW64_32KEY, &h);
  if (h) {
    PACL dacl = nullptr; PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
      CHECK(dacl && dacl->AceCount == 2, "existing key narrowed to two ACEs");
      SECURITY_DESCRIPTOR_CONTROL control = 0; DWORD rev = 0;
      GetSecurityDescriptorControl(sd, &control, &rev);
      CHECK((control & SE_DACL_PROTECTED) != 0, "narrowed DACL protected");
      for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr; GetAce(dacl, i, reinterpret_cast<void**>(&ace));
        PSID sid = &ace->SidStart;
        CHECK(IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid), "narrowed ACE is SYSTEM or Administrators");
      }
      LocalFree(sd);
    }
    RegCloseKey(h);
  }
  // Removes the test keys by their 64-bit-view path, so the next run starts without them. The
  // result is not checked.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\maro-check");
}

void Processes() {
  auto& runner = SystemProcessRunner();
  const std::string helper = Dir() + "\\helper.exe";
  // Quoting cases: an empty argument, a space, an embedded quote, a trailing backslash,
  // backslashes before a quote, multibyte text and a tab. The first entry is the helper's mode and
  // is not echoed.
  std::vector<std::string> args = {"echo", "", "a b", "q\"uote", "C:\\Program Files\\", "\\\\\"", "\xc3\xbcn\xc3\xaf", "tab\tx"};
  auto out = runner.RunWithOutput(helper, args);
  CHECK(out.has_value(), ("echo runs: " + Err(out)).c_str());
  if (out) {
    std::string expected;
    for (size_t i = 1; i < args.size(); ++i) expected += "[" + args[i] + "]\n";
    std::string got = out->output;
    // Carriage returns are dropped because the helper's text-mode stdout ends each line with CRLF.
    std::string norm; for (char c : got) if (c != '\r') norm += c;
    CHECK(norm == expected, ("arguments arrive unchanged: " + norm).c_str());
  }
  auto both = runner.RunWithCombinedOutput(helper, {"both"});
  CHECK(both && both->exit_code == 3, ("combined exit 3: " + Err(both)).c_str());
  // Combined capture must keep the helper's write order and report exit code 3 rather than fail.
  if (both) { std::string n; for (char c : both->output) if (c != '\r') n += c; CHECK(n == "out1\nerr1\nout2\n", ("combined interleaved: " + n).c_str()); }
  auto only = runner.RunWithOutput(helper, {"both"});
  // RunWithOutput captures stdout alone, so err1 must be absent.
  if (only) { std::string n; for (char c : only->output) if (c != '\r') n += c; CHECK(n == "out1\nout2\n", ("stdout only: " + n).c_str()); }
  auto big = runner.RunWithCombinedOutput(helper, {"big"});
  // The helper writes 300,000 bytes to each stream, which gives the 600,000-byte bound.
  CHECK(big && big->output.size() >= 600000, ("600 KB both streams, no deadlock: " + Err(big)).c_str());
  auto big1 = runner.RunWithOutput(helper, {"big"});
  CHECK(big1 && big1->output.size() >= 300000, ("300 KB stdout with stderr to NUL: " + Err(big1)).c_str());
  auto fail = runner.Run(helper, {"exit", "7"});
  // Run treats a nonzero exit as an error carrying this message.
  CHECK(!fail && fail.error().message() == "run " + helper + ": exit status 7", Err(fail).c_str());
  CHECK(runner.Run(helper, {"exit", "0"}).has_value(), "exit 0 is success");
  auto missing = runner.Run("C:\\nowhere\\nothing.exe", {});
  CHECK(!missing && missing.error().message().starts_with("run C:\\nowhere\\nothing.exe: cannot start: "), Err(missing).c_str());
  // helper.exe lies in the current directory when the check is run as described above, and a bare
  // name must not be resolved there.
  auto bare = runner.Run("helper", {"exit", "0"});  // lies in the current directory only
  CHECK(!bare, ("bare name not found in the current directory: " + Err(bare)).c_str());
  std::string pidfile = Dir() + "\\grandchild.pid";
  const auto start = std::chrono::steady_clock::now();
  // Both the helper and its grandchild would sleep for 60 s, and the runner must stop them at 1.5
  // s.
  auto hang = runner.RunWithOutputFor(helper, {"hang", pidfile}, std::chrono::milliseconds(1500));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  CHECK(!hang && hang.error().message() == "run " + helper + ": timed out after 1500 ms", Err(hang).c_str());
  // 8 s leaves room for killing and cleanup while staying far below the 60 s the processes would
  // otherwise run.
  CHECK(took < 8000, ("time-out bounded: " + std::to_string(took) + " ms").c_str());
  Sleep(300);
  std::ifstream pf(pidfile); DWORD gpid = 0; pf >> gpid; pf.close();
  // A pid that can no longer be opened counts as gone; otherwise the check waits up to 3 s for the
  // process to exit.
  HANDLE g = gpid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, gpid) : nullptr;
  bool gone = true;
  if (g) { gone = WaitForSingleObject(g, 3000) == WAIT_OBJECT_0; CloseHandle(g); }
  CHECK(gpid != 0 && gone, ("grandchild killed with the tool (pid " + std::to_string(gpid) + ")").c_str());
  DeleteFileA(pidfile.c_str());
  // "cmd" without a path or extension must be found under the system directory.
  auto cmd = runner.RunWithOutput("cmd", {"/c", "echo", "hello"});
  CHECK(cmd && cmd->output.find("hello") != std::string::npos, ("cmd resolved under the system directory: " + Err(cmd)).c_str());
  // An upper-case extension must still resolve.
  auto ipc = runner.RunWithOutput("ipconfig.EXE", {});
  CHECK(ipc.has_value(), ("ipconfig.EXE resolved: " + Err(ipc)).c_str());
  CHECK(runner.Start(helper, {"exit", "0"}, true).has_value(), "start hidden");
  auto nostart = runner.Start("C:\\nowhere\\x.exe", {}, false);
  CHECK(!nostart && nostart.error().message().starts_with("start C:\\nowhere\\x.exe: cannot start: "), Err(nostart).c_str());
}

void Libraries() {
  auto lib = LoadLibraryAt(Dir() + "\\lib.dll");
  CHECK(lib.has_value(), ("load by absolute path: " + Err(lib)).c_str());
  if (lib) {
    auto sym = (*lib)->Symbol("maro_answer");
    CHECK(sym.has_value(), "symbol found");
    // memcpy turns the symbol's address into a function pointer without a cast between object and
    // function pointer types.
    if (sym) { int (*f)(); std::memcpy(&f, &*sym, sizeof f); CHECK(f() == 42, "symbol called"); }
    auto none = (*lib)->Symbol("absent");
    CHECK(!none && none.error().message().starts_with("library symbol absent: "), Err(none).c_str());
    std::printf("     %s\n", Err(none).c_str());
  }
  // Forward slashes in an otherwise absolute path are accepted.
  std::string forward = Dir() + "/lib.dll";
  auto fwd = LoadLibraryAt(forward);
  CHECK(fwd.has_value(), ("load with a forward slash: " + Err(fwd)).c_str());
  auto rel = LoadLibraryAt("lib.dll");
  // A relative name is refused rather than searched for.
  CHECK(!rel && rel.error().message() == "load library lib.dll: not an absolute path", Err(rel).c_str());
  auto miss = LoadLibraryAt(Dir() + "\\absent.dll");
  CHECK(!miss, Err(miss).c_str());
}

void ProgramAndTime() {
  auto exe = ExecutablePath();
  CHECK(exe && exe->ends_with("\\check.exe"), Err(exe).c_str());
  std::printf("     exe: %s\n", exe ? exe->c_str() : "");
  // Mixed separators, "..", and a trailing separator are normalised: "sub/dir\..\x\" becomes the
  // current directory plus "\sub\x".
  auto abs = MakeAbsolute("sub/dir\\..\\x\\");
  auto here = MakeAbsolute(".");
  CHECK(abs && here && *abs == *here + "\\sub\\x", ("relative made absolute: " + (abs ? *abs : Err(abs))).c_str());
  auto root = MakeAbsolute("C:\\");
  // A drive root keeps its trailing backslash.
  CHECK(root && *root == "C:\\", Err(root).c_str());
  auto cwd = MakeAbsolute("");
  // An empty path gives the current directory, longer than a drive prefix and without a trailing
  // backslash.
  CHECK(cwd && cwd->size() > 2 && cwd->back() != '\\', Err(cwd).c_str());
  CHECK(PathSeparator() == '\\', "separator");
  LocalTime t = ToLocalTime(1700000000);
  std::printf("     local: %04d-%02d-%02d %02d:%02d:%02d offset %d\n", t.year, t.month, t.day, t.hour, t.minute, t.second, t.utc_offset_seconds);
  CHECK(t.year == 2023 && t.month == 11, "local time of 1700000000");
  LocalTime early = ToLocalTime(-20000000000LL);  // 1336: before FILETIME
  // Times before FILETIME's 1601 start are given as UTC with a zero offset.
  CHECK(early.year == 1336 && early.utc_offset_seconds == 0, ("before 1601 as UTC: " + std::to_string(early.year)).c_str());
  const char* tz = getenv("TZ");
  if (tz && std::string(tz) == "Europe/Berlin") {
    // Berlin is UTC+1 in winter, so 1700000000 falls at 23:xx on 14 November. In summer it is
    // UTC+2, which puts 1690000000 at 06:26.
    CHECK(t.utc_offset_seconds == 3600 && t.hour == 23 && t.day == 14, "Berlin winter");
    LocalTime su = ToLocalTime(1690000000);
    CHECK(su.utc_offset_seconds == 7200 && su.hour == 6 && su.minute == 26, "Berlin summer");
  }
  // The New York results are printed for inspection only, not checked.
  if (tz && std::string(tz) == "America/New_York") {
    LocalTime o = ToLocalTime(1142856000);
    std::printf("     NY 2006-03-20 12:00Z: %02d:%02d offset %d\n", o.hour, o.minute, o.utc_offset_seconds);
    LocalTime n = ToLocalTime(1773835200);
    std::printf("     NY 2026-03-18 12:00Z: %02d:%02d offset %d\n", n.hour, n.minute, n.utc_offset_seconds);
    LocalTime y = ToLocalTime(1767229200);
    std::printf("     NY 2026-01-01 01:00Z: %04d-%02d-%02d %02d:%02d offset %d\n", y.year, y.month, y.day, y.hour, y.minute, y.utc_offset_seconds);
  }
  LocalTime e = ToLocalTime(0);
  std::printf("     epoch: %04d-%02d-%02d %02d:%02d offset %d\n", e.year, e.month, e.day, e.hour, e.minute, e.utc_offset_seconds);
}

void Files() {
  const std::string path = Dir() + "\\append.log";
  // Any old file is removed, so the content check sees only this run's writes.
  DeleteFileA(path.c_str());
  auto f = OpenAppendFile(path, 0644);
  CHECK(f.has_value(), Err(f).c_str());
  if (f) { (*f)->Write("one\n"); }
  // Two handles appending to one file must not overwrite each other, so the writes land as one,
  // two, three.
  auto g = OpenAppendFile(path, 0644);
  if (g) { (*g)->Write("two\n"); (*f)->Write("three\n"); }
  // Both handles are closed before the file is read back.
  f->reset(); g->reset();
  std::ifstream in(path, std::ios::binary); std::stringstream ss; ss << in.rdbuf(); in.close();
  CHECK(ss.str() == "one\ntwo\nthree\n", ("appends: " + ss.str()).c_str());
  DeleteFileA(path.c_str());
  CHECK(StandardOutput()->Write("     stdout write\n").has_value(), "stdout");
  // The directory does not exist, so opening must fail.
  auto bad = OpenAppendFile(Dir() + "\\no\\such\\dir\\x.log", 0644);
  CHECK(!bad, Err(bad).c_str());
}

int main() {
  // Every section runs even after earlier failures, and the total decides the exit status.
  RegistryChecks(); Processes(); Libraries(); ProgramAndTime(); Files();
  std::printf("%d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
