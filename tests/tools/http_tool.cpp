// Makes one request with the engine's HTTP helpers, so that end-to-end tests can run it where
// they control name resolution (a network namespace with its own resolv.conf and hosts files):
// tests/e2e/test_http_client.py.
//
//   http_tool <get|post> <url> [--data TEXT] [--ca-file F] [--registry DIR]
//             [--connect-timeout-ms N] [--deadline-ms N] [--header-timeout-ms N]
//
// get and post are HttpsGet and HttpsPost; post to an "http://" URL is HttpPost. The log goes to
// standard error at level debug. --ca-file writes the deployment CA ("ca_file") into the
// registry at DIR first, as the installer does. Prints the body returned on standard output and
// exits 0 when it is not empty, 1 when it is, 2 on bad arguments.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "common/log.h"
#include "http/http_client.h"
#include "platform/registry.h"

namespace {

using namespace maro;

int Usage(const std::string& why) {
  std::cerr << "http_tool: " << why << "\n"
            << "usage: http_tool <get|post> <url> [--data TEXT] [--ca-file F] [--registry DIR] "
               "[--connect-timeout-ms N] [--deadline-ms N] [--header-timeout-ms N]\n";
  return 2;
}

bool ReadMs(const std::map<std::string, std::string>& options, const std::string& name,
            std::chrono::milliseconds& out) {
  const auto it = options.find(name);
  if (it == options.end()) return true;
  char* end = nullptr;
  const long value = std::strtol(it->second.c_str(), &end, 10);
  if (end == it->second.c_str() || *end != '\0' || value <= 0) return false;
  out = std::chrono::milliseconds(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage("missing arguments");
  const std::string method = argv[1];
  const std::string url = argv[2];
  if (method != "get" && method != "post") return Usage("unknown method " + method);
  std::map<std::string, std::string> options;
  for (int i = 3; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return Usage("bad option " + name);
    options[name.substr(2)] = argv[i + 1];
  }

  logging::Configure("stderr", "", "debug", false);
  http::HttpClientSettings settings;
  if (!ReadMs(options, "connect-timeout-ms", settings.connect_timeout) ||
      !ReadMs(options, "deadline-ms", settings.connection_deadline) ||
      !ReadMs(options, "header-timeout-ms", settings.header_timeout)) {
    return Usage("time-outs are positive numbers of milliseconds");
  }
  std::unique_ptr<platform::Registry> registry;
  if (options.contains("registry")) {
    registry = platform::OpenFileRegistry(options["registry"]);
    settings.registry = registry.get();
  }
  if (options.contains("ca-file")) {
    if (!registry) return Usage("--ca-file needs --registry");
    auto key = registry->CreateKey("SOFTWARE\\sdp", true);
    if (!key || !(*key)->SetString("ca_file", options["ca-file"])) {
      std::cerr << "http_tool: cannot write ca_file to the registry\n";
      return 2;
    }
  }

  const std::string data = options.contains("data") ? options["data"] : "{}";
  std::string body;
  if (method == "get") {
    body = http::HttpsGet(url, settings);
  } else if (url.starts_with("http://")) {
    body = http::HttpPost(url, data, settings);
  } else {
    body = http::HttpsPost(url, data, settings);
  }
  std::cout << body << std::flush;
  return body.empty() ? 1 : 0;
}
