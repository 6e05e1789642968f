// wintun.dll through the loader: where it is looked for, the errors when it is missing or
// incomplete, and the Wintun device as the preferred adapter over a stand-in library
// (fake_wintun.dll, built beside this test program) that serves packets from memory.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynlib.h"
#include "platform/program.h"
#include "platform/win32/win_util.h"
#include "platform/win32/wintun_adapter.h"
#include "platform/win32/wintun_library.h"
#include "platform/wintun_loader.h"
#include "tun/wintun.h"

namespace maro::platform {
namespace {

using namespace std::chrono_literals;

// The executable path is cut at its last backslash, so C:\t\x.exe gives C:\t; value() assumes the
// path lookup succeeds.
std::string ProgramDirectory() {
  const std::string exe = ExecutablePath().value();
  return exe.substr(0, exe.find_last_of('\\'));
}

// When the path fits, GetSystemDirectoryW returns the characters written without the terminator,
// so the view covers exactly the path; a zero return gives an empty string.
std::string SystemDirectory() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH + 1);
  return win32_impl::Narrow(std::wstring_view(buffer, length));
}

// Test libraries are expected beside the test program, so each path is that directory, a backslash
// and the file name.
std::string FakePath(const char* file) { return ProgramDirectory() + "\\" + file; }

// The message of the WintunUnavailable that loading path throws; "" when it doesn't throw.
std::string UnavailableText(const std::function<void()>& load) {
  // Only WintunUnavailable is turned into text; any other exception leaves the test.
  try {
    load();
  } catch (const WintunUnavailable& error) {
    return error.what();
  }
  return "";
}

TEST(WintunLoaderTest, LooksOnlyBesideTheProgramAndInTheSystemDirectory) {
  // The order is part of the rule: the program's directory comes first, then the system directory,
  // and the not-found message lists them in that same order.
  const std::vector<std::string> expected = {ProgramDirectory() + "\\wintun.dll",
                                             SystemDirectory() + "\\wintun.dll"};
  ASSERT_EQ(win32_impl::WintunCandidates(), expected);
  for (const std::string& path : expected) {
    // The not-found message can only be checked when neither candidate exists, so an installed
    // copy skips the check rather than failing it.
    if (::GetFileAttributesW(win32_impl::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
      GTEST_SKIP() << "a wintun.dll is installed at " << path;
    }
  }
  EXPECT_EQ(UnavailableText([] { LoadWintun(); }),
            "Unable to load library wintun.dll: not found (looked for " + expected[0] + ", " +
                expected[1] + ")");
}

TEST(WintunLoaderTest, ALibraryThatCannotBeBoundIsUnavailableWithTheReason) {
  const std::string partial = FakePath("fake_wintun_partial.dll");
  const std::string absent = FakePath("no_such_wintun.dll");
  // The partial library loads but lacks WintunSendPacket, so binding fails with the
  // ERROR_PROC_NOT_FOUND text; the absent path fails earlier, at loading, with ERROR_MOD_NOT_FOUND
  // and the path in the message.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {partial, "Unable to find function WintunSendPacket in wintun.dll: library symbol "
                "WintunSendPacket: " + win32_impl::ErrorText(ERROR_PROC_NOT_FOUND)},
      {absent, "Unable to load library wintun.dll: load library " + absent + ": " +
                   win32_impl::ErrorText(ERROR_MOD_NOT_FOUND)},
  };
  for (const Case& c : cases) {
    // LoadWintunAt loads from one given path, without the candidate search checked above.
    EXPECT_EQ(UnavailableText([&] { win32_impl::LoadWintunAt(c.path); }), c.expected) << c.path;
  }
}

// The stand-in library's own controls, bound from the same loaded module.
struct FakeControls {
  // Windows maps a DLL once per process, so this handle on the same path reaches the same module
  // state that the bound Wintun functions change.
  std::unique_ptr<DynamicLibrary> library;
  void (*queue)(const BYTE*, DWORD) = nullptr;
  DWORD (*sentCount)() = nullptr;
  DWORD (*sent)(DWORD, BYTE*, DWORD) = nullptr;
  // calls returns how many times the named entry was recorded, including the "(bad)" and
  // "(unknown)" entries checked after Close.
  int (*calls)(const char*) = nullptr;
  int (*outstanding)() = nullptr;
  DWORD (*capacity)() = nullptr;
  DWORD (*created)(wchar_t*, DWORD) = nullptr;
  BOOL (*log)(int, const wchar_t*) = nullptr;
  void (*reset)() = nullptr;

  template <class Fn>
  void Bind(Fn& function, const char* name) {
    auto address = library->Symbol(name);
    ASSERT_TRUE(address.has_value()) << address.error().message();
    // The symbol's address bytes are copied into the function pointer, whose size must match; a
    // failed lookup ends only this call and leaves the pointer null.
    std::memcpy(&function, &*address, sizeof function);
  }
};

