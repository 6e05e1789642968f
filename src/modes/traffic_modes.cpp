#include "modes/traffic_modes.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/address.h"
#include "common/log.h"
#include "common/redact.h"
#include "modes/route_plan.h"

namespace maro::modes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kFirewallReport =
    "Windows防火墙规则添加失败，代理可能无法使用，请关闭防火墙或重启应用";

// How long one queued route command may take before a waiter stops waiting for it: the runner
// ends a tool after kToolTimeout, the rest is slack for starting and reaping it.
constexpr auto kRouteCommandBound = platform::kToolTimeout + std::chrono::seconds(5);

// How long the destructor keeps stopping a mode that has not ended, and how often it asks again.
constexpr auto kModeEndBound = std::chrono::seconds(10);
constexpr auto kModeStopRetry = std::chrono::milliseconds(100);

// The worker that runs every route command, one after the other, in the order they were queued.
// Each command is waited for (the runner bounds it); a command's place in the queue is its
// ticket, and a caller can wait until the command with its ticket has run.
class RouteQueue {
 public:
  explicit RouteQueue(platform::ProcessRunner* runner)
      : runner_(runner), worker_([this] { Work(); }) {}

  // Runs what is still queued, then ends the worker.
  ~RouteQueue() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_cv_.notify_all();
    worker_.join();
  }

  RouteQueue(const RouteQueue&) = delete;
  RouteQueue& operator=(const RouteQueue&) = delete;

  // Queues the commands in order; the ticket of the last one (of the last queued before, when
  // there are none).
  std::uint64_t Push(std::vector<Command> commands) {
    std::uint64_t ticket = 0;
    {
      const std::lock_guard lock(mutex_);
      for (auto& command : commands) pending_.emplace_back(++queued_, std::move(command));
      ticket = queued_;
    }
    work_cv_.notify_all();
    return ticket;
  }

  // Waits until the command with this ticket, and so every one before it, has run. Each command
  // still ahead of it may take up to kRouteCommandBound; false when that ran out.
  bool WaitFor(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    const auto ahead = ticket > done_ ? ticket - done_ : 0;
    const auto deadline = Clock::now() + kRouteCommandBound * static_cast<std::int64_t>(ahead);
    return done_cv_.wait_until(lock, deadline, [&] { return done_ >= ticket; });
  }

  bool WaitForAll(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto ticket = queued_;
    return done_cv_.wait_for(lock, timeout, [&] { return done_ >= ticket; });
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_cv_.wait(lock, [&] { return closing_ || !pending_.empty(); });
      if (pending_.empty()) return;  // closing, and everything ran
      auto [ticket, command] = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      RunOne(command);
      lock.lock();
      done_ = ticket;
      done_cv_.notify_all();
    }
  }

  void RunOne(const Command& command) const {
    if (!command.log_line.empty()) logging::Error(command.log_line);
    if (runner_ == nullptr) {
      if (!command.ignore_outcome) logging::Error("run " + command.program + ": no process runner");
      return;
    }
    const auto status = runner_->Run(command.program, command.args);
    if (!status && !command.ignore_outcome) logging::Error(status.error());
  }

  platform::ProcessRunner* const runner_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::pair<std::uint64_t, Command>> pending_;  // guarded by mutex_
  std::uint64_t queued_ = 0;                               // guarded by mutex_
  std::uint64_t done_ = 0;                                 // guarded by mutex_
  bool closing_ = false;                                   // guarded by mutex_
  std::thread worker_;  // last: starts once everything above is ready
};

// The end of one task thread, for those who wait for it.
struct TaskEnd {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;  // guarded by mutex

  void Mark() {
    {
      const std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  bool WaitFor(Clock::duration timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return done; });
  }
  bool Done() {
    const std::lock_guard lock(mutex);
    return done;
  }
};

// A mode call or a mode stop on a thread of its own. The thread's body holds copies of what it
// calls and never this object, so that a thread the library never lets go of can be left behind
// safely.
struct Task {
  std::thread thread;
  std::shared_ptr<TaskEnd> end;
  // For a mode: the library call that ends it (empty for a stop).
  std::function<void()> stop;
};

}  // namespace

class TrafficModes::Impl {
 public:
  Impl(ModesInputs inputs, ModesEnvironment environment)
      : in_(inputs), env_(std::move(environment)), routes_(env_.runner) {}

