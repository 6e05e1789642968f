// What proxy start and stop touch, recorded: the state they read, a runner that keeps a route
// table the way `route` would, and a filter library whose modes block until they are stopped.
// Every call lands in one ordered event list, so a test can check what came before what.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "knock/knock_state.h"
#include "modes/modes_state.h"
#include "modes/traffic_modes.h"
#include "policy/policy_state.h"
#include "posture/collection.h"
#include "support/fake_process_runner.h"

namespace maro::testing {

// One list of events, in the order they happened, shared by the fakes below.
class EventLog {
 public:
  void Add(std::string event) {
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t Count(const std::string& event) const {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e == event;
    return n;
  }
  // Waits (at most timeout) until `event` has happened `times` times.
  bool WaitFor(const std::string& event, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e == event;
      return n >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The scripted answers of FakeProcessRunner, plus: each command is recorded in the event list when
// it ends (after an optional delay per program and first argument), and `route add` / `route
// delete` keep a table of the routes that exist.
class RouteTableRunner final : public platform::ProcessRunner {
 public:
  explicit RouteTableRunner(EventLog& events) : events_(events) {}

  FakeProcessRunner& answers() { return answers_; }
  // Every "program first-argument" command takes this long (e.g. "route delete").
  void SetDelay(const std::string& program_and_verb, std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex_);
    delays_[program_and_verb] = delay;
  }
  std::set<std::string> Routes() const {
    const std::lock_guard lock(mutex_);
    return routes_;
  }
  // The commands that have ended, as "program arg arg ...", in order: those that begin with
  // prefix (e.g. "route", "route delete 10.").
  std::vector<std::string> Ended(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& event : events_.Events()) {
      if (event.rfind(prefix, 0) == 0) out.push_back(event);
    }
    return out;
  }

  Status Run(const std::string& program, const std::vector<std::string>& args) override {
    Pause(program, args);
    auto status = answers_.Run(program, args);
    Finish(program, args, status.has_value());
    return status;
  }
  Status Start(const std::string& program, const std::vector<std::string>& args,
               bool hidden) override {
    auto status = answers_.Start(program, args, hidden);
    Finish(program, args, status.has_value());
    return status;
  }
  Result<platform::ProcessOutput> RunWithOutput(const std::string& program,
                                                const std::vector<std::string>& args) override {
    Pause(program, args);
    auto output = answers_.RunWithOutput(program, args);
    Finish(program, args, output.has_value());
    return output;
  }

 private:
  void Pause(const std::string& program, const std::vector<std::string>& args) {
    std::chrono::milliseconds delay{0};
    {
      const std::lock_guard lock(mutex_);
      const auto it = delays_.find(program + " " + (args.empty() ? "" : args[0]));
      if (it != delays_.end()) delay = it->second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }

  void Finish(const std::string& program, const std::vector<std::string>& args, bool ok) {
    std::string text = program;
    for (const auto& arg : args) text += " " + arg;
    if (ok && program == "route" && args.size() >= 2) {
      const std::lock_guard lock(mutex_);
      if (args[0] == "add") routes_.insert(args[1]);
      if (args[0] == "delete") routes_.erase(args[1]);
    }
    events_.Add(std::move(text));
  }

  EventLog& events_;
  FakeProcessRunner answers_;
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::set<std::string> routes_;
};

// The filter library and the engine functions start and stop call. A mode blocks until a stop for
// it comes after it was entered (at most 10 s, so a lost stop fails a test instead of hanging it).
class FakeLibrary {
 public:
  explicit FakeLibrary(EventLog& events) : events_(events) {}

  // What GetProxyConfig finds in the controller's configuration.
  std::atomic<bool> ban_switch{false};
  std::atomic<bool> dns_switch{false};
  std::atomic<bool> firewall_on{true};
  // How long each DNS knock takes.
  std::atomic<int> knock_ms{0};
  // When set, StopBan waits for Release() (at most 10 s).
  std::atomic<bool> hold_stop_ban{false};

  void Release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Times and threads of the DNS knocks.
  struct Knock {
    std::chrono::steady_clock::time_point at;
    std::thread::id thread;
  };
  std::vector<Knock> Knocks() const {
    const std::lock_guard lock(mutex_);
    return knocks_;
  }

  modes::ModesEnvironment Environment(platform::ProcessRunner* runner, policy::PolicyState& policy,
                                      std::chrono::milliseconds dns_pause) {
    modes::ModesEnvironment env;
    env.runner = runner;
    env.InterfaceIndexByName = [this](const std::string& name) -> Result<std::uint32_t> {
      events_.Add("index " + name);
      if (index_fails) return Fail("interface " + name + ": no such interface");
      return 12u;
    };
    env.IsFireWallOn = [this] { return firewall_on.load(); };
    env.PostError = [this](const std::string& message) { events_.Add("PostError " + message); };
    env.InitFunc = [this] { events_.Add("Init"); };
    env.GetProxyConfig = [this, &policy] {
      events_.Add("GetProxyConfig");
      policy.isBanProxy.store(ban_switch.load());
      policy.isDnsProxy.store(dns_switch.load());
    };
    env.DNSKncok = [this](const std::string& ip) {
      std::this_thread::sleep_for(std::chrono::milliseconds(knock_ms.load()));
      {
        const std::lock_guard lock(mutex_);
        knocks_.push_back({std::chrono::steady_clock::now(), std::this_thread::get_id()});
      }
      events_.Add("DNSKncok " + ip);
      return true;
    };
    env.Ban = [this](std::int32_t id) { Mode("Ban", id); };
    env.Global = [this](std::int32_t id) { Mode("Global", id); };
    env.Dns = [this](std::int32_t id) { Mode("Dns", id); };
    env.StopBan = [this] {
      if (hold_stop_ban.load()) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      }
      Stop("Ban");
    };
    env.StopGlobal = [this] { Stop("Global"); };
    env.StopDns = [this] { Stop("Dns"); };
    env.dns_knock_pause = dns_pause;
    return env;
  }

  std::atomic<bool> index_fails{false};

 private:
  void Mode(const std::string& name, std::int32_t id) {
    // The stops so far are counted before the call shows in the events, so a stop that a test
    // sends once it sees the call is never taken for an earlier one.
    std::unique_lock lock(mutex_);
    const auto seen = stops_[name];
    lock.unlock();
    events_.Add(name + " " + std::to_string(id));
    lock.lock();
    const bool stopped =
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stops_[name] > seen; });
    lock.unlock();
    events_.Add(name + (stopped ? " ended" : " never stopped"));
  }
  void Stop(const std::string& name) {
    {
      const std::lock_guard lock(mutex_);
      ++stops_[name];
    }
    cv_.notify_all();
    events_.Add("Stop" + name);
  }

