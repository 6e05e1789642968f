// The posture upload: every period (five minutes) and once more when the UI moves the engine to
// another controller, knock the controller, collect a fresh report and POST it, signed, to
// "/sag/agent/pcinfo/". Fire and forget: the answer is only logged.
//
// Uploads never overlap: one runs at a time, and a controller switch while one runs queues at
// most one more (further switches merge into it). Each upload reads the controller once and uses
// that one value for the knock and the URL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "knock/knock_state.h"
#include "posture/collection.h"
#include "posture/device_identity.h"

namespace maro::posture {

struct UploadEnvironment {
  // Knocks the controller at the address given; false when it did not answer.
  std::function<bool(const std::string& ip)> SAGCKnock;
  // One collection cycle (GetAppInfo with the engine's collection environment).
  std::function<PcAgentInfo()> Collect;
  // HTTPS POST to the controller: the answer's body, empty on failure.
  std::function<std::string(const std::string& url, const std::string& body)> HttpsPost;
  std::function<std::int64_t()> UnixSeconds;
  // The pause between uploads. The product's is five minutes; tests shorten it.
  std::chrono::milliseconds period{std::chrono::minutes(5)};
  // How often the uploader looks for a controller address before the first upload.
  std::chrono::milliseconds address_poll{std::chrono::seconds(1)};
};

class Uploader {
 public:
  Uploader(const knock::ControllerState& controller, const DeviceIdentity& identity,
           UploadEnvironment environment);
  // Stops the periodic task at its next pause and waits for it (tests; the engine's lives for
  // the process).
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // UpLoad: starts the periodic task (waits for a controller address, then uploads every period).
  void UpLoad();
  // UpLoadWhenIpChange: one more upload soon, for the controller just switched to; returns at
  // once. Coalesces with one already queued.
  void UpLoadWhenIpChange();
  // GetInfo: one upload now, on the caller's thread, after any running one.
  void GetInfo();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace maro::posture
