// Protected applications: storing the login's application list, deciding which application a
// flow's real destination belongs to, and which of the application's gateways carries it.
//
// The application list is read by every relay at once while a login may replace it, so it is
// published as an immutable snapshot (PolicyState::AppList); a match works on one snapshot from
// start to end. The per-application proxy state (proxyAppList) is only touched under proxyMutex.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cidr.h"
#include "http/http_client.h"
#include "policy/records.h"

namespace maro::http {
struct UiEndpoint;
}

namespace maro::policy {

struct PolicyState;

// The flow kind of an application's "protocol": "TCP" 2, "UDP" 3 (exactly, upper case), any
// other text 0, which no flow has.
std::int32_t AppProtoNumber(std::string_view proto);

struct LoginValues;

// A login's applications into `login`: AppList keyed by client id (a later application with the
// same id replaces the earlier one) and gatewayList with the public address of every gateway of
// every application, in order, duplicates kept.
void IndexApps(const std::vector<AppInfo>& apps, LoginValues& login);

// A destination or gateway text split: "a.b.c.d:port" is the text before the first ':' and the
// text after it; "[v6]:port" the text between '[' and the first ']', and the text after "]:". A
// port text that is not a decimal number reads as 0; a '[' without ']' leaves no address.
struct IpPort {
  std::string_view address;
  std::int32_t port = 0;
};
IpPort SplitIpPort(std::string_view ipPort);

// Whether the real destination `ipPort` ("a.b.c.d:port" or "[v6]:port") belongs to an
// application whose protocol number equals `proto` (2 TCP, 3 UDP). Returns (true, client id) for
// the first server range, port range and protocol that fit; where several applications overlap,
// any of them. A destination whose port text is not a decimal number is matched with port 0.
std::pair<bool, std::string> MatchApp(const PolicyState& state, std::string_view ipPort,
                                      std::int32_t proto);
// The same on the applications of one login.
std::pair<bool, std::string> MatchApp(const LoginValues& login, std::string_view ipPort,
                                      std::int32_t proto);

// The gateway for the application `clientId`: the first one not marked failed. When all are
// marked failed, all marks are cleared, the first gateway is used again and `allFailed` tells
// the caller to show the user error 800 (PostGatewayUnavailable) once it has let go of the lock.
// Marks the application's gateways as available.
//
// The caller holds proxyMutex and has made the application's entry in proxyAppList. Without an
// entry, or with no gateways at all, the answer is ("", 0), which makes the relay's dial fail.
struct GatewayChoice {
  std::string ip;
  std::int32_t port = 0;
  bool allFailed = false;
};
GatewayChoice MatchGateway(PolicyState& state, const std::string& clientId);

// Error 800, "the proxy gateway is unavailable", to the UI's "/error" endpoint; the answer is
// ignored.
void PostGatewayUnavailable(const http::UiEndpoint& ui, const http::HttpPostFn& HttpPost);

// Whether the address text `ip` lies in the CIDR range `mask`. A range that doesn't parse is
// logged at level error and contains nothing; an address that doesn't parse lies in no range.
bool IsInMask(std::string_view mask, std::string_view ip);

// Whether two address texts denote the same address (10.0.0.1 equals ::ffff:10.0.0.1).
using maro::IsEqual;

}  // namespace maro::policy
