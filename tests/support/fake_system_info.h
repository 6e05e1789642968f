// A SystemInfo for tests: every query answers what the test set for it, or fails with the
// message the test gave. Before anything is set, each query succeeds with nothing (no
// processors, zero facts, no drives, interfaces, endpoints or processes, use 0, an empty
// address). Every call is counted; a hook sees each query on the caller's thread before it
// answers, so a test can hold a collection cycle at a chosen point. Safe to use from several
// threads.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system_info.h"

namespace maro::testing {

class FakeSystemInfo final : public platform::SystemInfo {
 public:
  enum class Query {
    Processors,
    ProcessorUse,
    Host,
    Memory,
    Drives,
    Usage,
    Interfaces,
    Endpoints,
    Processes,
    LocalAddressToward,
  };

  // The answers. A later call replaces the earlier answer and clears a failure set with Fail.
  void SetProcessors(std::vector<platform::ProcessorInfo> processors);
  void SetProcessorUse(double percent);
  void SetHost(platform::HostFacts host);
  void SetMemory(platform::MemoryFacts memory);
  void SetDrives(std::vector<platform::Drive> drives);
  // The usage of the drive named drive. A drive without one fails its query with
  // "GetDiskFreeSpaceExW <name>: The device is not ready."
  void SetUsage(const std::string& drive, platform::DriveUsage usage);
  void SetInterfaces(std::vector<platform::Interface> interfaces);
  void SetEndpoints(std::vector<platform::Endpoint> endpoints);
  void SetProcesses(std::vector<platform::ProcessFacts> processes);
  void SetLocalAddress(std::string address);

  // The query fails with message (as the error's whole text; empty gives "query failed") until its answer is set again or
  // Succeed is called. Fail(Query::Usage, ...) fails every drive; FailUsage one drive.
  void Fail(Query query, std::string message);
  void FailUsage(const std::string& drive, std::string message);
  void Succeed(Query query);

  // Called at the start of every query, outside the fake's lock (it may block, or change
  // answers). Empty: none.
  void SetOnQuery(std::function<void(Query)> hook);
  // ProcessorUse really waits its interval when set; by default it answers at once.
  void SetSampleWaits(bool waits);

  int Calls(Query query) const;
  // The intervals ProcessorUse was asked for, the drives Usage was asked about, and the
  // resolvers LocalAddressToward was asked about, in call order.
  std::vector<std::chrono::milliseconds> SampleIntervals() const;
  std::vector<std::string> UsageAsked() const;
  std::vector<std::string> ResolversAsked() const;

  Result<std::vector<platform::ProcessorInfo>> Processors() override;
  Result<double> ProcessorUse(std::chrono::milliseconds interval) override;
  Result<platform::HostFacts> Host() override;
  Result<platform::MemoryFacts> Memory() override;
  Result<std::vector<platform::Drive>> Drives() override;
  Result<platform::DriveUsage> Usage(const platform::Drive& drive) override;
  Result<std::vector<platform::Interface>> Interfaces() override;
  Result<std::vector<platform::Endpoint>> Endpoints() override;
  Result<std::vector<platform::ProcessFacts>> Processes() override;
  Result<std::string> LocalAddressToward(const std::string& resolver) override;

 private:
  // Counts the call, runs the hook, and gives the failure set for query (empty: none).
  std::string Enter(Query query);

  mutable std::mutex mutex_;
  std::function<void(Query)> on_query_;
  bool sample_waits_ = false;
  std::map<Query, std::string> failures_;
  std::map<Query, int> calls_;

  std::vector<platform::ProcessorInfo> processors_;
  double processor_use_ = 0;
  platform::HostFacts host_;
  platform::MemoryFacts memory_;
  std::vector<platform::Drive> drives_;
  std::map<std::string, platform::DriveUsage> usage_;
  std::map<std::string, std::string> usage_failures_;
  std::vector<platform::Interface> interfaces_;
  std::vector<platform::Endpoint> endpoints_;
  std::vector<platform::ProcessFacts> processes_;
  std::string local_address_;

  std::vector<std::chrono::milliseconds> sample_intervals_;
  std::vector<std::string> usage_asked_;
  std::vector<std::string> resolvers_asked_;
};

}  // namespace maro::testing
