#include "engine/ui_bodies.h"

#include <gtest/gtest.h>

namespace maro::engine {
namespace {

// The flat bodies list their keys alphabetically, as AppTokenBody shows: access_token, action,
// app_name, error, error_description, token.
TEST(UiBodiesTest, BodiesHaveTheirKeysInOrderWithTheToken) {
  const std::string token = "tok<&>";  // escaped like every text the engine writes
  const std::string t = "\"tok\\u003c\\u0026\\u003e\"";
  EXPECT_EQ(EngineStartBody(token), "{\"action\":\"starthttp\",\"token\":" + t + "}");
  EXPECT_EQ(DriverErrorBody(token),
            "{\"error\":203,\"error_description\":\"Proxy error\",\"token\":" + t + "}");
  EXPECT_EQ(ErrorBody(kGatewayUnavailableText, token), "{\"error\":800,\"error_description\":\"" +
                                                           std::string(kGatewayUnavailableText) +
                                                           "\",\"token\":" + t + "}");
  EXPECT_EQ(KnockTimeoutBody(token), "{\"action\":\"knock_timeout\",\"token\":" + t + "}");
  EXPECT_EQ(UserTokenBody(token), "{\"action\":\"user_token\",\"token\":" + t + "}");
  EXPECT_EQ(
      AppTokenBody("at", "crm", 20405, "denied", token),
      "{\"access_token\":\"at\",\"action\":\"app_token\",\"app_name\":\"crm\",\"error\":20405,"
      "\"error_description\":\"denied\",\"token\":" +
          t + "}");
}

// Inside "data" the keys follow a fixed order instead: app_name, error, error_description,
// auth_cfg, access_token. An empty AuthCfg is written as null, not as an empty array.
TEST(UiBodiesTest, SecondAuthCarriesReauthDataWithNullOrFilledAuthCfg) {
  ReauthData data;
  data.AppName = "crm";
  data.Error = 20707;
  data.ErrorDescription = "second factor";
  data.AccessToken = "new-token";
  EXPECT_EQ(*SecondAuthBody(data, "T"),
            "{\"action\":\"second_auth\",\"data\":{\"app_name\":\"crm\",\"error\":20707,"
            "\"error_description\":\"second factor\",\"auth_cfg\":null,"
            "\"access_token\":\"new-token\"},\"token\":\"T\"}");

  // The four AuthCfgData values map in order to auth_server_id, auth_type, name and source.
  data.AuthCfg.push_back(AuthCfgData{"7", "otp", "Phone", "local"});
  EXPECT_EQ(*SecondAuthBody(data, "T"),
            "{\"action\":\"second_auth\",\"data\":{\"app_name\":\"crm\",\"error\":20707,"
            "\"error_description\":\"second factor\",\"auth_cfg\":[{\"auth_server_id\":\"7\","
            "\"auth_type\":\"otp\",\"name\":\"Phone\",\"source\":\"local\"}],"
            "\"access_token\":\"new-token\"},\"token\":\"T\"}");
}

}  // namespace
}  // namespace maro::engine
