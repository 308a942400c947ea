#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace zelvo::bench {

// Prints as usual and keeps the fastest time per iteration of each benchmark
// (the median when repetitions are asked for), so a program can report the
// ratio of two benchmarks measured in the same run.
//
// Wall time by default; CPU time for single-threaded work that never waits,
// where it is the steadier of the two on a shared machine.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  enum class Clock { wall, cpu };
  explicit RatioReporter(Clock clock = Clock::wall)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular), clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      const double t = clock_ == Clock::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") median_[name] = t;
      } else if (auto it = best_.find(name); it == best_.end() || t < it->second) {
        best_[name] = t;
      }
    }
  }

  // Time per iteration, or 0 if the benchmark did not run (filtered out).
  double time_of(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = best_.find(name); it != best_.end()) return it->second;
    return 0;
  }

 private:
  Clock clock_;
  std::map<std::string, double> best_;
  std::map<std::string, double> median_;
};

}  // namespace zelvo::bench
