// What the log may show of a JSON text: every secret value masked at any depth, whatever the
// key's case, and the rest as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/redact.h"

namespace maro {
namespace {

TEST(IsSecretKeyTest, TokensSecretsSignaturesPasswordsAndUserSessions) {
  for (const char* key :
       {"token", "access_token", "user_token", "Refresh_Token", "ACCESSTOKEN", "client_secret",
        "Secret", "signature", "password", "authsession", "auth_session", "AuthSession"}) {
    EXPECT_TRUE(IsSecretKey(key)) << key;
  }
  for (const char* key : {"", "action", "error", "device_id", "app_session_id", "session",
                          "app_name", "nonce", "auth_cfg", "auth_type", "sdp_switch_enabled"}) {
    EXPECT_FALSE(IsSecretKey(key)) << key;
  }
}

TEST(RedactForLogTest, EverySecretValueIsMaskedWhateverItsTypeOrDepth) {
  struct Case {
    const char* in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"Access_Token":"a1","CLIENT_SECRET":"s1","Password":"p1"})",
       R"({"Access_Token":"***","CLIENT_SECRET":"***","Password":"***"})"},
      // Numbers, booleans and null under a secret key are masked too.
      {R"({"token":12345,"signature":true,"user_token":null})",
       R"({"token":"***","signature":"***","user_token":"***"})"},
      // At any depth, inside objects and arrays.
      {R"({"a":[[{"authsession":"x"}],{"b":{"auth_session":"y","keep":"z"}}]})",
       R"({"a":[[{"authsession":"***"}],{"b":{"auth_session":"***","keep":"z"}}]})"},
      // Keys that are no secret keep their values and order; texts keep their characters.
      {R"({"error":20707,"app_session_id":"00ff","app_name":"Wiki \u00e9","detail":{"auth_cfg":[]}})",
       R"({"error":20707,"app_session_id":"00ff","app_name":"Wiki é","detail":{"auth_cfg":[]}})"},
      // A secret key holding a list or an object is masked whole.
      {R"({"access_token":["abc"],"token":{"value":"def"},"keep":["x"]})",
       R"({"access_token":"***","token":"***","keep":["x"]})"},
      {R"([])", R"([])"},
      {R"("token")", R"("token")"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactForLog(c.in), c.want) << c.in;
}

TEST(RedactForLogTest, TextThatIsNotJsonShowsNothingOfItself) {
  for (const std::string& text :
       {std::string(R"({"access_token":"abc")"), std::string(R"({"token":"abc"} trailing)"),
        std::string("access_token=abc&x=1"), std::string("<html>abc</html>")}) {
    const std::string out = RedactForLog(text);
    EXPECT_EQ(out, "(" + std::to_string(text.size()) + " bytes)") << text;
  }
}

}  // namespace
}  // namespace maro
