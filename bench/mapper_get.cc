// One mapped attribute read, four ways, in one run:
//   BM_CoreGet    through the core: SendWorkerRequest(CmdGetValue) to the
//                 worker, which finds the instance in the object cache;
//   BM_DirectGet  the same value on the caller's thread from the WMI
//                 stand-in (GetObject, Get), as if there were no core;
//   BM_CachedRead CSarnowMA::GetValue with a cache hit on the caller's
//                 thread, the work the worker does;
//   BM_HandOff    a bare two-thread hand-off on the same kind of events.
// Then it prints "ratio core/floor" (the core against hand-off plus cached
// read; the goal is 1.5 at most) and "ratio core/direct".
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/run_times.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/core/sarnow_pro.h"
#include "mapper/mapping_plugin.h"
#include "platform/com/com_runtime.h"
#include "platform/os/text.h"
#include "platform/os/thread.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"

namespace {

// A single Acme_Disk instance, named by kPath; every benchmark here reads its Label.
constexpr char kMof[] =
    "class Acme_Disk { [key] string Name; string Label; uint32 SizeMB; };\n"
    "instance of Acme_Disk { Name = \"d0\"; Label = \"system\"; SizeMB = 100; };\n";
constexpr char16_t kPath[] = u"Acme_Disk.Name=\"d0\"";

// Read by NewBenchLocator on each call, so locators the core creates see the same repository that
// BM_DirectGet uses.
std::shared_ptr<platform::wmi::Repository> gRepo;

// Registered for CLSID_WbemLocator; it builds a locator over gRepo and hands back the interface
// asked for, passing any failure from NewLocator through unchanged.
platform::HRESULT NewBenchLocator(const platform::IID& iid, void** out) {
  platform::ComPtr<platform::IWbemLocator> locator;
  const platform::HRESULT hr = platform::wmi::NewLocator(gRepo, locator.Put());
  return platform::FAILED(hr) ? hr : locator->QueryInterface(iid, out);
}

// A service provider that is always there and owns component 1.
class CRegisteredDmiMA final : public CDmiMA {
 public:
  const char* GetTypeName() const override { return "CDmiMA"; }
  uint32_t GetAttributeTypeByClass(const CDmiStringValue&, uint32_t) override { return 0; }
  DmiAttributeIds* GetKeyIdsByClass(const CDmiStringValue&) override { return nullptr; }
  bool Register() override { return true; }
  bool IsRegistered() override { return true; }
  uint32_t GetOwnComponentId() override { return 1; }
  void DeleteOwnComponent() override {}
  uint32_t InhibitHotwire(uint32_t) override { return 0; }
  uint32_t RemoveHotwireInhibit(uint32_t) override { return 0; }
  bool AddToHotwireList(uint32_t) override { return true; }
  bool RemoveFromHotwireList(uint32_t) override { return true; }
  void ClearHotwireList() override {}
  uint32_t ActivateMappedComponents(uint32_t) override { return 0; }
  bool IsKeyAttributeOfClass(const CDmiStringValue&, uint32_t) override { return false; }
  uint32_t GetAttributeAccessByClass(const CDmiStringValue&, uint32_t) override { return 0; }
};

int32_t IgnoreHostCallback(uint32_t) { return 0; }

// The running core over the repository, with the string table in a
// scratch folder.
struct Fixture {
  // Order matters: a scratch directory holding the plugin copy, the logger, the repository with
  // kMof loaded, the locator registration and shortened timings all come before core Init. A
  // failed MOF load or Init ends the process.
  Fixture() {
    char pattern[] = "/tmp/mapper-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::copy_file(WENDLE_PLUGIN,
                               dir + "/libWendle" + std::string(kMappingPluginSuffix));
    CEventLogger::Init(u"MapperBench", (dir + "/Tessaly.log").c_str(), 1);
    gRepo = std::make_shared<platform::wmi::Repository>();
    platform::wmi::MofError error;
    if (platform::FAILED(platform::wmi::LoadMofText(*gRepo, kMof, "bench.mof", u"root\\cimv2", &error))) {
      std::fprintf(stderr, "mapper_get: %s\n", error.ToString().c_str());
      std::exit(1);
    }
    platform::CoRegisterClass(platform::CLSID_WbemLocator, &NewBenchLocator);
    // Each start-up wait is cut to 1 ms, so building the fixture does not dominate the first
    // benchmark.
    MapperTimings fast;
    fast.registerRetryMs = 1;
    fast.discoveryStepMs = 1;
    fast.startPollMs = 1;
    fast.eventThreadStartMs = 1;
    fast.threadSettleMs = 1;
    SetMapperTimingsForTest(fast);
    CoreSetup setup;
    setup.factories = ProcessCoreSetup().factories;
    // Only the dmiMA factory is replaced; the others come from ProcessCoreSetup.
    setup.factories.dmiMA = [](const CoreObjects&) { return std::make_unique<CRegisteredDmiMA>(); };
    core = std::make_unique<CSarnowPro>(std::move(setup));
    config.logger = CEventLogger::GetInstance();
    config.hostCallback = &IgnoreHostCallback;
    config.workingDirectory = platform::U16FromUtf8(dir);
    config.discoveryPauseSeconds = 0;
    if (core->Init(&config) != S_OK) {
      std::fprintf(stderr, "mapper_get: the core did not start\n");
      std::exit(1);
    }
    (void)label.sourceProperty.SetAnsi("Label");
    label.dataType = 8;
  }
  // The core is stopped and freed before the locator is unregistered and the logger it was handed
  // is destroyed.
  ~Fixture() {
    (void)core->Term();
    core.reset();
    platform::CoRegisterClass(platform::CLSID_WbemLocator, nullptr);
    CEventLogger::DestroyInstance();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Builds a new ValueInfo each call that points at `label`, so `label` must outlive it;
  // BM_CachedRead deletes the one it makes.
  ValueInfo* Name() {
    auto* name = new ValueInfo;
    (void)name->sourceNamespace.SetAnsi("root\\cimv2");
    (void)name->relativePath.SetText(kPath, std::char_traits<char16_t>::length(kPath));
    (void)name->sourceProperty.SetAnsi("Label");
    name->attribute = &label;
    return name;
  }

  std::string dir;
  HostConfig config;
  AttributeInfo label;
  std::unique_ptr<CSarnowPro> core;
};

// Built on first use and shared by all the benchmarks.
Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// The wait is kInfinite, so a core that never answers hangs the run rather than failing. A kDone
// with a null result also counts as a failure.
void BM_CoreGet(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    WorkerRequest request;
    request.command = kCmdGetValue;
    request.valueInfo = f.Name();
    if (f.core->SendWorkerRequest(&request, IdleRule::kGoOn, platform::kInfinite) !=
            RequestResult::kDone ||
        request.result == nullptr) {
      state.SkipWithError("the core did not answer");
      break;
    }
    f.core->ToolBox()->DeleteVariantInfo(request.result);
  }
}
BENCHMARK(BM_CoreGet);