  EventLog& events_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, int> stops_;
  bool released_ = false;
  std::vector<Knock> knocks_;
};

// The state start and stop read, and the fakes around them.
struct ModesWorld {
  modes::ModesState modes;
  policy::PolicyState policy;
  knock::ControllerState controller;
  posture::PostureState posture;
  EventLog events;
  RouteTableRunner runner{events};
  FakeLibrary library{events};

  ModesWorld() { controller.controller.Set({"198.51.100.1", "", false, false}); }

  // Publishes the login's applications: client id -> ranges; and the gateways' addresses.
  void Login(const std::map<std::string, std::vector<std::string>>& ranges,
             std::vector<std::string> gateways = {}) {
    policy::LoginValues next = *policy.login.Snapshot();
    std::map<std::string, policy::AppInfo> apps;
    for (const auto& [id, list] : ranges) {
      policy::AppInfo app;
      app.ClientID = id;
      for (const auto& range : list) {
        policy::Server server;
        server.IpRange.Start = range;
        app.Servers.push_back(server);
      }
      apps[id] = app;
    }
    next.AppList = std::move(apps);
    next.gatewayList = std::move(gateways);
    policy.login.Set(std::move(next));
  }

  std::unique_ptr<modes::TrafficModes> Make(
      std::chrono::milliseconds dns_pause = std::chrono::milliseconds(60000)) {
    return std::make_unique<modes::TrafficModes>(
        modes::ModesInputs{modes, policy, controller, posture},
        library.Environment(&runner, policy, dns_pause));
  }
};

}  // namespace maro::testing
