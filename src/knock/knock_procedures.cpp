#include "knock/knock_procedures.h"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/log.h"
#include "http/ui_posts.h"
#include "platform/registry.h"

namespace maro::knock {

namespace {

constexpr std::int64_t kMaxPort = 65535;

// The key of a gateway target: address and port.
std::string JoinTarget(const std::string& ip, const std::string& port) {
  return ip + '\0' + port;
}

// A knock on its way: calls for the same target of the kind wait for its outcome.
struct Flight {
  std::string target;
  std::shared_future<bool> done;
};

}  // namespace

struct Knocker::Impl {
  Impl(KnockInputs i, KnockEnvironment e) : in(std::move(i)), state(in.state), env(std::move(e)) {
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    work.reset();
    io.stop();
    thread.join();
  }

  // One procedure. `checkTarget` runs under the lock and returns true when it replaced the
  // remembered target (closing the kind); `knock` sends and reads the knock; `onOpen` keeps what
  // the kind keeps of the reply. The kind opens, and `onOpen` runs, only if no target change
  // came between the check and the reply: a late answer from an old target must not open the
  // window of the new one, nor hand it the old one's port.
  template <class CheckTarget, class SendKnock, class OnOpen>
  bool Run(KnockKind kind, std::atomic<std::int32_t>& counter, CheckTarget&& checkTarget,
           const std::string& target, SendKnock&& knock, OnOpen&& onOpen) {
    const auto index = static_cast<std::size_t>(kind);
    std::promise<bool> promise;
    std::shared_ptr<Flight> mine;
    std::shared_future<bool> other;
    std::uint64_t generation = 0;
    {
      const std::lock_guard lock(mutex);
      if (checkTarget()) ++generations[index];
      if (counter.load() > 0) return true;
      generation = generations[index];
      auto& slot = flights[index];
      if (slot && slot->target == target) {
        other = slot->done;
      } else {
        mine = std::make_shared<Flight>(Flight{target, promise.get_future().share()});
        slot = mine;
      }
    }
    if (!mine) return other.get();

    std::optional<SPA> spa;
    try {
      spa = knock();
    } catch (const std::exception& error) {
      logging::Error("knock ", target, ": ", error.what());
    }
    {
      const std::lock_guard lock(mutex);
      if (spa && generations[index] == generation) {
        onOpen(*spa);
        Open(counter);
      } else if (spa) {
        logging::Debug("knock answered after its target changed; the new target stays closed");
      }
      auto& slot = flights[index];
      if (slot == mine) slot.reset();
    }
    // The knocked target did answer, so the caller's target is open even when the kind is not.
    promise.set_value(spa.has_value());
    return spa.has_value();
  }

  std::string AuthSession() const { return in.AuthSession ? in.AuthSession() : std::string(); }

  // Builds, sends and reads one knock; failures are logged once.
  Result<SPA> Knock(KnockKind kind, const std::vector<KnockItem>& items, const std::string& addr) {
    auto keys = env.Keys ? env.Keys() : Result<KnockKeys>(Fail("knock keys: none configured"));
    if (!keys) {
      logging::Error(keys.error());
      return std::unexpected(keys.error());
    }
    return knock::Knock(state, in.ui, kind, items, addr, in.identity.ClientSecret.Get(), *keys,
                        env.HttpPost, env.udp);
  }

  // Opens the kind for the interval and starts its expiry task, which reads the counter now,
  // sleeps that many seconds and then closes the kind. Called under the lock.
  void Open(std::atomic<std::int32_t>& counter) {
    counter.store(kKnockInterval);
    const auto delay = env.second * counter.load();
    asio::post(io, [this, &counter, delay] {
      auto timer = std::make_shared<asio::steady_timer>(io, delay);
      timer->async_wait([timer, &counter](const std::error_code& error) {
        if (!error) counter.store(0);
      });
    });
  }

  // Replaces a remembered gateway target (address, then port) that differs from the call's;
  // true when it did.
  static bool CheckGatewayTarget(SharedText& preIp, SharedText& prePort,
                                 std::atomic<std::int32_t>& counter, const std::string& ip,
                                 const std::string& port) {
    if (preIp.Get() == ip && prePort.Get() == port) return false;
    counter.store(0);
    preIp.Set(ip);
    prePort.Set(port);
    return true;
  }

