/*
 * Tests the uploader against a fake environment. UploadWorld supplies the knock, collect, post and
 * clock callbacks, and each records its calls under one mutex. Each test drives an Uploader either
 * through GetInfo, for one synchronous upload, or through UpLoad and UpLoadWhenIpChange, for the
 * periodic task and controller switches. The checks cover the URL built from the knocked
 * controller and the port the knock sets, and the signed body's key order, nonce and MD5
 * signature. They also cover a refused knock, an unencodable report, masked logging and periodic
 * timing.
 */
#include "posture/upload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/md5_hex.h"
#include "support/log_capture.h"

namespace maro::posture {
namespace {

using namespace std::chrono_literals;

using maro::testing::Md5Hex;

// One HttpsPost call as the uploader made it.
struct Post {
  std::string url;
  std::string body;
};

// A controller, a device and an environment that records what the uploader does.
class UploadWorld {
 public:
  // The device ID and client secret set here are the strings the tests recompute signatures from
  // with Md5Hex.
  UploadWorld() {
    identity.DeviceID.Set("0123456789abcdef0123456789abcdef");
    identity.ClientSecret.Set("fedcba9876543210fedcba9876543210");
    SetController({"192.0.2.10", "", false, false});
  }

  void SetController(knock::ControllerAddress address) { controller.controller.Set(address); }

  UploadEnvironment Environment() {
    UploadEnvironment env;
    // The hook is copied out under the lock and run after it is released, so it can switch the
    // controller mid-knock without holding the world's mutex. A successful knock writes reply_port
    // into SAGCPort, as the knock's reply would, and that port then shows in the URL.
    env.SAGCKnock = [this](const std::string& ip) {
      std::function<void()> during;
      bool answer = false;
      {
        const std::lock_guard lock(mutex);
        knocks.push_back(ip);
        answer = knock_answers;
        during = during_knock;
      }
      if (during) during();
      if (answer) controller.SAGCPort = reply_port;
      return answer;
    };
    // Each collection is counted, so a test can prove that a refused knock collects nothing. It
    // returns a copy of next_report, which lets a test change the report between uploads.
    env.Collect = [this] {
      const std::lock_guard lock(mutex);
      ++collections;
      return next_report;
    };
    // Every post is recorded in order and answered with a reply carrying error 0.
    env.HttpsPost = [this](const std::string& url, const std::string& body) {
      const std::lock_guard lock(mutex);
      posts.push_back({url, body});
      return std::string(R"({"error":0})");
    };
    // A fixed clock, so every body's timestamp is 1700000000.
    env.UnixSeconds = [] { return std::int64_t{1700000000}; };
    // A 200ms period with a 20ms address poll keeps the periodic test's gaps measurable in well
    // under a second. Tests that want only one periodic upload raise the period.
    env.period = 200ms;
    env.address_poll = 20ms;
    return env;
  }

  // The accessors return copies taken under the lock, because the uploader's own thread may still
  // be appending.
  std::vector<Post> Posts() {
    const std::lock_guard lock(mutex);
    return posts;
  }
  std::vector<std::string> Knocks() {
    const std::lock_guard lock(mutex);
    return knocks;
  }
  int Collections() {
    const std::lock_guard lock(mutex);
    return collections;
  }

  knock::ControllerState controller;
  DeviceIdentity identity;
  std::int32_t reply_port = 8443;

  std::mutex mutex;
  bool knock_answers = true;            // guarded by mutex
  std::function<void()> during_knock;   // guarded by mutex
  PcAgentInfo next_report;              // guarded by mutex
  int collections = 0;                  // guarded by mutex
  std::vector<std::string> knocks;      // guarded by mutex
  std::vector<Post> posts;              // guarded by mutex
};

PcAgentInfo ReportWithOneProcess(const std::string& path, std::int32_t pid) {
  PcAgentInfo report;
  PcProcessInfo process;
  process.Process = path;
  process.Pid = pid;
  report.Process.push_back(process);
  return report;
}

// Logging goes to stdout at debug level, so the debug-level controller answer reaches capture_.
// Reattach runs after Configure so the capture sees the logger just configured.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Configure("stdout", "", "debug", false);
    capture_.Reattach();
  }
  testing::LogCapture capture_;
  UploadWorld world_;
};

