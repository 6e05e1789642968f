#include "posture/upload.h"

#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "common/redact.h"

namespace maro::posture {

namespace {

constexpr const char* kPcInfoPath = "/sag/agent/pcinfo/";
constexpr std::size_t kNonceLength = 8;

// The controller's base URL as every controller request names it: the name when it was given by
// name, an IPv6 address in brackets, and the port its knock reply named.
std::string PcInfoUrl(const knock::ControllerAddress& controller, std::int32_t port) {
  const std::string port_text = std::to_string(port);
  std::string base;
  if (controller.IsDomain) {
    base = "https://" + controller.SAGCDomain + ":" + port_text;
  } else if (controller.SAGIP6) {
    base = "https://[" + controller.SAGCIP + "]:" + port_text;
  } else {
    base = "https://" + controller.SAGCIP + ":" + port_text;
  }
  return base + kPcInfoPath;
}

}  // namespace

struct Uploader::Impl {
  Impl(const knock::ControllerState& controller_in, const DeviceIdentity& identity_in,
       UploadEnvironment environment)
      : controller(controller_in), identity(identity_in), env(std::move(environment)) {}

  const knock::ControllerState& controller;
  const DeviceIdentity& identity;
  const UploadEnvironment env;

  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;       // guarded by mutex
  bool uploading = false;      // an upload is running; guarded by mutex
  bool periodic = false;       // UpLoad was called; guarded by mutex
  bool extra_pending = false;  // a controller switch asked for one more; guarded by mutex
  std::thread worker;          // started by the first UpLoad or UpLoadWhenIpChange

  // One upload, after any running one. False when the uploader stops before it could begin.
  bool RunOne() {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [this] { return !uploading || stopping; });
      if (stopping) return false;
      uploading = true;
    }
    Upload();
    {
      const std::lock_guard lock(mutex);
      uploading = false;
    }
    changed.notify_all();
    return true;
  }

  // GetInfo: knock, collect, sign, post. No lock is held here: the uploading flag alone keeps a
  // second upload out.
  void Upload() {
    // One view of the controller for the whole upload: the address knocked is the one the URL
    // names, even when the UI switches controllers meanwhile.
    const auto address = controller.controller.Snapshot();
    if (address->SAGCIP.empty() || !env.SAGCKnock || !env.SAGCKnock(address->SAGCIP)) {
      logging::Error("Knock error,can not upload");
      return;
    }
    // The port the knock's reply just named.
    const std::int32_t port = controller.SAGCPort.load();

    // A fresh report per upload: its lists go with it, whatever becomes of the request.
    PcInfoReq request;
    request.Data = env.Collect ? env.Collect() : PcAgentInfo{};

    auto nonce = RandStr(kNonceLength);
    if (!nonce) {
      logging::Error("posture upload: ", nonce.error());
      return;
    }
    const std::string device_id = identity.DeviceID.Get();
    auto signature = RequestSignature(identity.ClientSecret.Get(), device_id, *nonce);
    if (!signature) {
      logging::Error("posture upload: ", signature.error());
      return;
    }
    request.DeviceId = device_id;
    request.Signature = std::move(*signature);
    request.Nonce = std::move(*nonce);
    request.TimeStamp = env.UnixSeconds ? env.UnixSeconds() : 0;

    const std::string url = PcInfoUrl(*address, port);
    auto body = ToJson(request);
    if (!body) {
      logging::Error(body.error());
      return;
    }
    const std::string answer = env.HttpsPost ? env.HttpsPost(url, *body) : std::string();
    logging::Debug("System info upload:", RedactForLog(answer));
  }

  // The worker: the periodic uploads once UpLoad has started them, and the extra ones that
  // controller switches ask for.
  void Run() {
    using Clock = std::chrono::steady_clock;
    bool first_done = false;
    Clock::time_point next_due{};
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (extra_pending) {
        extra_pending = false;
        lock.unlock();
        RunOne();
        lock.lock();
        continue;
      }
      if (periodic && !first_done) {
        // Before the first upload, wait for the UI to name a controller.
        if (controller.SAGCIP().empty()) {
          changed.wait_for(lock, env.address_poll);
          continue;
        }
        next_due = Clock::now();
        first_done = true;
      }
      if (periodic && Clock::now() >= next_due) {
        lock.unlock();
        const bool ran = RunOne();
        lock.lock();
        // The pause starts when the upload has finished.
        next_due = Clock::now() + env.period;
        if (!ran) break;
        continue;
      }
      if (periodic) {
        changed.wait_until(lock, next_due);
      } else {
        changed.wait(lock);
      }
    }
  }

  void StartWorker() {  // mutex held
    if (!worker.joinable()) worker = std::thread([this] { Run(); });
  }
};

Uploader::Uploader(const knock::ControllerState& controller, const DeviceIdentity& identity,
                   UploadEnvironment environment)
    : impl_(std::make_unique<Impl>(controller, identity, std::move(environment))) {}

Uploader::~Uploader() {
  std::thread worker;
  {
    const std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    worker = std::move(impl_->worker);
  }
  impl_->changed.notify_all();
  // An upload in flight ends within its own time-outs (knock, collection, request).
  if (worker.joinable()) worker.join();
  // A GetInfo on another thread may still be running; wait for it so nothing it uses goes.
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [this] { return !impl_->uploading; });
}

void Uploader::UpLoad() {
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->stopping || impl_->periodic) return;
    impl_->periodic = true;
    impl_->StartWorker();
  }
  impl_->changed.notify_all();
}

void Uploader::UpLoadWhenIpChange() {
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->stopping) return;
    impl_->extra_pending = true;  // a second switch before it runs merges into it
    impl_->StartWorker();
  }
  impl_->changed.notify_all();
}

void Uploader::GetInfo() { impl_->RunOne(); }

}  // namespace maro::posture
