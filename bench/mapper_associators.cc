// The objects associated with one start object, two ways, in one run:
//   BM_Enumerate/N  CSarnowMA::EnumerateAssociators for each of N starts
//                   with one association each (the association class
//                   enumerated once, before the timing);
//   BM_Query/N      one "Associators of {start} where ResultClass=End"
//                   query per start, its results walked.
// Then it prints "ratio 10000/100" (the cost per start of the enumeration
// with 10,000 starts against 100; the goal is 2 at most) and
// "ratio cache/query" (both with 1,000 starts).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/one_at_a_time.h"
#include "bench/run_times.h"
#include "mapper/core/core_links.h"
#include "mapper/core/dll_mgr.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/toolbox.h"
#include "mapper/mapping_plugin.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/standalone_wmi.h"
#include "platform/os/text.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"

namespace {

using platform::ComPtr;
using platform::IWbemClassObject;

constexpr char16_t kCimv2[] = u"root\\cimv2";

// The string table in a scratch folder, for the whole run.
struct StringTable {
  // Copies the Wendle plugin into a new scratch folder, points the toolbox's DLL directory there
  // and loads the string table from it, exiting the program if that load fails.
  StringTable() {
    char pattern[] = "/tmp/mapper-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::copy_file(WENDLE_PLUGIN, dir + "/libWendle" + std::string(kMappingPluginSuffix));
    CEventLogger::Init(u"MapperBench", (dir + "/Tessaly.log").c_str(), 1);
    ToolBoxLinks links;
    links.dlls = ProcessDllMgr();
    links.dllDirectory = dir;
    toolbox = std::make_unique<CToolBox>(links);
    if (!toolbox->AcquireStringDll()) {
      std::fprintf(stderr, "mapper_associators: no string table\n");
      std::exit(1);
    }
    // The lambda builds the timings in one expression; only enumerateWaitMs is changed from the
    // defaults.
    SetMapperTimingsForTest([] {
      MapperTimings fast;
      fast.enumerateWaitMs = 0;
      return fast;
    }());
  }
  std::string dir;
  std::unique_ptr<CToolBox> toolbox;
};

// Function-local static: built on first use by a World and shared by every size for the rest of
// the run.
StringTable& Table() {
  static StringTable table;
  return table;
}

// N starts, N ends, and N associations joining start i to end i, with the
// WMI access object connected to them.
struct World {
  // Builds MOF text with n Start, n End and n Link instances and loads it into a new repository
  // that the locator then serves. It then connects a CSarnowMA and fetches every Start by path.
  // With n = 2 the text holds Start.Id=0 and 1, each linked to the End with the same id.
  explicit World(int n) {
    std::string mof =
        "class Start { [key] uint32 Id; };\n"
        "class End { [key] uint32 Id; };\n"
        "[Association] class Link { [key] Start ref Antecedent; [key] End ref Dependent; };\n";
    for (int i = 0; i < n; ++i) {
      const std::string id = std::to_string(i);
      mof += "instance of Start { Id = " + id + "; };\ninstance of End { Id = " + id + "; };\n";
      mof += "instance of Link { Antecedent = \"Start.Id=" + id + "\"; Dependent = \"End.Id=" + id + "\"; };\n";
    }
    auto repo = std::make_shared<platform::wmi::Repository>();
    platform::wmi::MofError error;
    if (platform::FAILED(platform::wmi::LoadMofText(*repo, mof, "bench.mof", kCimv2, &error))) {
      std::fprintf(stderr, "mapper_associators: %s\n", error.ToString().c_str());
      std::exit(1);
    }
    UseRepositoryLocator(repo);
    ma = std::make_unique<CSarnowMA>(WmiAccessLinks{&core, Table().toolbox.get(), nullptr, nullptr, nullptr, nullptr});
    (void)ma->InitEnvironment(kWorkerThread);
    ComPtr<platform::IWbemServices> services;
    (void)platform::wmi::NewServices(repo, kCimv2, services.Put());
    // starts[i] is the Start with Id i, so the benchmarks can cycle through the starts by index.
    for (int i = 0; i < n; ++i) {
      const std::u16string path = u"Start.Id=" + platform::U16FromUtf8(std::to_string(i));
      platform::BSTR p = platform::SysAllocString(path.c_str());
      ComPtr<IWbemClassObject> start;
      (void)services->GetObject(p, 0, nullptr, start.Put(), nullptr);
      platform::SysFreeString(p);
      starts.push_back(start);
    }
    (void)links.AppendString(links.NextFreeKey(), new CDmiStringValue(u"Link"));
  }
  ~World() { ma->TermEnvironment(kWorkerThread); }