TEST_F(UploadTest, PostsTheSignedReportToTheControllerTheKnockOpened) {
  struct Case {
    const char* name;
    knock::ControllerAddress address;
    std::int32_t port;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"address", {"192.0.2.10", "", false, false}, 8443, "https://192.0.2.10:8443/sag/agent/pcinfo/"},
      {"IPv6", {"2001:db8::10", "", false, true}, 9443, "https://[2001:db8::10]:9443/sag/agent/pcinfo/"},
      {"name", {"192.0.2.10", "ctl.example.test", true, false}, 443,
       "https://ctl.example.test:443/sag/agent/pcinfo/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadWorld world;
    world.SetController(c.address);
    world.reply_port = c.port;  // the knock's reply names the API's port
    world.next_report = ReportWithOneProcess("/usr/bin/a<b>&c", 7);
    Uploader uploader(world.controller, world.identity, world.Environment());
    uploader.GetInfo();

    ASSERT_EQ(world.Knocks(), std::vector<std::string>{c.address.SAGCIP});
    const auto posts = world.Posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].url, c.url);
    const auto& body = posts[0].body;
    // No raw HTML characters, spaces or newlines: the body is compact, and the path's <, > and &
    // arrive escaped yet parse back to the original text.
    EXPECT_EQ(body.find_first_of("<>& \n"), std::string::npos) << body;

    const auto json = nlohmann::ordered_json::parse(body);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // ordered_json keeps the keys in the order they were sent.
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "signature", "nonce", "timestamp", "data"}));
    EXPECT_EQ(json["device_id"], "0123456789abcdef0123456789abcdef");
    const std::string nonce = json["nonce"];
    ASSERT_EQ(nonce.size(), 8u);
    for (const char ch : nonce) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(ch))) << nonce;
    // The signature is the MD5 of client_secret, device_id and nonce joined as a query string, in
    // that order.
    EXPECT_EQ(json["signature"], Md5Hex("client_secret=fedcba9876543210fedcba9876543210&device_id="
                                        "0123456789abcdef0123456789abcdef&nonce=" + nonce));
    EXPECT_EQ(json["timestamp"], 1700000000);
    EXPECT_EQ(json["data"]["process"][0]["process"], "/usr/bin/a<b>&c");
    // The report never filled its apps list, so it goes out as null.
    EXPECT_EQ(json["data"]["apps"], nullptr);
  }
}

// A refused knock ends the upload before collection and posting, and is logged exactly once.
TEST_F(UploadTest, RefusedKnockCollectsNothingAndSaysSoOnce) {
  world_.knock_answers = false;
  Uploader uploader(world_.controller, world_.identity, world_.Environment());
  uploader.GetInfo();
  EXPECT_EQ(world_.Knocks().size(), 1u);
  EXPECT_EQ(world_.Collections(), 0);
  EXPECT_TRUE(world_.Posts().empty());
  EXPECT_EQ(capture_.Count("Knock error,can not upload"), 1u);
}

// The address is read once, before the knock. A switch made during the knock leaves this upload's
// URL on the knocked controller.
TEST_F(UploadTest, ControllerSwitchedDuringTheKnockLeavesTheUrlOnTheKnockedOne) {
  world_.during_knock = [this] { world_.SetController({"198.51.100.20", "", false, false}); };
  Uploader uploader(world_.controller, world_.identity, world_.Environment());
  uploader.GetInfo();
  const auto posts = world_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(world_.Knocks(), std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(posts[0].url, "https://192.0.2.10:8443/sag/agent/pcinfo/");
}

// A NaN CPU rate makes encoding fail, so nothing is posted and one error is logged. The next
// upload carries only its own process, so nothing from the dropped report is left behind.
TEST_F(UploadTest, UnencodableReportIsDroppedAndTheNextUploadCarriesOnlyItsOwnLists) {
  auto bad = ReportWithOneProcess("/bin/first", 1);
  bad.Host.CpuRate = std::numeric_limits<float>::quiet_NaN();
  world_.next_report = bad;
  Uploader uploader(world_.controller, world_.identity, world_.Environment());
  uploader.GetInfo();
  EXPECT_TRUE(world_.Posts().empty());
  EXPECT_EQ(capture_.Count("unsupported value"), 1u);

  world_.next_report = ReportWithOneProcess("/bin/second", 2);
  uploader.GetInfo();
  const auto posts = world_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const auto json = nlohmann::json::parse(posts[0].body);
  ASSERT_EQ(json["data"]["process"].size(), 1u);
  EXPECT_EQ(json["data"]["process"][0]["process"], "/bin/second");
}

// Each upload draws a fresh nonce, so the signatures differ while both verify against the same
// device and secret.
TEST_F(UploadTest, TwoUploadsCarryTwoNoncesEachSignedForTheSameDevice) {
  Uploader uploader(world_.controller, world_.identity, world_.Environment());
  uploader.GetInfo();
  uploader.GetInfo();
  const auto posts = world_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  const auto first = nlohmann::json::parse(posts[0].body);
  const auto second = nlohmann::json::parse(posts[1].body);
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["signature"], second["signature"]);
  EXPECT_EQ(first["device_id"], second["device_id"]);
  for (const auto& json : {first, second}) {
    EXPECT_EQ(json["signature"],
              Md5Hex("client_secret=fedcba9876543210fedcba9876543210&device_id="
                     "0123456789abcdef0123456789abcdef&nonce=" + json["nonce"].get<std::string>()));
  }
}

