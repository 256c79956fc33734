// Dup and Free of a 100-row DmiMultiRowData through the system descriptor
// and through a pool-backed one, against the same deep copy held in
// std::vector and std::string, measured in one run. The closing lines give
// each library case's time per copy as a ratio of the standard-library
// one.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"

namespace {

constexpr uint32_t kRows = 100;
constexpr uint32_t kValuesPerRow = 6;

// One attribute value in standard containers: the tag, the number and the
// text or bytes of the pointer types.
struct StdValue {
  uint32_t id;
  uint32_t type;
  uint64_t number;
  std::string bytes;
};
struct StdRow {
  uint32_t compId;
  uint32_t groupId;
  std::string className;
  std::vector<StdValue> keys;
  std::vector<StdValue> values;
};

// The value of attribute `i` of row `r`, cycling through the tags a table
// row typically carries.
StdValue SampleValue(uint32_t r, uint32_t i) {
  static const uint32_t kTypes[] = {kDmiTypeInteger, kDmiTypeDisplayString, kDmiTypeCounter64,
                                    kDmiTypeOctetString, kDmiTypeDate, kDmiTypeGauge};
  StdValue v{i + 1, kTypes[i % std::size(kTypes)], uint64_t{r} * 1000 + i, {}};
  if (v.type == kDmiTypeDisplayString) v.bytes = "row " + std::to_string(r) + " value";
  if (v.type == kDmiTypeOctetString) v.bytes = std::string("\x01\x02\x03\x04\x05\x06", 6);
  if (v.type == kDmiTypeDate) v.bytes = "20261215071859.000000+000   ";
  return v;
}

std::vector<StdRow> StdSample() {
  std::vector<StdRow> rows;
  for (uint32_t r = 0; r < kRows; ++r) {
    StdRow row{1, 2, "DMTF|Bench Table|001", {SampleValue(r, 0)}, {}};
    for (uint32_t i = 0; i < kValuesPerRow; ++i) row.values.push_back(SampleValue(r, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

void ToUnion(const StdValue& v, DmiAttributeData& out) {
  out.id = v.id;
  out.data.type = v.type;
  switch (v.type) {
    case kDmiTypeDisplayString:
      out.data.value.str = DmiNewString(v.bytes.c_str(), nullptr, nullptr);
      break;
    case kDmiTypeOctetString:
      out.data.value.octetstring =
          DmiNewOctetString(static_cast<uint32_t>(v.bytes.size()), v.bytes.data(), nullptr, nullptr);
      break;
    case kDmiTypeDate:
      out.data.value.date = DmiNewTimestamp(nullptr, nullptr);
      std::memcpy(out.data.value.date, v.bytes.data(), sizeof(DmiTimestamp));
      break;
    default:
      out.data.value.counter64 = v.number;
  }
}

DmiAttributeValues* ToValues(const std::vector<StdValue>& values) {
  DmiAttributeValues* list =
      DmiNewAttributeValues(static_cast<uint32_t>(values.size()), nullptr, nullptr);
  for (size_t i = 0; i < values.size(); ++i) ToUnion(values[i], list->list[i]);
  return list;
}

// The same rows as DMI records, through the system descriptor.
DmiMultiRowData* DmiSample(const std::vector<StdRow>& rows) {
  DmiMultiRowData* data = DmiNewMultiRowData(static_cast<uint32_t>(rows.size()), nullptr, nullptr);
  for (size_t r = 0; r < rows.size(); ++r) {
    DmiRowData& row = data->list[r];
    row.compId = rows[r].compId;
    row.groupId = rows[r].groupId;
    row.className = DmiNewString(rows[r].className.c_str(), nullptr, nullptr);
    row.keyList = ToValues(rows[r].keys);
    row.values = ToValues(rows[r].values);
  }
  return data;
}

void DupAndFree(benchmark::State& state, DmiMemDsc* dsc) {
  const std::vector<StdRow> rows = StdSample();
  DmiMultiRowData* source = DmiSample(rows);
  for (auto _ : state) {
    DmiMultiRowData* copy = nullptr;
    if (DmiDupMultiRowData(&copy, source, dsc) != 0) state.SkipWithError("Dup failed");
    benchmark::DoNotOptimize(copy);
    DmiFreeMultiRowData(copy, dsc);
  }
  DmiFreeMultiRowData(source, nullptr);
}

void BM_DupFree_SystemDescriptor(benchmark::State& state) {
  DupAndFree(state, DmiGetSysMemDsc(nullptr));
}
BENCHMARK(BM_DupFree_SystemDescriptor);

void BM_DupFree_PoolDescriptor(benchmark::State& state) {
  DmiMemDsc* pool = DmiCreatePoolMemDsc(nullptr, nullptr);
  DupAndFree(state, pool);
  DmiDestroyPoolMemDsc(pool);
}
BENCHMARK(BM_DupFree_PoolDescriptor);

void BM_CopyDestroy_StdContainers(benchmark::State& state) {
  const std::vector<StdRow> rows = StdSample();
  for (auto _ : state) {
    auto* copy = new std::vector<StdRow>(rows);
    benchmark::DoNotOptimize(copy);
    delete copy;
  }
}
BENCHMARK(BM_CopyDestroy_StdContainers);

// Keeps each case's time per iteration so the ratios can be printed after
// the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.iterations > 0) perIteration_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto base = perIteration_.find("BM_CopyDestroy_StdContainers");
    if (base == perIteration_.end() || base->second <= 0) return;
    for (const auto& [name, time] : perIteration_) {
      if (name == base->first) continue;
      std::printf("ratio %s / BM_CopyDestroy_StdContainers: %.2f\n", name.c_str(),
                  time / base->second);
    }
  }

 private:
  std::map<std::string, double> perIteration_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