  ~Impl() {
    EndDnsLoop();
    EndTasks();
    in_.policy.isBanProxy.store(false);
    in_.policy.IsGlabalProxy.store(false);
    in_.policy.isDnsProxy.store(false);
    // routes_ then runs the commands still queued as it goes.
  }

  bool StartProxy();
  bool StopProxy();
  bool WaitForRouteCommands(std::chrono::milliseconds timeout) {
    return routes_.WaitForAll(timeout);
  }

 private:
  // The mode tasks, as the engine names them.
  void StartBanProxy(std::int32_t id) { SpawnMode("StartBanProxy", env_.Ban, env_.StopBan, id); }
  void StartGlobalProxy(std::int32_t id) {
    SpawnMode("StartGlobalProxy", env_.Global, env_.StopGlobal, id);
  }
  void StartDns(std::int32_t id) { SpawnMode("StartDns", env_.Dns, env_.StopDns, id); }
  void StopBanProxy() { SpawnStop(env_.StopBan); }
  void StopGlobalProxy() { SpawnStop(env_.StopGlobal); }
  void StoptDns() { SpawnStop(env_.StopDns); }

  void SpawnMode(std::string_view name, const std::function<void(std::int32_t)>& mode,
                 const std::function<void()>& stop, std::int32_t id);
  void SpawnStop(const std::function<void()>& stop);
  void Spawn(std::function<void()> body, std::function<void()> stop);
  void EndTasks();

  void EnsureDnsLoop();
  void WakeDnsLoop();
  void EndDnsLoop();
  void DnsLoop();

  // The ranges the current login routes, for a stop that comes before any start.
  std::vector<std::string> LoginRanges() const;

  ModesInputs in_;
  const ModesEnvironment env_;
  RouteQueue routes_;

  // Start and stop, one at a time.
  std::mutex proxy_mutex_;
  bool started_once_ = false;        // guarded by proxy_mutex_
  std::vector<std::string> routed_;  // guarded by proxy_mutex_: added since the last stop

  std::mutex tasks_mutex_;
  std::vector<Task> tasks_;  // guarded by tasks_mutex_

  std::mutex dns_mutex_;
  std::condition_variable dns_cv_;
  bool dns_loop_running_ = false;  // guarded by dns_mutex_
  bool dns_knock_now_ = false;     // guarded by dns_mutex_
  bool ending_ = false;            // guarded by dns_mutex_
  std::thread dns_loop_;           // guarded by dns_mutex_
};