// The reply's access_token must not appear in any log line, even though the answer itself is
// logged.
TEST_F(UploadTest, ControllerAnswerIsLoggedAtDebugWithItsSecretsMasked) {
  auto env = world_.Environment();
  env.HttpsPost = [](const std::string&, const std::string&) {
    return std::string(R"({"error":0,"access_token":"s3cr3tvalue0123"})");
  };
  Uploader uploader(world_.controller, world_.identity, std::move(env));
  uploader.GetInfo();
  EXPECT_EQ(capture_.Count("System info upload:"), 1u);
  EXPECT_EQ(capture_.Count("s3cr3tvalue0123"), 0u);
}

// With no controller named, the periodic task makes no knock for 150ms. Once an address appears,
// the first upload follows within 150ms, and later uploads are at least 190ms apart: the 200ms
// period less 10ms for timer slack.
TEST_F(UploadTest, PeriodicUploadsWaitForTheControllerThenFollowThePeriod) {
  world_.SetController({});
  Uploader uploader(world_.controller, world_.identity, world_.Environment());
  uploader.UpLoad();
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(world_.Knocks().empty()) << "nothing before the UI names a controller";

  const auto named = std::chrono::steady_clock::now();
  world_.SetController({"192.0.2.10", "", false, false});
  std::vector<std::chrono::steady_clock::time_point> seen;
  const auto give_up = named + 3s;
  std::size_t count = 0;
  // Polls every 2ms and notes the time each new post appears, giving up after 3s.
  while (seen.size() < 3 && std::chrono::steady_clock::now() < give_up) {
    if (const auto n = world_.Posts().size(); n > count) {
      count = n;
      seen.push_back(std::chrono::steady_clock::now());
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_LT(seen[0] - named, 150ms) << "the first upload comes within a poll of the address";
  EXPECT_GE(seen[1] - seen[0], 190ms);
  EXPECT_GE(seen[2] - seen[1], 190ms);
}

// With a 10s period, only the first periodic upload can happen. A switch then adds exactly one
// upload, and it knocks and posts to the new address.
TEST_F(UploadTest, ControllerSwitchAddsOneUploadToTheNewAddressBesidesThePeriodicOnes) {
  auto env = world_.Environment();
  env.period = 10s;  // only the first periodic upload falls inside this test
  Uploader uploader(world_.controller, world_.identity, std::move(env));
  uploader.UpLoad();
  for (int i = 0; i < 200 && world_.Posts().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(world_.Posts().size(), 1u);

  world_.SetController({"198.51.100.20", "", false, false});
  uploader.UpLoadWhenIpChange();
  for (int i = 0; i < 200 && world_.Posts().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  // The extra wait shows that no third upload follows the switch.
  std::this_thread::sleep_for(100ms);
  const auto posts = world_.Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].url, "https://198.51.100.20:8443/sag/agent/pcinfo/");
  EXPECT_EQ(world_.Knocks().back(), "198.51.100.20");
}

}  // namespace
}  // namespace maro::posture
