#include "posture/posture_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace maro::posture {
namespace {

// Before anything is collected every list is null, every text empty and every number zero.
TEST(PostureRecordsTest, EmptyReportHasNullListsInFieldOrder) {
  const auto json = ToJson(PcInfoReq{});
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json,
            "{\"device_id\":\"\",\"signature\":\"\",\"nonce\":\"\",\"timestamp\":0,\"data\":{"
            "\"apps\":null,\"host\":{\"ip\":\"\",\"os\":\"\",\"os_kernel\":\"\",\"hostname\":\"\","
            "\"platform_version\":\"\",\"bios_id\":\"\",\"board_id\":\"\",\"cpu_id\":\"\","
            "\"cpu_rate\":0,\"cpu_type\":\"\",\"memory\":{\"rate\":0,\"total\":0,\"use\":0},"
            "\"service\":\"\",\"disk\":null},\"netstat\":null,\"nic\":null,\"process\":null,"
            "\"compliance\":{\"isEnableFirewalld\":false,\"isEnableShareFolder\":false,"
            "\"isQrvUesInstalled\":false,\"patch\":null},\"platform\":\"\"}}");
}

// A list that once held an element is an array even when emptied again; one never filled is
// null. The nic's own address lists follow the same rule.
TEST(PostureRecordsTest, ListsAreNullUntilFilled) {
  PcNicInfo nic{"", "eth0", {}, {}};
  EXPECT_EQ(ToJson(nic).value(),
            "{\"mac\":\"\",\"nic_name\":\"eth0\",\"address\":null,\"v6_address\":null}");
  nic.Address.push_back("192.0.2.1");
  nic.Address.clear();
  EXPECT_EQ(ToJson(nic).value(),
            "{\"mac\":\"\",\"nic_name\":\"eth0\",\"address\":[],\"v6_address\":null}");
  PcComplianceInfo compliance;
  compliance.Patch.mark_filled();
  EXPECT_EQ(ToJson(compliance).value(),
            "{\"isEnableFirewalld\":false,\"isEnableShareFolder\":false,"
            "\"isQrvUesInstalled\":false,\"patch\":[]}");
}

// The 32-bit float fields in the shortest text that reads back as the same 32-bit value.
TEST(PostureRecordsTest, FloatFieldsInShortestForm) {
  struct Case {
    float value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0.0f, "0"},          {100.0f, "100"},         {12.5f, "12.5"},
      {0.1f, "0.1"},        {75.313965f, "75.313965"}, {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},  {9.313226e-10f, "9.313226e-10"}, {123456789.0f, "123456790"},
      {1e20f, "100000000000000000000"}, {1e21f, "1e+21"}, {-3.25f, "-3.25"},
  };
  for (const auto& c : cases) {
    PcDiskInfo disk{"C:", c.value, c.value, c.value};
    const auto json = ToJson(disk);
    ASSERT_TRUE(json) << c.text;
    const std::string t = c.text;
    EXPECT_EQ(*json, "{\"name\":\"C:\",\"rate\":" + t + ",\"total\":" + t + ",\"use\":" + t + "}");
  }
}

// A value JSON can't express fails the whole encoding, wherever it sits.
TEST(PostureRecordsTest, NotANumberFailsTheEncoding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    void (*spoil)(PcInfoReq&, float);
  };
  const std::vector<Case> cases = {
      {"cpu", [](PcInfoReq& r, float v) { r.Data.Host.CpuRate = v; }},
      {"memory", [](PcInfoReq& r, float v) { r.Data.Host.Memory.Rate = v; }},
      {"disk", [](PcInfoReq& r, float v) { r.Data.Host.Disk.push_back({"C:", 1, v, 1}); }},
  };
  for (const auto& c : cases) {
    for (const float bad : {nan, inf, -inf}) {
      PcInfoReq request;
      c.spoil(request, bad);
      const auto json = ToJson(request);
      ASSERT_FALSE(json) << c.name;
      EXPECT_NE(json.error().message().find("json: unsupported value: "), std::string::npos)
          << json.error().message();
    }
  }
}

// Texts escaped as the controller's decoder expects, in every record that carries text.
TEST(PostureRecordsTest, TextsEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"<script>&", "\\u003cscript\\u003e\\u0026"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t\b\f\x01\x1f", "\\n\\r\\t\\b\\f\\u0001\\u001f"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"M\xC3\xBCller \xE6\x97\xA5", "M\xC3\xBCller \xE6\x97\xA5"},
      {"\xFF", "\\ufffd"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},  // a UTF-16 surrogate, not a character
  };
  for (const auto& c : cases) {
    const PcProcessInfo process{c.in, "", 1, "", "", 0};
    EXPECT_EQ(ToJson(process).value(), "{\"username\":\"" + c.out +
                                           "\",\"process\":\"\",\"pid\":1,\"cmdline\":\"\","
                                           "\"pprocess\":\"\",\"ppid\":0}");
  }
}

// The other records' keys, in their order.
TEST(PostureRecordsTest, RecordKeysInFieldOrder) {
  EXPECT_EQ(ToJson(PcNetStatInfo{"LISTEN", "::", 4, "tcp", 445}).value(),
            "{\"state\":\"LISTEN\",\"local_ip\":\"::\",\"pid\":4,\"proto\":\"tcp\","
            "\"local_port\":445}");
  EXPECT_EQ(ToJson(PcAppInfo{"Acme", "1.0", "Zip"}).value(),
            "{\"vender\":\"Acme\",\"version\":\"1.0\",\"name\":\"Zip\"}");
  EXPECT_EQ(ToJson(PatchInfo{"Update", "KB1"}).value(), "{\"title\":\"Update\",\"kb\":\"KB1\"}");
  PcInfoReq request;
  request.TimeStamp = -1;
  EXPECT_NE(ToJson(request).value().find("\"timestamp\":-1,"), std::string::npos);
}

}  // namespace
}  // namespace maro::posture