bool TrafficModes::Impl::StartProxy() {
  std::vector<std::string> reports;
  {
    const std::lock_guard lock(proxy_mutex_);
    started_once_ = true;

    const bool firewall_on = env_.IsFireWallOn && env_.IsFireWallOn();
    if (!firewall_on && in_.posture.IsEnableFirewalld.load()) {
      reports.emplace_back(kFirewallReport);
    }

    const auto adapter = in_.modes.adapter.Snapshot();
    const AdapterPlan plan = PlanFor(adapter->IsTap, adapter->IsTap ? adapter->TapGuid : std::string());
    for (const auto& command : AddressCommands(plan)) {
      const auto status = env_.runner != nullptr
                              ? env_.runner->Run(command.program, command.args)
                              : Status(Fail("run " + command.program + ": no process runner"));
      if (status) continue;
      logging::Error(status.error());
      reports.push_back(command.failure_report);
    }

    std::optional<std::uint32_t> index;
    auto looked_up = env_.InterfaceIndexByName
                         ? env_.InterfaceIndexByName(plan.name)
                         : Result<std::uint32_t>(
                               Fail("interface index of " + plan.name + ": no interface lookup"));
    if (looked_up) {
      index = *looked_up;
    } else {
      logging::Error(looked_up.error());
      reports.emplace_back(kIndexFailedReport);
    }

    const auto login = in_.policy.login.Snapshot();
    static const std::map<std::string, policy::AppInfo> kNoApps;
    auto plan_routes = StartRoutes(plan, login->AppList ? *login->AppList : kNoApps,
                                   in_.controller.SAGCIP(), login->gatewayList, index);
    // The default route removal is run (waited for); the range routes are only queued. Both come
    // after every route command queued before, a stop's deletes included.
    std::vector<Command> default_route(plan_routes.commands.begin(),
                                       plan_routes.commands.begin() + 1);
    std::vector<Command> adds(plan_routes.commands.begin() + 1, plan_routes.commands.end());
    if (!routes_.WaitFor(routes_.Push(std::move(default_route)))) {
      logging::Error("route: the default route removal did not finish in time");
    }
    routes_.Push(std::move(adds));
    for (auto& range : plan_routes.added) {
      if (std::find(routed_.begin(), routed_.end(), range) == routed_.end()) {
        routed_.push_back(std::move(range));
      }
    }

    // Every mode off before the configuration chooses which to switch on.
    in_.policy.isBanProxy.store(false);
    in_.policy.IsGlabalProxy.store(false);
    in_.policy.isDnsProxy.store(false);
    if (env_.StopBan) env_.StopBan();
    if (env_.StopGlobal) env_.StopGlobal();
    if (env_.StopDns) env_.StopDns();

    if (env_.InitFunc) env_.InitFunc();
    if (env_.GetProxyConfig) env_.GetProxyConfig();
    if (in_.modes.proxyType.load() == 1) {
      in_.policy.IsGlabalProxy.store(true);
      in_.policy.isBanProxy.store(false);
    }

    const std::int32_t id = in_.modes.proxyId.load();
    if (in_.policy.isBanProxy.load()) StartBanProxy(id);
    if (in_.policy.IsGlabalProxy.load()) StartGlobalProxy(id);
    if (in_.policy.isDnsProxy.load()) {
      const auto flush = FlushDnsCommand();
      if (env_.runner != nullptr) static_cast<void>(env_.runner->Run(flush.program, flush.args));
      StartDns(id);
      EnsureDnsLoop();
    } else {
      WakeDnsLoop();  // a loop of an earlier start ends now rather than after its pause
    }
    in_.modes.proxyId.store((id + 1) % 10);
  }
  // The user is told after the start, so that a slow UI holds up no other start or stop.
  for (const auto& report : reports) {
    if (env_.PostError) env_.PostError(report);
  }
  return true;
}

bool TrafficModes::Impl::StopProxy() {
  const std::lock_guard lock(proxy_mutex_);
  const std::vector<std::string> ranges = started_once_ ? routed_ : LoginRanges();
  routed_.clear();
  const auto deletes = routes_.Push(StopRoutes(ranges));

  if (in_.policy.isBanProxy.load()) StopBanProxy();
  if (in_.policy.IsGlabalProxy.load()) StopGlobalProxy();
  if (in_.policy.isDnsProxy.load()) StoptDns();
  in_.policy.isBanProxy.store(false);
  in_.policy.IsGlabalProxy.store(false);
  in_.policy.isDnsProxy.store(false);
  WakeDnsLoop();

  // The next start's adds queue behind these deletes; waiting here also tells the UI "stopped"
  // only once the routes are gone.
  if (!routes_.WaitFor(deletes)) logging::Error("route: the route removals did not finish in time");
  return true;
}

std::vector<std::string> TrafficModes::Impl::LoginRanges() const {
  const auto login = in_.policy.login.Snapshot();
  if (!login->AppList) return {};
  const auto adapter = in_.modes.adapter.Snapshot();
  const AdapterPlan plan = PlanFor(adapter->IsTap, adapter->IsTap ? adapter->TapGuid : std::string());
  // The index only decides whether ranges are selected at all; the commands are not used.
  return StartRoutes(plan, *login->AppList, in_.controller.SAGCIP(), login->gatewayList, 0).added;
}

void TrafficModes::Impl::SpawnMode(std::string_view name,
                                   const std::function<void(std::int32_t)>& mode,
                                   const std::function<void()>& stop, std::int32_t id) {
  Spawn(
      [name = std::string(name), mode, id] {
        logging::Debug(name);
        if (mode) mode(id);
      },
      stop);
}

void TrafficModes::Impl::SpawnStop(const std::function<void()>& stop) {
  Spawn(
      [stop] {
        if (stop) stop();
      },
      nullptr);
}

