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
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "bench/one_at_a_time.h"
#include "bench/run_times.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/event_list.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/toolbox_translation.h"
#include "mapper/core/view_info.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/mapping_plugin.h"
#include "mapper/wmi/association_path.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/standalone_wmi.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/os/text.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"

namespace {

using platform::ComPtr;
using platform::IWbemClassObject;

constexpr char16_t kCimv2[] = u"root\\cimv2";
constexpr char16_t kMapping[] = u"root\\DmiNodes\\MappedToDmi";
constexpr char kView[] =
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\DmiNodes\\\\MappedToDmi\")\n"
    "[PrimarySourceClass(\"Bn_Disk\"), MappingString(\"MappedToDmi.BN|Disk|001\"),"
    " Associators{\"Bn_DiskSlot\"}]\n"
    "class Bn_DiskView {\n"
    "  [ViewSource(\"Bn_Disk.Id\"), DmiAid(1), DmiDataType(5), DmiAccess(1), key] uint32 Id;\n"
    "  [ViewSource(\"Bn_Disk.Model\"), DmiAid(2), DmiDataType(8), DmiAccess(1)] string Model;\n"
    "  [ViewSource(\"Bn_Slot.Label\"), DmiAid(3), DmiDataType(8), DmiAccess(1)] string Slot;\n"
    "};\n";

// The string table, the toolbox and its translation, for the whole run.
struct Tools {
  Tools() {
    char pattern[] = "/tmp/mapper-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::copy_file(WENDLE_PLUGIN, dir + "/libWendle" + std::string(kMappingPluginSuffix));
    CEventLogger::Init(u"MapperBench", (dir + "/Tessaly.log").c_str(), 1);
    links.dlls = ProcessDllMgr();
    links.dllDirectory = dir;
    toolbox = std::make_unique<CToolBox>(links);
    translation = std::make_unique<CToolBoxTranslator>(links);
    if (!toolbox->AcquireStringDll()) {
      std::fprintf(stderr, "mapper_discovery: no string table\n");
      std::exit(1);
    }
    MapperTimings fast;
    fast.enumerateWaitMs = 0;
    SetMapperTimingsForTest(fast);
  }
  std::string dir;
  ToolBoxLinks links;
  std::unique_ptr<CToolBox> toolbox;
  std::unique_ptr<CToolBoxTranslation> translation;
};

Tools& ToolsOnce() {
  static Tools tools;
  return tools;
}

// N disks, each in its own slot, with the WMI side and the view parser
// over them.
struct Machine {
  explicit Machine(int n) : rows(n) {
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
    repo = std::make_shared<platform::wmi::Repository>();
    platform::wmi::MofError error;
    if (platform::FAILED(platform::wmi::LoadMofText(*repo, mof + kView, "bench.mof", kCimv2, &error))) {
      std::fprintf(stderr, "mapper_discovery: %s\n", error.ToString().c_str());
      std::exit(1);
    }
    UseRepositoryLocator(repo);
    Tools& t = ToolsOnce();
    ma = std::make_unique<CSarnowMA>(
        WmiAccessLinks{&core, t.toolbox.get(), t.translation.get(), nullptr, nullptr, nullptr});
    (void)ma->InitEnvironment(kWorkerThread);
    paths = std::make_unique<CAssociationPath>(ma.get());
    events = std::make_unique<CEventList>(&core, ma.get());
    views = std::make_unique<CViewInfo>(
        ViewInfoLinks{&core, t.toolbox.get(), ma.get(), nullptr, paths.get(), events.get()});
    t.toolbox->SetViewKeys(views.get());
    ma->SetViewObjects(WmiViewObjects{views.get(), paths.get(), events.get(), nullptr});
    (void)platform::wmi::NewServices(repo, kCimv2, services.Put());
    ComPtr<platform::IWbemServices> mapping;
    (void)platform::wmi::NewServices(repo, kMapping, mapping.Put());
    CBstr name(u"Bn_DiskView");
    (void)mapping->GetObject(name.get(), 0, nullptr, view.Put(), nullptr);
  }
  ~Machine() {
    ToolsOnce().toolbox->SetViewKeys(nullptr);
    views.reset();
    events.reset();
    paths.reset();
    ma->TermEnvironment(kWorkerThread);
  }
  // An empty mapping database over this machine.
  std::unique_ptr<CBrenthal> NewDatabase() {
    Tools& t = ToolsOnce();
    BrenthalLinks links;
    links.toolbox = t.toolbox.get();
    links.core = &core;
    links.wmi = ma.get();
    links.translation = t.translation.get();
    links.views = views.get();
    auto db = std::make_unique<CBrenthal>(links);
    ma->SetDatabase(db.get());
    return db;
  }

  int rows;
  CStandaloneCore core;
  std::shared_ptr<platform::wmi::Repository> repo;
  std::unique_ptr<CSarnowMA> ma;
  std::unique_ptr<CAssociationPath> paths;
  std::unique_ptr<CEventList> events;
  std::unique_ptr<CViewInfo> views;
  ComPtr<platform::IWbemServices> services;
  ComPtr<IWbemClassObject> view;
};

Machine& MachineOf(int n) {
  (void)ToolsOnce();  // made first, so it outlives the machines
  return OneAtATime<Machine>(n);
}

void BM_Discovery(benchmark::State& state) {
  Machine& m = MachineOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<CBrenthal> db = m.NewDatabase();
    const uint32_t component = db->NextFreeComponentId();
    state.ResumeTiming();
    m.ma->AddClassToDatabase(m.view.Get(), component);
    m.ma->ClearAssociationEnumerators();
    state.PauseTiming();
    const uint32_t group = db->NextGroup(component, 0);
    CKeyedList* rows = group != 0 ? db->GetRowList(component, group, 3) : nullptr;
    if (rows == nullptr || rows->Count() != static_cast<uint32_t>(m.rows)) {
      state.SkipWithError("discovery did not give a row per disk");
      break;
    }
    m.ma->SetDatabase(nullptr);
    db.reset();
    state.ResumeTiming();
  }
  state.counters["per_row_ns"] = benchmark::Counter(
      static_cast<double>(m.rows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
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