  const KnockInputs in;
  KnockState& state;
  const KnockEnvironment env;
  // Guards the remembered targets and the flights; never held while a knock is in flight.
  std::mutex mutex;
  std::array<std::shared_ptr<Flight>, 4> flights;  // by kind byte
  // Counts each kind's target changes, so a reply can tell whether its target is still current.
  std::array<std::uint64_t, 4> generations{};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

Knocker::Knocker(KnockInputs inputs, KnockEnvironment environment)
    : impl_(std::make_unique<Impl>(std::move(inputs), std::move(environment))) {}

Knocker::~Knocker() = default;

bool Knocker::SAGCKnock(const std::string& ip) {
  KnockState& state = impl_->state;
  const KnockInputs& in = impl_->in;
  const auto checkTarget = [&state, &in] {
    const std::string controller = in.controller.SAGCIP();
    if (state.preSAGCIp.Get() == controller) return false;
    state.timeSAGC.store(0);
    state.preSAGCIp.Set(controller);
    return true;
  };
  const auto knock = [&]() -> std::optional<SPA> {
    auto spa = impl_->Knock(KnockKind::SAGC, SAGCKnockItems(ip, impl_->in.identity.DeviceID.Get()), ip);
    if (!spa) return std::nullopt;
    // Every later controller URL carries this port; a value that is no port would break them.
    if (spa->DestPort < 1 || spa->DestPort > kMaxPort) {
      logging::Error("knock reply: dest_port ", spa->DestPort, " is not a port");
      return std::nullopt;
    }
    return *spa;
  };
  return impl_->Run(KnockKind::SAGC, state.timeSAGC, checkTarget, ip, knock,
                    [&in](const SPA& spa) {
                      in.controller.SAGCPort.store(static_cast<std::int32_t>(spa.DestPort));
                    });
}

namespace {
// What the kinds without a use for the reply keep of it.
void KeepNothing(const SPA&) {}
}  // namespace

bool Knocker::SAGAKncok(int proto, const std::string& ip, const std::string& port,
                        const std::string& accessToken, const std::string& clientID,
                        const std::string& priGateway) {
  KnockState& state = impl_->state;
  const auto checkTarget = [&] {
    return Impl::CheckGatewayTarget(state.preSAGAIp, state.preSAGAPort, state.timeSAGA, ip, port);
  };
  const auto knock = [&]() -> std::optional<SPA> {
    const auto items = SAGAKnockItems(proto, ip, port, impl_->in.identity.DeviceID.Get(),
                                      impl_->AuthSession(), accessToken, clientID, priGateway);
    auto spa = impl_->Knock(KnockKind::SAGA, items, ip);
    return spa ? std::optional<SPA>(*spa) : std::nullopt;
  };
  return impl_->Run(KnockKind::SAGA, state.timeSAGA, checkTarget, JoinTarget(ip, port), knock,
                    KeepNothing);
}

bool Knocker::GlobalProxyKncok(const std::string& ip, const std::string& port,
                               const std::string& priGateway) {
  KnockState& state = impl_->state;
  const auto checkTarget = [&] {
    return Impl::CheckGatewayTarget(state.preGlobalIp, state.preGlobalPort, state.timeGlobal, ip,
                                    port);
  };
  const auto knock = [&]() -> std::optional<SPA> {
    const auto items =
        GlobalKnockItems(ip, port, impl_->in.identity.DeviceID.Get(), impl_->AuthSession(), priGateway);
    auto spa = impl_->Knock(KnockKind::Global, items, ip);
    return spa ? std::optional<SPA>(*spa) : std::nullopt;
  };
  return impl_->Run(KnockKind::Global, state.timeGlobal, checkTarget, JoinTarget(ip, port), knock,
                    KeepNothing);
}

bool Knocker::DNSKncok(const std::string& ip) {
  KnockState& state = impl_->state;
  const auto checkTarget = [&] {
    if (state.preSAGCIp.Get() == ip) return false;
    state.timeDNS.store(0);
    state.preSAGCIp.Set(ip);
    return true;
  };
  const auto knock = [&]() -> std::optional<SPA> {
    auto spa = impl_->Knock(KnockKind::DNS, DNSKnockItems(ip, impl_->in.identity.DeviceID.Get()), ip);
    return spa ? std::optional<SPA>(*spa) : std::nullopt;
  };
  return impl_->Run(KnockKind::DNS, state.timeDNS, checkTarget, ip, knock, KeepNothing);
}

KnockEnvironment SystemKnockEnvironment(const platform::Registry& registry) {
  KnockEnvironment env;
  env.HttpPost = [](const std::string& url, const std::string& data) {
    return http::HttpPost(url, data);
  };
  struct Cache {
    std::mutex mutex;
    std::optional<KnockKeys> keys;  // once read and good
  };
  auto cache = std::make_shared<Cache>();
  env.Keys = [cache, &registry]() -> Result<KnockKeys> {
    const std::lock_guard lock(cache->mutex);
    if (cache->keys) return *cache->keys;
    auto keys = ReadKnockKeys(registry);
    if (!keys) return keys;
    if (auto st = CheckKnockKeys(*keys); !st) return std::unexpected(st.error());
    cache->keys = *keys;
    return keys;
  };
  return env;
}

}  // namespace maro::knock
