/*
 * Turns credentials into log text: a token becomes a short hash prefix, and base information
 * becomes JSON with its user token masked.
 */
#include "proxy/relay_log.h"

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/json.h"

namespace maro::proxy {

std::string MaskToken(std::string_view token) {
  if (token.empty()) return "";
  auto digest = Sha256Hex(AsBytes(token));
  // A failed hash leaves just "***".
  return "***" + (digest ? "(" + digest->substr(0, 8) + ")" : std::string());
}

std::string BaseInfoText(bridge::TokenInfo info) {
  info.UserToken = MaskToken(info.UserToken);
  auto json = ToJson(info);
  return json ? *json : json.error().message();
}

}  // namespace maro::proxy
