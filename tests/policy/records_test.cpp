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
