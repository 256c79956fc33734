// A full walk of a CKeyedList with First and Next(&key), the way every
// mapper loop walks its lists, beside the same walk over a std::map with an
// iterator, for 10,000 and 100,000 entries. After the table it prints the
// cost per step of each, the ratio of list to map at each length, and the
// ratio of the list's cost per step at 100,000 to that at 10,000 (near 1
// when a step does not grow with the list).
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "mapper/core/keyed_list.h"

namespace {

constexpr int64_t kSmall = 10000;
constexpr int64_t kLarge = 100000;

int gPayload[16];

void BM_KeyedListWalk(benchmark::State& state) {
  CKeyedList list;
  for (int64_t i = 0; i < state.range(0); ++i) list.Append(list.NextFreeKey(), &gPayload[i % 16]);
  for (auto _ : state) {
    uint32_t key = 0;
    uintptr_t sum = 0;
    for (void* d = list.First(&key); d != nullptr; d = list.Next(&key)) {
      sum += reinterpret_cast<uintptr_t>(d);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KeyedListWalk)->Arg(kSmall)->Arg(kLarge);

void BM_StdMapWalk(benchmark::State& state) {
  std::map<uint32_t, void*> map;
  for (int64_t i = 0; i < state.range(0); ++i) map.emplace(uint32_t(i + 1), &gPayload[i % 16]);
  for (auto _ : state) {
    uintptr_t sum = 0;
    for (const auto& [key, d] : map) sum += reinterpret_cast<uintptr_t>(d);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdMapWalk)->Arg(kSmall)->Arg(kLarge);

// Keeps the time per step of each run for the closing lines.
class StepReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      int64_t steps = name.ends_with("/" + std::to_string(kLarge)) ? kLarge : kSmall;
      nsPerStep_[name] = run.GetAdjustedRealTime() / double(steps);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    for (int64_t n : {kSmall, kLarge}) {
      double list = step("BM_KeyedListWalk", n);
      double map = step("BM_StdMapWalk", n);
      std::printf("n=%lld: keyed list %.2f ns/step, std::map %.2f ns/step, ratio %.2f\n",
                  static_cast<long long>(n), list, map, map > 0 ? list / map : 0.0);
    }
    double small = step("BM_KeyedListWalk", kSmall);
    if (small > 0) {
      std::printf("keyed list ns/step at %lld / at %lld: %.2f\n", static_cast<long long>(kLarge),
                  static_cast<long long>(kSmall), step("BM_KeyedListWalk", kLarge) / small);
    }
  }

 private:
  double step(const std::string& bench, int64_t n) const {
    auto it = nsPerStep_.find(bench + "/" + std::to_string(n));
    return it == nsPerStep_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> nsPerStep_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  StepReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
