// What the relays may say about credentials in the log: never a token itself.
#pragma once

#include <string>
#include <string_view>

#include "bridge/bridge.h"

namespace maro::proxy {

// "***(first eight hex digits of the token's SHA-256)", empty for an empty token.
std::string MaskToken(std::string_view token);

// The base information as JSON with the user token masked, for the "baseinfo:" lines.
std::string BaseInfoText(bridge::TokenInfo info);

}  // namespace maro::proxy