// Every access to logged shown here holds loggedMutex, since the library calls RecordLog while the
// test reads the vector.
std::mutex loggedMutex;
std::vector<std::pair<tun::WintunLoggerLevel, std::u16string>> logged;

// The middle argument is ignored; the message is read as a null-terminated UTF-16 string and
// copied.
void RecordLog(tun::WintunLoggerLevel level, std::uint64_t, const char16_t* message) {
  const std::lock_guard lock(loggedMutex);
  logged.emplace_back(level, message);
}

class WintunFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = FakePath("fake_wintun.dll");
    // Without the built library, SetUp fails naming the missing path instead of reporting a load
    // error.
    ASSERT_NE(::GetFileAttributesW(win32_impl::Wide(path).c_str()), INVALID_FILE_ATTRIBUTES)
        << path << " is missing: the test build puts it beside the test program";
    api_ = win32_impl::LoadWintunAt(path);
    // The controls come from a second DynamicLibrary on the same path, separate from the function
    // table kept in api_.
    auto library = LoadLibraryAt(path);
    ASSERT_TRUE(library.has_value()) << library.error().message();
    fake_.library = std::move(*library);
    fake_.Bind(fake_.queue, "FakeWintunQueue");
    fake_.Bind(fake_.sentCount, "FakeWintunSentCount");
    fake_.Bind(fake_.sent, "FakeWintunSent");
    fake_.Bind(fake_.calls, "FakeWintunCalls");
    fake_.Bind(fake_.outstanding, "FakeWintunOutstanding");
    fake_.Bind(fake_.capacity, "FakeWintunCapacity");
    fake_.Bind(fake_.created, "FakeWintunCreated");
    fake_.Bind(fake_.log, "FakeWintunLog");
    fake_.Bind(fake_.reset, "FakeWintunReset");
    // Clearing the library's counters makes each test count only its own calls, so the second
    // test's 40 sessions include no earlier ones.
    fake_.reset();
  }

  std::unique_ptr<PreferredAdapter> Create() {
    auto device = tun::CreateTUNWithRequestedGUID(api_, "QVTUN", nullptr, 1500, false);
    // A failed creation records a non-fatal failure and returns null, so callers assert that the
    // result is not null.
    EXPECT_TRUE(device.has_value()) << device.error().message();
    if (!device) return nullptr;
    return win32_impl::WrapWintun(std::move(*device));
  }

  static std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    // Byte i is seed + 7*i modulo 256; with seed 3, i = 37 gives 262, stored as 6. Different seeds
    // keep inbound and outbound packets apart.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
  }

  std::vector<std::uint8_t> Sent(DWORD index) {
    // 70000 bytes exceed the largest packet sent here, 65535; the vector is then shrunk to the
    // length that sent reports.
    std::vector<std::uint8_t> bytes(70000);
    bytes.resize(fake_.sent(index, bytes.data(), static_cast<DWORD>(bytes.size())));
    return bytes;
  }

  std::shared_ptr<tun::WintunApi> api_;
  FakeControls fake_;
};

