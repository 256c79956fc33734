// What the discovery benchmarks of the mapper share: the string table,
// the toolbox and its translation for the whole run, a machine made from
// MOF text (the WMI stand-in's repository behind its locator, the WMI side,
// the walker, the event views and the group view parser over it, and the
// group view class a discovery maps), and one timed discovery of that view
// into an empty mapping database. A program that fails to set up ends
// with exit 1 and a line naming what failed.
#ifndef BENCH_MAPPER_BENCH_MACHINE_H_
#define BENCH_MAPPER_BENCH_MACHINE_H_

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "mapper/core/event_list.h"
#include "mapper/core/event_logger.h"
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

namespace mapperbench {

inline constexpr char16_t kCimv2[] = u"root\\cimv2";
inline constexpr char16_t kMapping[] = u"root\\DmiNodes\\MappedToDmi";

[[noreturn]] inline void Die(const char* program, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program, what.c_str());
  std::exit(1);
}

// The string table (Wendle, copied to a scratch folder), the toolbox and
// its translation, for the whole run.
struct Tools {
  explicit Tools(const char* program) {
    char pattern[] = "/tmp/mapper-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) Die(program, "no scratch folder");
    dir = pattern;
    std::filesystem::copy_file(WENDLE_PLUGIN, dir + "/libWendle" + std::string(kMappingPluginSuffix));
    CEventLogger::Init(u"MapperBench", (dir + "/Tessaly.log").c_str(), 1);
    links.dlls = ProcessDllMgr();
    links.dllDirectory = dir;
    toolbox = std::make_unique<CToolBox>(links);
    translation = std::make_unique<CToolBoxTranslator>(links);
    if (!toolbox->AcquireStringDll()) Die(program, "no string table");
    MapperTimings fast;
    fast.enumerateWaitMs = 0;
    SetMapperTimingsForTest(fast);
  }
  ~Tools() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
  ToolBoxLinks links;
  std::unique_ptr<CToolBox> toolbox;
  std::unique_ptr<CToolBoxTranslation> translation;
};

// Made on the first call (with the program's name for its failures);
// call it before making a machine, so that it outlives them.
inline Tools& ToolsOnce(const char* program) {
  static Tools tools(program);
  return tools;
}

// The repository of `mof` (loaded in root\cimv2, its pragmas switching
// namespaces) with the WMI side over it and the group view class
// `viewClass` of the mapping namespace.
struct Machine {
  Machine(const char* program, const std::string& mof, const char16_t* viewClass) {
    repo = std::make_shared<platform::wmi::Repository>();
    platform::wmi::MofError error;
    if (platform::FAILED(platform::wmi::LoadMofText(*repo, mof, "bench.mof", kCimv2, &error))) {
      Die(program, error.ToString());
    }
    UseRepositoryLocator(repo);
    tools = &ToolsOnce(program);
    Tools& t = *tools;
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
    platform::ComPtr<platform::IWbemServices> mapping;
    (void)platform::wmi::NewServices(repo, kMapping, mapping.Put());
    CBstr name(viewClass);
    if (!mapping || platform::FAILED(mapping->GetObject(name.get(), 0, nullptr, view.Put(), nullptr))) {
      Die(program, "no view class " + platform::Utf8FromU16(viewClass));
    }
  }
  ~Machine() {
    tools->toolbox->SetViewKeys(nullptr);
    views.reset();
    events.reset();
    paths.reset();
    ma->TermEnvironment(kWorkerThread);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // An empty mapping database over this machine.
  std::unique_ptr<CBrenthal> NewDatabase() {
    BrenthalLinks links;
    links.toolbox = tools->toolbox.get();
    links.core = &core;
    links.wmi = ma.get();
    links.translation = tools->translation.get();
    links.views = views.get();
    auto db = std::make_unique<CBrenthal>(links);
    ma->SetDatabase(db.get());
    return db;
  }

  // The benchmark's loop: each iteration times CSarnowMA::AddClassToDatabase
  // of the view into an empty database (and the clear of the association
  // cache after it); the run fails unless attribute `aid` of the group
  // made has `cells` cells. The counter `perCell` gives the time per cell.
  void TimeDiscovery(benchmark::State& state, uint32_t aid, uint32_t cells, const char* failure,
                     const char* perCell) {
    for (auto _ : state) {
      state.PauseTiming();
      std::unique_ptr<CBrenthal> db = NewDatabase();
      const uint32_t component = db->NextFreeComponentId();
      state.ResumeTiming();
      ma->AddClassToDatabase(view.Get(), component);
      ma->ClearAssociationEnumerators();
      state.PauseTiming();
      const uint32_t group = db->NextGroup(component, 0);
      CKeyedList* column = group != 0 ? db->GetRowList(component, group, aid) : nullptr;
      if (column == nullptr || column->Count() != cells) {
        state.SkipWithError(failure);
        break;
      }
      ma->SetDatabase(nullptr);
      db.reset();
      state.ResumeTiming();
    }
    state.counters[perCell] = benchmark::Counter(
        static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  }

  Tools* tools = nullptr;
  CStandaloneCore core;
  std::shared_ptr<platform::wmi::Repository> repo;
  std::unique_ptr<CSarnowMA> ma;
  std::unique_ptr<CAssociationPath> paths;
  std::unique_ptr<CEventList> events;
  std::unique_ptr<CViewInfo> views;
  platform::ComPtr<platform::IWbemServices> services;  // root\cimv2
  platform::ComPtr<platform::IWbemClassObject> view;
};

}  // namespace mapperbench

#endif  // BENCH_MAPPER_BENCH_MACHINE_H_
