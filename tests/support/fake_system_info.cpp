/*
 * Keeps every answer, failure, call count and asked argument under one mutex. Each query first
 * records its argument where it has one, then calls Enter, which counts the call, runs the hook
 * with the lock released and returns the failure set for that query; only when there is none does
 * the query lock again and copy out its stored answer. Each setter replaces its answer and erases
 * that query's failure, so Set and Fail override each other in call order. Usage adds a per-drive
 * layer, checked after the query-wide failure.
 */
#include "support/fake_system_info.h"

#include <thread>
#include <utility>

namespace maro::testing {

using platform::Drive;
using platform::DriveUsage;
using platform::Endpoint;
using platform::HostFacts;
using platform::Interface;
using platform::MemoryFacts;
using platform::ProcessFacts;
using platform::ProcessorInfo;

void FakeSystemInfo::SetProcessors(std::vector<ProcessorInfo> processors) {
  const std::lock_guard lock(mutex_);
  processors_ = std::move(processors);
  // Erasing the failure is what lets a later Set undo an earlier Fail.
  failures_.erase(Query::Processors);
}

void FakeSystemInfo::SetProcessorUse(double percent) {
  const std::lock_guard lock(mutex_);
  processor_use_ = percent;
  failures_.erase(Query::ProcessorUse);
}

void FakeSystemInfo::SetHost(HostFacts host) {
  const std::lock_guard lock(mutex_);
  host_ = std::move(host);
  failures_.erase(Query::Host);
}

void FakeSystemInfo::SetMemory(MemoryFacts memory) {
  const std::lock_guard lock(mutex_);
  memory_ = memory;
  failures_.erase(Query::Memory);
}

void FakeSystemInfo::SetDrives(std::vector<Drive> drives) {
  const std::lock_guard lock(mutex_);
  drives_ = std::move(drives);
  failures_.erase(Query::Drives);
}

void FakeSystemInfo::SetUsage(const std::string& drive, DriveUsage usage) {
  const std::lock_guard lock(mutex_);
  usage_[drive] = usage;
  // Clears only this drive's FailUsage failure; a Fail(Query::Usage) failure stays and Enter still
  // reports it first.
  usage_failures_.erase(drive);
}

void FakeSystemInfo::SetInterfaces(std::vector<Interface> interfaces) {
  const std::lock_guard lock(mutex_);
  interfaces_ = std::move(interfaces);
  failures_.erase(Query::Interfaces);
}

void FakeSystemInfo::SetEndpoints(std::vector<Endpoint> endpoints) {
  const std::lock_guard lock(mutex_);
  endpoints_ = std::move(endpoints);
  failures_.erase(Query::Endpoints);
}

void FakeSystemInfo::SetProcesses(std::vector<ProcessFacts> processes) {
  const std::lock_guard lock(mutex_);
  processes_ = std::move(processes);
  failures_.erase(Query::Processes);
}

void FakeSystemInfo::SetLocalAddress(std::string address) {
  const std::lock_guard lock(mutex_);
  local_address_ = std::move(address);
  failures_.erase(Query::LocalAddressToward);
}

void FakeSystemInfo::Fail(Query query, std::string message) {
  const std::lock_guard lock(mutex_);
  // An empty message becomes "query failed" because Enter's callers treat an empty string as no
  // failure.
  failures_[query] = message.empty() ? "query failed" : std::move(message);
}

void FakeSystemInfo::FailUsage(const std::string& drive, std::string message) {
  const std::lock_guard lock(mutex_);
  usage_failures_[drive] = message.empty() ? "query failed" : std::move(message);
}

void FakeSystemInfo::Succeed(Query query) {
  const std::lock_guard lock(mutex_);
  failures_.erase(query);
  // Succeed(Query::Usage) clears both the query-wide failure and every per-drive failure; stored
  // answers stay as set.
  if (query == Query::Usage) usage_failures_.clear();
}

void FakeSystemInfo::SetOnQuery(std::function<void(Query)> hook) {
  const std::lock_guard lock(mutex_);
  on_query_ = std::move(hook);
}

void FakeSystemInfo::SetSampleWaits(bool waits) {
  const std::lock_guard lock(mutex_);
  sample_waits_ = waits;
}

int FakeSystemInfo::Calls(Query query) const {
  const std::lock_guard lock(mutex_);
  const auto found = calls_.find(query);
  // A query never called has no entry and reads 0.
  return found == calls_.end() ? 0 : found->second;
}

std::vector<std::chrono::milliseconds> FakeSystemInfo::SampleIntervals() const {
  const std::lock_guard lock(mutex_);
  return sample_intervals_;
}

std::vector<std::string> FakeSystemInfo::UsageAsked() const {
  const std::lock_guard lock(mutex_);
  return usage_asked_;
}

std::vector<std::string> FakeSystemInfo::ResolversAsked() const {
  const std::lock_guard lock(mutex_);
  return resolvers_asked_;
}

std::string FakeSystemInfo::Enter(Query query) {
  std::function<void(Query)> hook;
  {
    const std::lock_guard lock(mutex_);
    // The count rises before the hook runs, so a hook calling Calls sees the current call
    // included.
    ++calls_[query];
    // The hook is copied under the lock and called after releasing it, so it may block or call
    // setters, which take the same non-recursive mutex, without deadlock.
    hook = on_query_;
  }
  if (hook) hook(query);
  // The failure is read after the hook, so a hook that calls Fail or Succeed changes the answer to
  // this very call.
  const std::lock_guard lock(mutex_);
  const auto failure = failures_.find(query);
  return failure == failures_.end() ? std::string() : failure->second;
}

Result<std::vector<ProcessorInfo>> FakeSystemInfo::Processors() {
  if (auto failure = Enter(Query::Processors); !failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  return processors_;
}

Result<double> FakeSystemInfo::ProcessorUse(std::chrono::milliseconds interval) {
  bool waits = false;
  {
    const std::lock_guard lock(mutex_);
    // Recorded before Enter, so SampleIntervals lists failing calls too.
    sample_intervals_.push_back(interval);
    waits = sample_waits_;
  }
  auto failure = Enter(Query::ProcessorUse);
  // With waits set, the sleep happens even when the query is about to fail.
  if (waits) std::this_thread::sleep_for(interval);
  if (!failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  // Read after the sleep, so an answer set during the wait is the one returned.
  return processor_use_;
}

Result<HostFacts> FakeSystemInfo::Host() {
  if (auto failure = Enter(Query::Host); !failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  return host_;
}

Result<MemoryFacts> FakeSystemInfo::Memory() {
  if (auto failure = Enter(Query::Memory); !failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  return memory_;
}

Result<std::vector<Drive>> FakeSystemInfo::Drives() {
  if (auto failure = Enter(Query::Drives); !failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  return drives_;
}

Result<DriveUsage> FakeSystemInfo::Usage(const Drive& drive) {
  {
    const std::lock_guard lock(mutex_);
    // Recorded before Enter, so UsageAsked lists failing asks too.
    usage_asked_.push_back(drive.name);
  }
  if (auto failure = Enter(Query::Usage); !failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  // The order is query-wide failure, then this drive's failure, then a missing answer: with
  // Fail(Query::Usage, "x") and SetUsage("C:", ...), a Usage call for "C:" still fails with "x".
  if (const auto failure = usage_failures_.find(drive.name); failure != usage_failures_.end()) {
    return maro::Fail(failure->second);
  }
  const auto usage = usage_.find(drive.name);
  if (usage == usage_.end()) {
    // Unlike the other queries, an unset drive fails rather than answering an empty value.
    return maro::Fail("GetDiskFreeSpaceExW " + drive.name + ": The device is not ready.");
  }
  return usage->second;
}

Result<std::vector<Interface>> FakeSystemInfo::Interfaces() {
  if (auto failure = Enter(Query::Interfaces); !failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  return interfaces_;
}

Result<std::vector<Endpoint>> FakeSystemInfo::Endpoints() {
  if (auto failure = Enter(Query::Endpoints); !failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  return endpoints_;
}

Result<std::vector<ProcessFacts>> FakeSystemInfo::Processes() {
  if (auto failure = Enter(Query::Processes); !failure.empty()) return maro::Fail(failure);
  const std::lock_guard lock(mutex_);
  return processes_;
}

Result<std::string> FakeSystemInfo::LocalAddressToward(const std::string& resolver) {
  {
    const std::lock_guard lock(mutex_);
    // Same record-first order as Usage, so ResolversAsked includes failed calls.
    resolvers_asked_.push_back(resolver);
  }
  if (auto failure = Enter(Query::LocalAddressToward); !failure.empty()) {
    return maro::Fail(failure);
  }
  const std::lock_guard lock(mutex_);
  return local_address_;
}

}  // namespace maro::testing
