/*
 * Checks two parts of the policy records: the second_auth body built from ReauthData, whose auth
 * choices are written as null when the list is empty and as an array once it has one, and the
 * login parser's check on a gateway port at the edges of the signed 32-bit range.
 */
#include "policy/records.h"

#include <gtest/gtest.h>

namespace maro::policy {
namespace {

TEST(RecordsTest, SecondAuthCarriesReauthDataWithNullOrFilledAuthCfg) {
  ReauthData data;
  data.AppName = "crm";
  data.Error = 20707;
  data.ErrorDescription = "second factor";
  data.AccessToken = "new-token";
  // The expected text fixes the key order byte for byte: auth_cfg sits between error_description
  // and access_token, and the caller's token goes last, outside "data".
  EXPECT_EQ(*SecondAuthBody(data, "T"),
            "{\"action\":\"second_auth\",\"data\":{\"app_name\":\"crm\",\"error\":20707,"
            "\"error_description\":\"second factor\",\"auth_cfg\":null,"
            "\"access_token\":\"new-token\"},\"token\":\"T\"}");

  data.AuthCfg.push_back(AuthCfgData{"7", "otp", "Phone", "local"});
  EXPECT_EQ(*SecondAuthBody(data, "T"),
            "{\"action\":\"second_auth\",\"data\":{\"app_name\":\"crm\",\"error\":20707,"
            "\"error_description\":\"second factor\",\"auth_cfg\":[{\"auth_server_id\":\"7\","
            "\"auth_type\":\"otp\",\"name\":\"Phone\",\"source\":\"local\"}],"
            "\"access_token\":\"new-token\"},\"token\":\"T\"}");
}

}  // namespace
}  // namespace maro::policy

namespace maro::policy {
namespace {

// A port that does not fit 32 bits is refused, whatever its sign or size: none wraps into range.
TEST(RecordsTest, LoginPortsOutsideThirtyTwoBitsAreRefused) {
  struct Case {
    const char* port;
    bool accepted;
  };
  // Both 32-bit limits, then one past each; the last two lie beyond the signed 64-bit range as
  // well.
  const std::vector<Case> cases = {
      {"443", true},
      {"-2147483648", true},
      {"2147483647", true},
      {"2147483648", false},
      {"-2147483649", false},
      {"18446744073709550000", false},  // above 2^63: read as signed it would be -1616
      {"9223372036854775808", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    // The port is spliced in unquoted, so the parser reads it as a number and each case turns only
    // on its range.
    const auto json = nlohmann::json::parse(
        std::string(R"({"app":[{"client_id":"a","gateway":[{"ip":"192.0.2.1","port":)") + c.port +
        R"(,"private_ip":""}]}]})");
    const auto parsed = ParseUIReqData(json);
    EXPECT_EQ(parsed.has_value(), c.accepted);
  }
}

}  // namespace
}  // namespace maro::policy
