#include "http/ui_posts.h"

#include <gtest/gtest.h>

namespace maro::http {
namespace {

TEST(UiPostsTest, BodiesHaveTheirKeysInOrderWithTheToken) {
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
  // Here, as in every body above, the keys come out in alphabetical order, so each comparison pins
  // the key order as well as the values.
  EXPECT_EQ(
      AppTokenBody("at", "crm", 20405, "denied", token),
      "{\"access_token\":\"at\",\"action\":\"app_token\",\"app_name\":\"crm\",\"error\":20405,"
      "\"error_description\":\"denied\",\"token\":" +
          t + "}");
}


}  // namespace
}  // namespace maro::http
