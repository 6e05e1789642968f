// One posture collection cycle on this machine (the real system seams, registry and tools), side by
// side with its baseline: the bare one-second processor sample that every cycle contains. Printed
// as figures and ratios, not asserted. Peak memory is the process's maximum resident set, measured
// once after the baseline runs and again after the cycles.
//
//   posture_bench [--runs N]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "posture/collection.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  auto& system = maro::platform::SystemInformation();
  maro::posture::PostureState state;
  maro::posture::CollectionEnvironment env;
  env.system = &system;
  env.registry = &maro::platform::SystemRegistry();
  env.runner = &maro::platform::SystemProcessRunner();
  env.GetPatch = [] { return std::string(); };

  const long start_kib = PeakKib();
  std::vector<double> baseline;
  std::vector<double> cycle;
  std::size_t processes = 0;
  std::size_t endpoints = 0;
  std::size_t bytes = 0;
  long baseline_kib = 0;
  // Interleaved, so both see the same machine load.
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    (void)system.ProcessorUse(std::chrono::milliseconds(1000));
    baseline.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    baseline_kib = std::max(baseline_kib, PeakKib());

    t0 = Clock::now();
    const auto report = maro::posture::GetAppInfo(state, env);
    cycle.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    processes = report.Process.size();
    endpoints = report.Netstat.size();
    maro::posture::PcInfoReq request;
    request.Data = report;
    if (auto body = maro::ToJson(request)) bytes = body->size();
  }
  const long cycle_kib = PeakKib();
  const double b = Median(baseline);
  const double c = Median(cycle);
  std::printf("runs %d; report: %zu processes, %zu endpoints, %zu bytes of JSON\n", runs,
              processes, endpoints, bytes);
  std::printf("baseline (1 s processor sample): median %.3f s\n", b);
  std::printf("collection cycle:                median %.3f s  ratio %.3f  (cycle - sample %.3f s)\n",
              c, c / b, c - b);
  std::printf("peak resident: start %ld KiB, after baseline %ld KiB, after cycles %ld KiB  ratio %.3f\n",
              start_kib, baseline_kib, cycle_kib,
              static_cast<double>(cycle_kib) / static_cast<double>(baseline_kib));
  return 0;
}
