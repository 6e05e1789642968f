// The four knock procedures. Each decides whether its kind of target needs a knock, sends it,
// and on success keeps the target open for an interval (60 s), during which further calls for
// the same target return at once without sending anything:
//
//   SAGCKnock         the controller             remembers preSAGCIp, compared with SAGCIP
//   SAGAKncok         an application gateway     remembers preSAGAIp/preSAGAPort
//   GlobalProxyKncok  the global gateway         remembers preGlobalIp/preGlobalPort
//   DNSKncok          the controller's DNS       shares the controller's preSAGCIp
//
// A changed target closes the kind's interval at once. A failed knock leaves it closed, so the
// next call knocks again. Every successful knock starts an expiry task that sleeps the interval
// and then closes the kind, whatever has happened meanwhile.
//
// The procedures run on their callers' tasks, often several at once. Remembered targets are
// checked and replaced under a short lock that is never held while a knock is in flight; calls
// that find the same target of their kind already being knocked wait for that knock and share
// its outcome instead of sending a second datagram.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "http/http_client.h"
#include "knock/knock.h"
#include "knock/knock_keys.h"
#include "knock/knock_state.h"
#include "posture/device_identity.h"

namespace maro::platform {
class Registry;
}

namespace maro::knock {

// What the knocks read and write besides their own windows, handed in by the engine.
struct KnockInputs {
  KnockState& state;
  // SAGCIP is the controller target checked; a controller reply sets SAGCPort.
  ControllerState& controller;
  const posture::DeviceIdentity& identity;
  // Where "knock_timeout" is posted.
  const http::UiEndpoint& ui;
  // The login's session, read at each knock that carries it.
  std::function<std::string()> AuthSession;
};

struct KnockEnvironment {
  // Posts to the UI: the "knock_timeout" report after silent controller knocks.
  http::HttpPostFn HttpPost;
  // The knock keys, asked for before each knock that is sent.
  std::function<Result<KnockKeys>()> Keys;
  SendUdpOptions udp;
  // The length of one of the interval's seconds (tests shorten it).
  std::chrono::milliseconds second{1000};
};

// An interval counter after a successful knock, in seconds.
inline constexpr std::int32_t kKnockInterval = 60;

class Knocker {
 public:
  Knocker(KnockInputs inputs, KnockEnvironment environment);
  // Pending expiry tasks are dropped; the counters keep their values.
  ~Knocker();
  Knocker(const Knocker&) = delete;
  Knocker& operator=(const Knocker&) = delete;

  // The controller at `ip`; the target checked is SAGCIP. On success SAGCPort becomes the
  // reply's "dest_port".
  bool SAGCKnock(const std::string& ip);
  // An application gateway at `ip`:`port` for one flow (`proto` 2 TCP, else UDP).
  bool SAGAKncok(int proto, const std::string& ip, const std::string& port,
                 const std::string& accessToken, const std::string& clientID,
                 const std::string& priGateway);
  // The global gateway at `ip`:`port`.
  bool GlobalProxyKncok(const std::string& ip, const std::string& port,
                        const std::string& priGateway);
  // The controller's DNS service at `ip`.
  bool DNSKncok(const std::string& ip);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The engine's own environment: posts with `HttpPost`, keys from the device identity's key in
// `registry` (read at the first knock and kept once good; a failed read is tried again at the
// next knock, so keys installed later are picked up).
KnockEnvironment SystemKnockEnvironment(const platform::Registry& registry);

}  // namespace maro::knock
