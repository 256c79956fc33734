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

// Runs the benchmarks named on the command line through `reporter`; false
// (after a message) when an argument is not one of the runner's.
inline bool RunBenchmarksWithTimes(int* argc, char** argv, RunTimesReporter* reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(reporter);
  return true;
}

#endif  // BENCH_RUN_TIMES_H_
