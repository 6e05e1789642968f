#include "engine/knock_procedures.h"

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
#include "engine/state.h"
#include "platform/registry.h"

namespace maro::engine {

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
  Impl(EngineState& s, KnockEnvironment e) : state(s), env(std::move(e)) {
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    work.reset();
    io.stop();
    thread.join();
  }

  // One procedure: `checkTarget` runs under the lock and may close the kind; `send` knocks and,
  // on success, opens the kind.
  template <class CheckTarget, class Send>
  bool Run(KnockKind kind, const std::atomic<std::int32_t>& counter, CheckTarget&& checkTarget,
           const std::string& target, Send&& send) {
    std::promise<bool> promise;
    std::shared_ptr<Flight> mine;
    std::shared_future<bool> other;
    {
      const std::lock_guard lock(mutex);
      checkTarget();
      if (counter.load() > 0) return true;
      auto& slot = flights[static_cast<std::size_t>(kind)];
      if (slot && slot->target == target) {
        other = slot->done;
      } else {
        mine = std::make_shared<Flight>(Flight{target, promise.get_future().share()});
        slot = mine;
      }
    }
    if (!mine) return other.get();

    bool open = false;
    try {
      open = send();
    } catch (const std::exception& error) {
      logging::Error("knock ", target, ": ", error.what());
    }
    {
      const std::lock_guard lock(mutex);
      auto& slot = flights[static_cast<std::size_t>(kind)];
      if (slot == mine) slot.reset();
    }
    promise.set_value(open);
    return open;
  }

  // Builds, sends and reads one knock; failures are logged once.
  Result<SPA> Knock(KnockKind kind, const std::vector<KnockItem>& items, const std::string& addr) {
    auto keys = env.Keys ? env.Keys() : Result<KnockKeys>(Fail("knock keys: none configured"));
    if (!keys) {
      logging::Error(keys.error());
      return std::unexpected(keys.error());
    }
    return engine::Knock(state, kind, items, addr, state.ClientSecret.Get(), *keys, env.HttpPost,
                         env.udp);
  }

  // Opens the kind for the interval and starts its expiry task, which reads the counter now,
  // sleeps that many seconds and then closes the kind.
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

  // Replaces a remembered gateway target (address, then port) that differs from the call's.
  static void CheckGatewayTarget(SharedText& preIp, SharedText& prePort,
                                 std::atomic<std::int32_t>& counter, const std::string& ip,
                                 const std::string& port) {
    if (preIp.Get() == ip && prePort.Get() == port) return;
    counter.store(0);
    preIp.Set(ip);
    prePort.Set(port);
  }

  EngineState& state;
  const KnockEnvironment env;
  // Guards the remembered targets and the flights; never held while a knock is in flight.
  std::mutex mutex;
  std::array<std::shared_ptr<Flight>, 4> flights;  // by kind byte
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

Knocker::Knocker(EngineState& state, KnockEnvironment environment)
    : impl_(std::make_unique<Impl>(state, std::move(environment))) {}

Knocker::~Knocker() = default;

bool Knocker::SAGCKnock(const std::string& ip) {
  EngineState& state = impl_->state;
  const auto checkTarget = [&state] {
    const std::string controller = state.SAGCIP.Get();
    if (state.preSAGCIp.Get() == controller) return;
    state.timeSAGC.store(0);
    state.preSAGCIp.Set(controller);
  };
  return impl_->Run(KnockKind::SAGC, state.timeSAGC, checkTarget, ip, [&] {
    const auto spa = impl_->Knock(KnockKind::SAGC, SAGCKnockItems(ip, state.DeviceID.Get()), ip);
    if (!spa) return false;
    // Every later controller URL carries this port; a value that is no port would break them.
    if (spa->DestPort < 1 || spa->DestPort > kMaxPort) {
      logging::Error("knock reply: dest_port ", spa->DestPort, " is not a port");
      return false;
    }
    state.SAGCPort.store(static_cast<std::int32_t>(spa->DestPort));
    impl_->Open(state.timeSAGC);
    return true;
  });
}

bool Knocker::SAGAKncok(int proto, const std::string& ip, const std::string& port,
                        const std::string& accessToken, const std::string& clientID,
                        const std::string& priGateway) {
  EngineState& state = impl_->state;
  const auto checkTarget = [&] {
    Impl::CheckGatewayTarget(state.preSAGAIp, state.preSAGAPort, state.timeSAGA, ip, port);
  };
  return impl_->Run(KnockKind::SAGA, state.timeSAGA, checkTarget, JoinTarget(ip, port), [&] {
    const auto items = SAGAKnockItems(proto, ip, port, state.DeviceID.Get(),
                                      state.AuthSession.Get(), accessToken, clientID, priGateway);
    if (!impl_->Knock(KnockKind::SAGA, items, ip)) return false;
    impl_->Open(state.timeSAGA);
    return true;
  });
}

bool Knocker::GlobalProxyKncok(const std::string& ip, const std::string& port,
                               const std::string& priGateway) {
  EngineState& state = impl_->state;
  const auto checkTarget = [&] {
    Impl::CheckGatewayTarget(state.preGlobalIp, state.preGlobalPort, state.timeGlobal, ip, port);
  };
  return impl_->Run(KnockKind::Global, state.timeGlobal, checkTarget, JoinTarget(ip, port), [&] {
    const auto items =
        GlobalKnockItems(ip, port, state.DeviceID.Get(), state.AuthSession.Get(), priGateway);
    if (!impl_->Knock(KnockKind::Global, items, ip)) return false;
    impl_->Open(state.timeGlobal);
    return true;
  });
}

bool Knocker::DNSKncok(const std::string& ip) {
  EngineState& state = impl_->state;
  const auto checkTarget = [&] {
    if (state.preSAGCIp.Get() == ip) return;
    state.timeDNS.store(0);
    state.preSAGCIp.Set(ip);
  };
  return impl_->Run(KnockKind::DNS, state.timeDNS, checkTarget, ip, [&] {
    if (!impl_->Knock(KnockKind::DNS, DNSKnockItems(ip, state.DeviceID.Get()), ip)) return false;
    impl_->Open(state.timeDNS);
    return true;
  });
}

KnockEnvironment SystemKnockEnvironment(const platform::Registry& registry) {
  KnockEnvironment env;
  env.HttpPost = [](const std::string& url, const std::string& data) {
    return HttpPost(url, data);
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

}  // namespace maro::engine
