// DmiGetAttribute of component 1, group 1, attribute 3 through the front
// end "Coldra.dll" three ways, against one Kestrin -c -i this program
// starts beside an endpoint mapper of its own: over the "local" transport,
// over "dce" and ncalrpc, and over "dce" and ncacn_ip_tcp to 127.0.0.1.
// "RemoteSecurity" is 0 (bench/dce_road.h). After the runs:
//   dce_get: local A us, dce ncalrpc B us (X x local), dce tcp C us (Y x local)
// (goal: dce over ncalrpc 1.5x local at most).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/dce_road.h"
#include "bench/run_times.h"

namespace {

constexpr uint32_t kComponent = 1;
constexpr uint32_t kGroup = 1;
constexpr uint32_t kAttribute = 3;
using dce_road::Road;

constexpr Road kRoads[] = {
    {"local", "local", nullptr, nullptr},
    {"dce_ncalrpc", "dce", "ncalrpc", nullptr},
    {"dce_tcp", "dce", "ncacn_ip_tcp", "127.0.0.1"},
};
constexpr size_t kRoadCount = std::size(kRoads);

// The front end and one handle a road.
struct Coldra : dce_road::Front {
  DmiHandle handles[kRoadCount] = {};

  // Registers every road; the last status.
  uint32_t RegisterAll() {
    for (size_t i = 0; i < kRoadCount; ++i) {
      const uint32_t status = RegisterWhenReady(kRoads[i], &handles[i]);
      if (status != 0) return status;
    }
    return 0;
  }
  ~Coldra() {
    for (DmiHandle h : handles) {
      if (h != 0) (void)unregisterFn(h);
    }
  }
};

struct GetArgs {
  const Coldra* coldra;
  DmiHandle handle;
};

void getAttribute(benchmark::State& state, GetArgs args) {
  for (auto _ : state) {
    DmiDataUnion* value = nullptr;
    const uint32_t status = args.coldra->get(args.handle, kComponent, kGroup, kAttribute, nullptr, &value);
    if (status != 0 || value == nullptr) {
      state.SkipWithError("the get failed");
      break;
    }
    (void)DmiFreeDataUnion(value, nullptr);
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "dce_get: %s failed\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  dce_road::Scratch scratch("dce-get");
  if (!scratch.ready()) return fail("making the scratch folders");
  ChildProcess mapper;
  if (!dce_road::StartMapper(scratch, &mapper)) return fail("starting the endpoint mapper");
  BenchKestrin kestrin;
  if (!kestrin.Start()) return fail("starting Kestrin");
  double times[kRoadCount] = {};
  {
    Coldra coldra;
    if (!coldra.Bind()) return fail("loading Coldra.dll");
    const uint32_t status = coldra.RegisterAll();
    if (status != 0) {
      std::fprintf(stderr, "dce_get: registering failed (status 0x%x)\n", static_cast<unsigned>(status));
      return 1;
    }
    std::string names[kRoadCount];
    for (size_t i = 0; i < kRoadCount; ++i) {
      names[i] = std::string("BM_ColdraGet/") + kRoads[i].name;
      benchmark::RegisterBenchmark(names[i].c_str(), getAttribute, GetArgs{&coldra, coldra.handles[i]})
          ->Unit(benchmark::kMicrosecond);
    }
    RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (size_t i = 0; i < kRoadCount; ++i) {
      if (!reporter.Time(names[i], &times[i])) times[i] = 0;
    }
  }
  kestrin.Stop();
  if (times[0] > 0 && times[1] > 0 && times[2] > 0) {
    std::printf("dce_get: local %.1f us, dce ncalrpc %.1f us (%.2f x local), dce tcp %.1f us (%.2f x local)\n",
                times[0], times[1], times[1] / times[0], times[2], times[2] / times[0]);
  }
  benchmark::Shutdown();
  return 0;
}
