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

// Publishes the login's applications: AppList keyed by client id (a later application with the
// same id replaces the earlier one) and gatewayList with the public address of every gateway of
// every application, in order, duplicates kept. Readers holding the previous snapshots keep them.
void StoreAppList(PolicyState& state, const std::vector<AppInfo>& apps);

// Whether the real destination `ipPort` ("a.b.c.d:port" or "[v6]:port") belongs to an
// application whose protocol number equals `proto` (2 TCP, 3 UDP). Returns (true, client id) for
// the first server range, port range and protocol that fit; where several applications overlap,
// any of them. A destination whose port text is not a decimal number is matched with port 0.
std::pair<bool, std::string> MatchApp(const PolicyState& state, std::string_view ipPort,
                                      std::int32_t proto);

// The gateway (address, port) for the application `clientId`: the first one not marked failed.
// When all are marked failed, the UI gets error 800 (through `HttpPost`, to its "/error"
// endpoint), all marks are cleared and the first gateway is used again. Marks the application's
// gateways as available.
//
// The caller holds proxyMutex (kept across the post to the UI) and has made the application's
// entry in proxyAppList. Without an entry, or with no gateways at all, the answer is ("", 0),
// which makes the relay's dial fail.
std::pair<std::string, std::int32_t> MatchGateway(PolicyState& state, const http::UiEndpoint& ui,
                                                  const std::string& clientId,
                                                  const http::HttpPostFn& HttpPost);

// Whether the address text `ip` lies in the CIDR range `mask`. A range that doesn't parse is
// logged at level error and contains nothing; an address that doesn't parse lies in no range.
bool IsInMask(std::string_view mask, std::string_view ip);

// Whether two address texts denote the same address (10.0.0.1 equals ::ffff:10.0.0.1).
using maro::IsEqual;

}  // namespace maro::policy