TEST_F(WintunFakeTest, PreferredAdapterMovesPacketsBothWaysAndClosesCleanly) {
  auto adapter = Create();
  ASSERT_NE(adapter, nullptr);
  wchar_t created[64] = {};
  fake_.created(created, 64);
  EXPECT_EQ(std::wstring(created), L"QVTUN|qarvinetun");
  EXPECT_EQ(fake_.capacity(), 0x800000u);
  EXPECT_NE(adapter->Description().find("QVTUN"), std::string::npos) << adapter->Description();
  EXPECT_NE(adapter->Description().find("0006000012345678"), std::string::npos)
      << adapter->Description();

  // 65536 bytes hold the largest size tried, 65535.
  std::vector<std::uint8_t> buffer(65536);
  DWORD sentBefore = 0;
  // The sizes run from one byte through a typical 1500 up to 65535.
  for (const std::size_t size : {std::size_t{1}, std::size_t{20}, std::size_t{1500},
                                 std::size_t{65535}}) {
    const auto inbound = Pattern(size, 3);
    fake_.queue(inbound.data(), static_cast<DWORD>(inbound.size()));
    auto read = adapter->Read(buffer);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(*read, size);
    EXPECT_TRUE(std::equal(inbound.begin(), inbound.end(), buffer.begin())) << size;

    const auto outbound = Pattern(size, 11);
    auto written = adapter->Write(outbound);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, size);
    // Each write must add exactly one sent packet, found at index sentBefore.
    ASSERT_EQ(fake_.sentCount(), sentBefore + 1);
    EXPECT_EQ(Sent(sentBefore), outbound) << size;
    ++sentBefore;
  }

  // A packet larger than the buffer: its full size, the first bytes copied.
  const auto large = Pattern(2000, 5);
  fake_.queue(large.data(), static_cast<DWORD>(large.size()));
  std::vector<std::uint8_t> small(1500);
  auto cut = adapter->Read(small);
  ASSERT_TRUE(cut.has_value());
  // Read reports 2000 although only 1500 bytes fit, so the comparison covers just the copied
  // prefix.
  EXPECT_EQ(*cut, 2000u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
  EXPECT_EQ(fake_.outstanding(), 0) << "every received packet released, every slot sent";

  // A reader blocked on the library's event is woken by Close.
  auto reader = std::async(std::launch::async, [&] { return adapter->Read(buffer); });
  // A 100 ms timeout shows that Read blocks while nothing is queued.
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "read returned with no packet";
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(adapter->Close().has_value());
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  // Close must wake the reader within 1 s, well inside the 2 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
  auto woken = reader.get();
  ASSERT_FALSE(woken.has_value());
  EXPECT_EQ(woken.error().kind(), ErrorKind::Closed);

  // A second Close also succeeds, yet the counts show the session and the adapter were each ended
  // once.
  EXPECT_TRUE(adapter->Close().has_value());
  EXPECT_EQ(fake_.calls("WintunEndSession"), 1);
  EXPECT_EQ(fake_.calls("WintunCloseAdapter"), 1);
  // Zero "(bad)" and "(unknown)" calls mean no handle or packet reached the library that it did
  // not know.
  EXPECT_EQ(fake_.calls("WintunEndSession(bad)") + fake_.calls("WintunCloseAdapter(bad)") +
                fake_.calls("WintunReleaseReceivePacket(unknown)") +
                fake_.calls("WintunSendPacket(unknown)"),
            0);
  for (const bool write : {false, true}) {
    // After Close, both directions fail with the same message, whether reading or writing.
    auto after = write ? adapter->Write(large) : adapter->Read(buffer);
    ASSERT_FALSE(after.has_value()) << (write ? "write" : "read");
    EXPECT_EQ(after.error().message(), "file already closed");
  }
}

TEST_F(WintunFakeTest, CloseDuringTrafficRepeatedlyLeavesNothingBehind) {
  std::vector<std::uint8_t> packet = Pattern(60, 1);
  // Sleeping round % 5 ms, from 0 to 4, moves the moment of Close relative to the traffic from
  // round to round.
  for (int round = 0; round < 40; ++round) {
    auto adapter = Create();
    ASSERT_NE(adapter, nullptr);
    std::atomic<int> reads{0};
    std::thread reader([&] {
      std::vector<std::uint8_t> buffer(2048);
      for (int i = 0; i < 1000; ++i) {  // ends at Close long before
        // A failed Read, as after Close, ends the reader thread.
        if (!adapter->Read(buffer)) return;
        ++reads;
      }
    });
    std::thread writer([&] {
      for (int i = 0; i < 200; ++i) {
        if (!adapter->Write(packet)) return;
      }
    });
    // Five packets queued per round give the reader data to take while Close happens.
    for (int i = 0; i < 5; ++i) fake_.queue(packet.data(), static_cast<DWORD>(packet.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    ASSERT_TRUE(adapter->Close().has_value());
    // Both threads are joined before the adapter is reset, so neither uses it after destruction.
    reader.join();
    writer.join();
    adapter.reset();
  }
  // One session started and ended and one adapter closed per round gives 40 of each.
  EXPECT_EQ(fake_.calls("WintunStartSession"), 40);
  EXPECT_EQ(fake_.calls("WintunEndSession"), 40);
  EXPECT_EQ(fake_.calls("WintunCloseAdapter"), 40);
  EXPECT_EQ(fake_.outstanding(), 0);
}

TEST_F(WintunFakeTest, LibraryMessagesReachTheEngineLogger) {
  {
    const std::lock_guard lock(loggedMutex);
    // logged is a global, so it is cleared before this test records into it.
    logged.clear();
  }
  // The logger is set through api_; fake_.log then makes the library call RecordLog.
  api_->WintunSetLogger(&RecordLog);
  // Level 1 arrives as Warn and level 2 as Error, and the \x00e9 character checks that non-ASCII
  // text reaches the logger unchanged.
  ASSERT_TRUE(fake_.log(1, L"adapter \x00e9 ready"));
  ASSERT_TRUE(fake_.log(2, L"session ended"));
  const std::lock_guard lock(loggedMutex);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].first, tun::WintunLoggerLevel::Warn);
  EXPECT_EQ(logged[0].second, u"adapter \x00e9 ready");
  EXPECT_EQ(logged[1].first, tun::WintunLoggerLevel::Error);
  EXPECT_EQ(logged[1].second, u"session ended");
}

}  // namespace
}  // namespace maro::platform
