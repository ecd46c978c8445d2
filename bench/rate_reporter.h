#pragma once
// Prints Google Benchmark's table and keeps each benchmark's rate (runs per CPU second, so other work
// on a busy machine does not decide it; with repetitions, the median) for the ratios printed after it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qs {

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration && medians_.count(name) != 0) continue;
      const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (seconds <= 0) continue;
      rates[name] = 1.0 / seconds;
      if (median) medians_.insert(name);
    }
  }

  // For every benchmark "<case>/ours..." the ratio of its rate to that of "<case>/raw".
  void printOursOverRaw(const char* heading) const {
    std::printf("\n%s\n", heading);
    for (const auto& [name, rate] : rates) {
      const auto slash = name.rfind('/');
      if (slash == std::string::npos || name.compare(slash + 1, 4, "ours") != 0) continue;
      const auto raw = rates.find(name.substr(0, slash) + "/raw");
      if (raw == rates.end()) continue;
      std::printf("  %-40s %.3f\n", name.c_str(), rate / raw->second);
    }
  }

  std::map<std::string, double> rates;

 private:
  std::set<std::string> medians_;
};

}  // namespace qs
