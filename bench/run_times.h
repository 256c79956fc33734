// A console reporter that also keeps the real time per iteration of every
// benchmark that ran, by name, for the ratio lines a benchmark program
// prints after its runs. Times are in each benchmark's own unit
// (nanoseconds unless it sets another). Single-threaded, as the runner is.
#ifndef BENCH_RUN_TIMES_H_
#define BENCH_RUN_TIMES_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class RunTimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
  }

  // The time of benchmark `name`; false when it did not run (filtered out,
  // or skipped with an error).
  bool Time(const std::string& name, double* time) const {
    auto it = times_.find(name);
    if (it == times_.end()) return false;
    *time = it->second;
    return true;
  }

 private:
  std::map<std::string, double> times_;
};

#endif  // BENCH_RUN_TIMES_H_
