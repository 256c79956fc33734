// Re-keying rows of a mapping-database row list, as discovery over a
// cyclic association path does for each new row it finds incomplete,
// from 200 to 3,000 rows:
//   BM_ReKeyByKey/N   CKeyedList::ReKeyKey, the node found through the
//                     key index (what the database uses);
//   BM_ReKeyByData/N  CKeyedList::ReKey, the node found by its data
//                     pointer, a walk from the head (the baseline).
// Each iteration gives every row of the list a provisional key and back.
// After the table it prints the cost per row of each and, for each, the
// ratio of that cost at 3,000 rows to that at 200 (near 1: flat per row).
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mapper/core/keyed_list.h"

namespace {

constexpr int64_t kFew = 200;
constexpr int64_t kMany = 3000;
constexpr uint32_t kProvisional = 0x80000000u;

struct Rows {
  explicit Rows(int64_t n) : cells(static_cast<size_t>(n)) {
    for (int64_t i = 0; i < n; ++i) list.Append(static_cast<uint32_t>(i + 1), &cells[static_cast<size_t>(i)]);
  }
  std::vector<int> cells;
  CKeyedList list;
};

void BM_ReKeyByKey(benchmark::State& state) {
  Rows rows(state.range(0));
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    for (uint32_t row = 1; row <= n; ++row) benchmark::DoNotOptimize(rows.list.ReKeyKey(row, kProvisional + row));
    for (uint32_t row = 1; row <= n; ++row) benchmark::DoNotOptimize(rows.list.ReKeyKey(kProvisional + row, row));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_ReKeyByKey)->Arg(kFew)->Arg(1000)->Arg(kMany);

void BM_ReKeyByData(benchmark::State& state) {
  Rows rows(state.range(0));
  const auto n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    for (uint32_t row = 1; row <= n; ++row) {
      benchmark::DoNotOptimize(rows.list.ReKey(rows.list.Find(row), kProvisional + row));
    }
    for (uint32_t row = 1; row <= n; ++row) {
      benchmark::DoNotOptimize(rows.list.ReKey(rows.list.Find(kProvisional + row), row));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_ReKeyByData)->Arg(kFew)->Arg(1000)->Arg(kMany);

// Keeps the time per row of each run for the closing lines.
class RowReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const int64_t n = std::stoll(name.substr(name.rfind('/') + 1));
      nsPerRow_[name] = run.GetAdjustedRealTime() / double(2 * n);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    for (const char* bench : {"BM_ReKeyByKey", "BM_ReKeyByData"}) {
      const double few = row(bench, kFew);
      const double many = row(bench, kMany);
      std::printf("%s: %.1f ns/row at %lld, %.1f ns/row at %lld, ratio %.2f\n", bench, few,
                  static_cast<long long>(kFew), many, static_cast<long long>(kMany), few > 0 ? many / few : 0.0);
    }
  }

 private:
  double row(const std::string& bench, int64_t n) const {
    auto it = nsPerRow_.find(bench + "/" + std::to_string(n));
    return it == nsPerRow_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> nsPerRow_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RowReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