  // Declared before ma, so it exists before ma takes its address and is destroyed after it.
  CStandaloneCore core;
  std::unique_ptr<CSarnowMA> ma;
  std::vector<ComPtr<IWbemClassObject>> starts;
  CStringList links{kStringListType};
};

World& WorldOf(int n) { return OneAtATime<World>(n); }

// After the untimed first call, each iteration asks for the End of the next start, wrapping at N.
// It requires exactly one result, and the returned list is deleted on every path.
void BM_Enumerate(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  delete w.ma->EnumerateAssociators(w.starts[0].Get(), u"End", kCimv2, &w.links);  // fills the cache
  size_t i = 0;
  for (auto _ : state) {
    CStringList* found = w.ma->EnumerateAssociators(w.starts[i].Get(), u"End", kCimv2, &w.links);
    if (found == nullptr || found->Count() != 1) {
      state.SkipWithError("the association was not found");
      delete found;
      break;
    }
    delete found;
    // Cycling through all starts makes every start count: with N = 100, each start is asked many
    // times per run.
    i = (i + 1) % w.starts.size();
  }
}
BENCHMARK(BM_Enumerate)->Arg(100)->Arg(1000)->Arg(10000);

// There is no warm-up call here. Each iteration runs a full associators query and releases every
// object it yields, counting them only so the walk is not optimized away.
void BM_Query(benchmark::State& state) {
  World& w = WorldOf(static_cast<int>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    platform::IEnumWbemClassObject* results = w.ma->AssociatorQuery(w.starts[i].Get(), u"End", kCimv2);
    if (results == nullptr) {
      state.SkipWithError("the query failed");
      break;
    }
    int count = 0;
    for (;;) {
      IWbemClassObject* object = nullptr;
      uint32_t returned = 0;
      // Fetches one object at a time with timeout 0 and stops at the first result that is not S_OK
      // or that returns no object.
      if (results->Next(0, 1, &object, &returned) != platform::S_OK || returned == 0) break;
      object->Release();
      ++count;
    }
    results->Release();
    benchmark::DoNotOptimize(count);
    i = (i + 1) % w.starts.size();
  }
}
// There is no 10000 case, so the cache/query ratio is compared at 1000 starts only.
BENCHMARK(BM_Query)->Arg(100)->Arg(1000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the run with exit 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RunTimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double small = 0;
  double large = 0;
  double cached = 0;
  double query = 0;
  // Printed only when both sizes ran and the smaller time is positive; 5 and 8 per iteration give
  // 1.60.
  if (reporter.Time("BM_Enumerate/100", &small) && reporter.Time("BM_Enumerate/10000", &large) &&
      small > 0) {
    std::printf("ratio 10000/100 %.2f (goal: 2 at most)\n", large / small);
  }
  // Both times are taken at 1000 starts, so 2 and 50 give 0.0400.
  if (reporter.Time("BM_Enumerate/1000", &cached) && reporter.Time("BM_Query/1000", &query) && query > 0) {
    std::printf("ratio cache/query %.4f\n", cached / query);
  }
  benchmark::Shutdown();
  // Returns 0 even when a ratio was not printed or a benchmark stopped with an error.
  return 0;
}
