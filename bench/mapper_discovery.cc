// Discovery of one group view, against the same rows read straight from
// the WMI stand-in, in one run:
//   BM_Discovery/N  CSarnowMA::AddClassToDatabase of a view over N primary
//                   instances with one associated instance each, into an
//                   empty mapping database (parse, rows through the
//                   association cache, attributes, key values);
//   BM_Raw/N        the enumeration of the primary class, then GetObject
//                   and Get of each mapped property of each row and of its
//                   associated instance.
// Both report the time per row. Then it prints "ratio 10000/100" (discovery
// per row with 10,000 rows against 100; the goal is 2 at most) and
// "ratio discovery/raw" (both with 1,000 rows).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/mapper_bench_machine.h"
#include "bench/one_at_a_time.h"
#include "bench/run_times.h"
#include "platform/os/text.h"

namespace {

using platform::ComPtr;
using platform::IWbemClassObject;

constexpr char kProgram[] = "mapper_discovery";
constexpr char kView[] =
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi\")\n"
    "[PrimarySourceClass(\"Bn_Disk\"), MappingString(\"MappedToDmi.BN|Disk|001\"),"
    " Associators{\"Bn_DiskSlot\"}]\n"
    "class Bn_DiskView {\n"
    "  [ViewSource(\"Bn_Disk.Id\"), DmiAid(1), DmiDataType(5), DmiAccess(1), key] uint32 Id;\n"
    "  [ViewSource(\"Bn_Disk.Model\"), DmiAid(2), DmiDataType(8), DmiAccess(1)] string Model;\n"
    "  [ViewSource(\"Bn_Slot.Label\"), DmiAid(3), DmiDataType(8), DmiAccess(1)] string Slot;\n"
    "};\n";

// N disks, each in its own slot.
std::string DisksMof(int n) {
  std::string mof =
      "class Bn_Disk { [key] uint32 Id; string Model; };\n"
      "class Bn_Slot { [key] uint32 Id; string Label; };\n"
      "[Association] class Bn_DiskSlot { [key] Bn_Disk ref Antecedent; [key] Bn_Slot ref Dependent; };\n";
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    mof += "instance of Bn_Disk { Id = " + id + "; Model = \"model " + id + "\"; };\n"
           "instance of Bn_Slot { Id = " + id + "; Label = \"slot " + id + "\"; };\n"
           "instance of Bn_DiskSlot { Antecedent = \"Bn_Disk.Id=" + id + "\"; Dependent = \"Bn_Slot.Id=" +
           id + "\"; };\n";
  }
  return mof + kView;
}

// The disks' machine with the WMI side and the view parser over it.
struct Machine : mapperbench::Machine {
  explicit Machine(int n) : mapperbench::Machine(kProgram, DisksMof(n), u"Bn_DiskView"), rows(n) {}
  int rows;
};

Machine& MachineOf(int n) {
  (void)mapperbench::ToolsOnce(kProgram);  // made first, so it outlives the machines
  return OneAtATime<Machine>(n);
}

void BM_Discovery(benchmark::State& state) {
  Machine& m = MachineOf(static_cast<int>(state.range(0)));
  m.TimeDiscovery(state, 3, static_cast<uint32_t>(m.rows), "discovery did not give a row per disk", "per_row_ns");
}
BENCHMARK(BM_Discovery)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One property of an object, read and dropped.
bool ReadProperty(IWbemClassObject* object, const char16_t* name) {
  platform::VARIANT v;
  platform::VariantInit(&v);
  const bool ok = platform::SUCCEEDED(object->Get(name, 0, &v, nullptr, nullptr));
  (void)platform::VariantClear(&v);
  return ok;
}

void BM_Raw(benchmark::State& state) {
  Machine& m = MachineOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    platform::IEnumWbemClassObject* disks = nullptr;
    CBstr cls(u"Bn_Disk");
    if (platform::FAILED(m.services->CreateInstanceEnum(cls.get(), 0, nullptr, &disks))) {
      state.SkipWithError("no enumeration");
      break;
    }
    int read = 0;
    for (;;) {
      IWbemClassObject* disk = nullptr;
      uint32_t returned = 0;
      if (disks->Next(0, 1, &disk, &returned) != platform::S_OK || returned == 0) break;
      platform::VARIANT id;
      platform::VariantInit(&id);
      (void)disk->Get(u"Id", 0, &id, nullptr, nullptr);
      const std::u16string n = platform::U16FromUtf8(std::to_string(id.lVal));
      (void)platform::VariantClear(&id);
      disk->Release();
      CBstr diskPath(u"Bn_Disk.Id=" + n);
      CBstr slotPath(u"Bn_Slot.Id=" + n);
      ComPtr<IWbemClassObject> again;
      ComPtr<IWbemClassObject> slot;
      if (platform::SUCCEEDED(m.services->GetObject(diskPath.get(), 0, nullptr, again.Put(), nullptr)) &&
          platform::SUCCEEDED(m.services->GetObject(slotPath.get(), 0, nullptr, slot.Put(), nullptr)) &&
          ReadProperty(again.Get(), u"Id") && ReadProperty(again.Get(), u"Model") &&
          ReadProperty(slot.Get(), u"Label")) {
        ++read;
      }
    }
    disks->Release();
    if (read != m.rows) {
      state.SkipWithError("a row could not be read");
      break;
    }
  }
  state.counters["per_row_ns"] = benchmark::Counter(
      static_cast<double>(m.rows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Raw)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RunTimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double small = 0;
  double large = 0;
  double discovery = 0;
  double raw = 0;
  for (const int n : {100, 1000, 10000}) {
    double t = 0;
    if (reporter.Time("BM_Discovery/" + std::to_string(n), &t)) {
      std::printf("discovery per row with %d rows: %.1f us\n", n, t * 1000.0 / n);
    }
    if (reporter.Time("BM_Raw/" + std::to_string(n), &t)) {
      std::printf("raw read per row with %d rows: %.1f us\n", n, t * 1000.0 / n);
    }
  }
  if (reporter.Time("BM_Discovery/100", &small) && reporter.Time("BM_Discovery/10000", &large) && small > 0) {
    std::printf("ratio 10000/100 %.2f (goal: 2 at most)\n", (large / 10000) / (small / 100));
  }
  if (reporter.Time("BM_Discovery/1000", &discovery) && reporter.Time("BM_Raw/1000", &raw) && raw > 0) {
    std::printf("ratio discovery/raw %.2f\n", discovery / raw);
  }
  benchmark::Shutdown();
  return 0;
}