// The services object and the BSTR path are made once outside the loop, so only GetObject and Get
// are timed.
void BM_DirectGet(benchmark::State& state) {
  (void)TheFixture();
  platform::ComPtr<platform::IWbemServices> services;
  (void)platform::wmi::NewServices(gRepo, u"root\\cimv2", services.Put());
  platform::BSTR path = platform::SysAllocString(kPath);
  for (auto _ : state) {
    platform::ComPtr<platform::IWbemClassObject> object;
    (void)services->GetObject(path, 0, nullptr, object.Put(), nullptr);
    platform::VARIANT v;
    platform::VariantInit(&v);
    (void)object->Get(u"Label", 0, &v, nullptr, nullptr);
    benchmark::DoNotOptimize(v.bstrVal);
    (void)platform::VariantClear(&v);
  }
  platform::SysFreeString(path);
}
BENCHMARK(BM_DirectGet);

void BM_CachedRead(benchmark::State& state) {
  Fixture& f = TheFixture();
  ValueInfo* name = f.Name();
  for (auto _ : state) {
    VariantInfo* v = f.core->Wmi()->GetValue(name, nullptr);
    benchmark::DoNotOptimize(v);
    f.core->ToolBox()->DeleteVariantInfo(v);
  }
  delete name;
}
BENCHMARK(BM_CachedRead);

// The worker waits on `wake` and sets `done`, and the caller does the reverse, so each iteration
// is one round trip. `stop` is set before the last wake, so the worker returns instead of setting
// `done`.
void BM_HandOff(benchmark::State& state) {
  platform::Event wake{false, false};
  platform::Event done{false, false};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (;;) {
      (void)wake.Wait(platform::kInfinite);
      if (stop) return;
      done.Set();
    }
  });
  for (auto _ : state) {
    wake.Set();
    (void)done.Wait(platform::kInfinite);
  }
  stop = true;
  wake.Set();
  worker.join();
}
BENCHMARK(BM_HandOff);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RunTimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double core = 0;
  double direct = 0;
  double cached = 0;
  double handOff = 0;
  // The floor is cached read plus hand-off; for example core 12, cached 5 and hand-off 3 give 12 /
  // 8 = 1.50.
  if (reporter.Time("BM_CoreGet", &core) && reporter.Time("BM_CachedRead", &cached) &&
      reporter.Time("BM_HandOff", &handOff) && cached + handOff > 0) {
    std::printf("ratio core/floor %.2f (goal: 1.5 at most)\n", core / (cached + handOff));
  }
  // BM_CoreGet is looked up again, so this line is printed even when the floor ratio was not.
  if (reporter.Time("BM_CoreGet", &core) && reporter.Time("BM_DirectGet", &direct) && direct > 0) {
    std::printf("ratio core/direct %.2f\n", core / direct);
  }
  benchmark::Shutdown();
  return 0;
}