void TrafficModes::Impl::Spawn(std::function<void()> body, std::function<void()> stop) {
  const std::lock_guard lock(tasks_mutex_);
  // Threads that have ended are joined here, so a long run of starts and stops keeps only the
  // modes that still run.
  std::erase_if(tasks_, [](Task& task) {
    if (!task.end->Done()) return false;
    task.thread.join();
    return true;
  });
  auto end = std::make_shared<TaskEnd>();
  std::thread thread([body = std::move(body), end] {
    body();
    end->Mark();
  });
  tasks_.push_back({std::move(thread), std::move(end), std::move(stop)});
}

void TrafficModes::Impl::EndTasks() {
  std::vector<Task> tasks;
  {
    const std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  const auto deadline = Clock::now() + kModeEndBound;
  // A mode ends when the library is told to stop it. Its thread may not have entered the library
  // yet when the first stop comes, so the stop is repeated until the mode has returned.
  for (auto& task : tasks) {
    if (!task.stop) continue;
    while (!task.end->Done() && Clock::now() < deadline) {
      task.stop();
      task.end->WaitFor(kModeStopRetry);
    }
  }
  for (auto& task : tasks) {
    const auto left = deadline - Clock::now();
    if (task.end->Done() || task.end->WaitFor(std::max(left, Clock::duration::zero()))) {
      task.thread.join();
    } else {
      logging::Error("traffic modes: a filter library call did not return in time; left running");
      task.thread.detach();
    }
  }
}

void TrafficModes::Impl::EnsureDnsLoop() {
  const std::lock_guard lock(dns_mutex_);
  if (ending_) return;
  if (dns_loop_running_) {
    // The loop of an earlier start carries on; this start's knock goes out at once.
    dns_knock_now_ = true;
    dns_cv_.notify_all();
    return;
  }
  // A loop that has ended has nothing left to do but return.
  if (dns_loop_.joinable()) dns_loop_.join();
  dns_loop_running_ = true;
  dns_knock_now_ = false;
  dns_loop_ = std::thread([this] { DnsLoop(); });
}

void TrafficModes::Impl::WakeDnsLoop() {
  const std::lock_guard lock(dns_mutex_);
  dns_cv_.notify_all();
}

void TrafficModes::Impl::EndDnsLoop() {
  std::thread loop;
  {
    const std::lock_guard lock(dns_mutex_);
    ending_ = true;
    dns_cv_.notify_all();
    loop.swap(dns_loop_);
  }
  if (loop.joinable()) loop.join();
}

void TrafficModes::Impl::DnsLoop() {
  std::unique_lock lock(dns_mutex_);
  for (;;) {
    // The decision to end is taken under the lock, so a start that finds the loop running can
    // count on it to knock again.
    if (ending_ || !in_.policy.isDnsProxy.load()) {
      dns_loop_running_ = false;
      return;
    }
    dns_knock_now_ = false;
    lock.unlock();
    if (env_.DNSKncok) env_.DNSKncok(in_.controller.SAGCIP());
    lock.lock();
    dns_cv_.wait_for(lock, env_.dns_knock_pause,
                     [&] { return ending_ || dns_knock_now_ || !in_.policy.isDnsProxy.load(); });
  }
}

TrafficModes::TrafficModes(ModesInputs inputs, ModesEnvironment environment)
    : impl_(std::make_unique<Impl>(inputs, std::move(environment))) {}

TrafficModes::~TrafficModes() = default;

bool TrafficModes::StartProxy() {
  return impl_->StartProxy();
}

bool TrafficModes::StopProxy() {
  return impl_->StopProxy();
}

bool TrafficModes::WaitForRouteCommands(std::chrono::milliseconds timeout) {
  return impl_->WaitForRouteCommands(timeout);
}

std::pair<std::string, std::int32_t> CheckedRealIp(std::pair<std::string, std::int32_t> answer) {
  const auto& [address, port] = answer;
  std::string fault;
  if (address.empty()) {
    fault = "no address";
  } else if (!ParseIp(address)) {
    fault = "the address " + QuoteForLog(address) + " is not an IP address";
  } else if (port < 1 || port > 65535) {
    fault = "the port " + std::to_string(port) + " is out of range";
  }
  if (fault.empty()) return answer;
  logging::Error("GetRealIp: unusable destination from the filter library: " + fault);
  return {"", 0};
}

}  // namespace maro::modes
