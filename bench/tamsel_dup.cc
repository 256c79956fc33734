// Dup and Free of a 100-row DmiMultiRowData through the system descriptor
// and through a pool-backed one, against two baselines measured in the same
// run: the same deep copy held in std::vector and std::string, and the
// floor of the library's design, the very sequence of allocations and
// frees that one Dup and Free makes (recorded through a descriptor) replayed
// with raw malloc and free. The closing lines give each library case's time
// per copy as a ratio of each baseline.
#include <cstdio>
#include <cstdlib>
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

// One step of the recorded sequence: an allocation of `size` bytes into
// slot `slot`, or (size 0) the free of that slot's block.
struct AllocStep {
  uint32_t size;
  uint32_t slot;
};

// The allocations and frees of one Dup and Free, in order.
std::vector<AllocStep> RecordSequence() {
  struct Recorder {
    std::vector<AllocStep> steps;
    std::map<void*, uint32_t> slots;
    uint32_t next = 0;
  } rec;
  auto alloc = [](uint32_t size, void* user, uint32_t* status) -> void* {
    auto* r = static_cast<Recorder*>(user);
    void* p = DmiSysAlloc(size, nullptr, status);
    r->slots[p] = r->next;
    r->steps.push_back({size, r->next++});
    return p;
  };
  auto release = [](void* p, void* user) -> uint32_t {
    auto* r = static_cast<Recorder*>(user);
    r->steps.push_back({0, r->slots.at(p)});
    r->slots.erase(p);
    return DmiSysFree(p, nullptr);
  };
  DmiMemDsc* dsc = DmiCreateMemDsc(alloc, release, nullptr, &rec, nullptr);
  DmiMultiRowData* source = DmiSample(StdSample());
  DmiMultiRowData* copy = nullptr;
  if (DmiDupMultiRowData(&copy, source, dsc) == 0) DmiFreeMultiRowData(copy, dsc);
  DmiFreeMultiRowData(source, nullptr);
  DmiDestroyMemDsc(dsc);
  return rec.steps;
}

void BM_RawReplay_MallocFree(benchmark::State& state) {
  const std::vector<AllocStep> steps = RecordSequence();
  std::vector<void*> blocks(steps.size());
  for (auto _ : state) {
    for (const AllocStep& s : steps) {
      if (s.size != 0) {
        blocks[s.slot] = std::malloc(s.size);
        benchmark::DoNotOptimize(blocks[s.slot]);
      } else {
        std::free(blocks[s.slot]);
      }
    }
  }
  state.counters["blocks"] = static_cast<double>(steps.size() / 2);
}
BENCHMARK(BM_RawReplay_MallocFree);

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
    for (const char* baseline : {"BM_CopyDestroy_StdContainers", "BM_RawReplay_MallocFree"}) {
      auto base = perIteration_.find(baseline);
      if (base == perIteration_.end() || base->second <= 0) continue;
      for (const auto& [name, time] : perIteration_) {
        if (name.rfind("BM_DupFree_", 0) != 0) continue;
        std::printf("ratio %s / %s: %.2f\n", name.c_str(), baseline, time / base->second);
      }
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
