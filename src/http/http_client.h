// The engine's three short JSON requests (plain HTTP to the UI, HTTPS to the controller) and the
// error report to the UI. Every call builds its own client and connection and closes it after
// the response: nothing is shared or reused between calls, so any task may call at any time.
//
// An empty result stands for every failure; the cause is logged at error level.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace maro::platform {
class Registry;
}

namespace maro::http {

struct UiEndpoint;

// A post to the UI as modules receive it: `HttpPost` itself in the engine, a recorder in tests.
// Returns the response body (empty on failure).
using HttpPostFn = std::function<std::string(const std::string& url, const std::string& data)>;

// The addresses a host name stands for, as texts in the order to try them. It blocks; the
// helpers run it on a thread of its own and stop waiting for it when the connection time-out
// has passed. It is abandoned then, not stopped, so it must own everything it uses.
using HostLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

struct HttpClientSettings {
  // Time to get a connection, the name lookup included.
  std::chrono::milliseconds connect_timeout{5000};
  // Once connected, everything on the connection (TLS handshake, request, response) must be
  // over this long after the connection was made.
  std::chrono::milliseconds connection_deadline{5000};
  // The response's headers must come within this long after the request was written.
  std::chrono::milliseconds header_timeout{5000};
  // Where the deployment's private CA comes from (the value "ca_file" of "SOFTWARE\\sdp", read
  // at each call); null: the system registry. The system store is trusted in every case.
  platform::Registry* registry = nullptr;
  // How host names are looked up; empty: the system's resolver.
  HostLookup lookup;
};

// The addresses `host` stands for (an address stands for itself), looked up as the helpers do:
// on a thread of its own that the call stops waiting for after `within`.
Result<std::vector<std::string>> LookUpHost(const std::string& host,
                                            std::chrono::milliseconds within,
                                            const HostLookup& lookup = {});

// POST data to a full "http://" URL; the response body whatever the status, empty on failure.
std::string HttpPost(const std::string& url, const std::string& data,
                     const HttpClientSettings& settings = {});
// POST data to a full "https://" URL, the server's certificate verified: its chain, and the
// URL's host against its subject alternative names as browsers match them.
std::string HttpsPost(const std::string& url, const std::string& data,
                      const HttpClientSettings& settings = {});
// GET a full "https://" URL, with no body.
std::string HttpsGet(const std::string& url, const HttpClientSettings& settings = {});

// Shows msg to the user: posts {"error":800,"error_description":msg,"token":LocalToken} to the
// UI's "/error" endpoint on 127.0.0.1 at ViewPort. The reply is ignored.
void PostError(const UiEndpoint& ui, const std::string& msg,
               const HttpClientSettings& settings = {});

}  // namespace maro::http
