// How a MOF load grows with the size of its file: generated files with
// 1,000, 10,000 and 100,000 items of one kind (instances of one class,
// properties of one class with an instance that sets them all, qualifiers
// of one class, namespaces each made by a pragma and holding a class),
// each loaded into a fresh repository that has the system's event classes,
// as the mapper's own has. Every lookup on the way is hashed and a load is
// staged apart from what the repository holds, so the time per item should
// stay flat: the end of the run prints the time per item at each size and,
// per kind, the ratio of the per-item time at the largest size to that at
// the smallest (the goal: within 2). Times are the process's CPU time of
// the quickest load of each size, which a machine shared with other work
// disturbs less than the wall clock or a mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/scale_line.h"
#include "platform/wmi/event_classes.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/repository.h"

namespace {

#ifdef NDEBUG
constexpr int kSizes[] = {1000, 10000, 100000};
#else
// The sanitizer build runs each benchmark once as a smoke test: the
// smallest size is enough to prove it works.
constexpr int kSizes[] = {1000};
#endif

enum class Kind { kInstances, kProperties, kQualifiers, kNamespaces };
constexpr Kind kKinds[] = {Kind::kInstances, Kind::kProperties, Kind::kQualifiers, Kind::kNamespaces};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kInstances: return "instances";
    case Kind::kProperties: return "properties";
    case Kind::kQualifiers: return "qualifiers";
    default: return "namespaces";
  }
}

std::string generate(Kind kind, int n) {
  std::string s;
  switch (kind) {
    case Kind::kInstances:
      s = "class B_Item { [key] string Name; uint32 Value; string Tags[]; };\n";
      for (int i = 0; i < n; ++i) {
        std::string id = std::to_string(i);
        s += "instance of B_Item { Name = \"item " + id + "\"; Value = " + id + "; Tags = {\"a\", \"b\"}; };\n";
      }
      break;
    case Kind::kProperties:
      s = "class B_Wide {\n  [key] string Name;\n";
      for (int i = 0; i < n; ++i) s += "  uint32 P" + std::to_string(i) + ";\n";
      s += "};\ninstance of B_Wide {\n  Name = \"w\";\n";
      for (int i = 0; i < n; ++i) s += "  P" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
      s += "};\n";
      break;
    case Kind::kQualifiers:
      s = "[";
      for (int i = 0; i < n; ++i) s += (i == 0 ? "Q" : ",\n Q") + std::to_string(i) + "(\"v\"): ToSubclass";
      s += "]\nclass B_Marked { [key] string Name; };\nclass B_Sub : B_Marked { };\n";
      break;
    case Kind::kNamespaces:
      for (int i = 0; i < n; ++i) {
        s += "#pragma namespace(\"\\\\\\\\.\\\\root\\\\bench\\\\n" + std::to_string(i) +
             "\")\nclass B_Here { [key] string Name; };\n";
      }
      break;
  }
  return s;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mof_load: %s\n", what.c_str());
  std::exit(1);
}

// Seconds per item of each (kind, size) that ran.
std::map<std::pair<Kind, int>, double>& perItem() {
  static std::map<std::pair<Kind, int>, double> m;
  return m;
}

void BM_Load(benchmark::State& state) {
  auto kind = static_cast<Kind>(state.range(0));
  int n = static_cast<int>(state.range(1));
  const std::string text = generate(kind, n);
  double best = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto repo = std::make_unique<platform::wmi::Repository>();
    if (platform::FAILED(platform::wmi::AddEventClasses(*repo))) die("cannot add the event classes");
    state.ResumeTiming();
    std::clock_t start = std::clock();
    platform::wmi::MofError error;
    if (platform::FAILED(platform::wmi::LoadMofText(*repo, text, "bench.mof", u"", &error))) die(error.ToString());
    double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (best == 0 || seconds < best) best = seconds;
    state.PauseTiming();
    repo.reset();  // freeing is not the load's
    state.ResumeTiming();
  }
  double each = best / n;
  perItem()[{kind, n}] = each;
  state.counters["us/item"] = each * 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

// Each size loads about as many items in all (the small files many
// times, the largest three), and the quickest load counts: other work on
// the machine only ever adds time.
constexpr int kMinLoads = 3;
#ifdef NDEBUG
constexpr int kItemsPerSize = 100000;
#else
// The smoke run: the fewest loads a size.
constexpr int kItemsPerSize = 0;
#endif

void registerLoads() {
  for (Kind k : kKinds) {
    for (int n : kSizes) {
      benchmark::RegisterBenchmark("BM_Load", BM_Load)
          ->Args({static_cast<int>(k), n})
          ->Unit(benchmark::kMillisecond)
          ->Iterations(std::max(kMinLoads, kItemsPerSize / n));
    }
  }
}

void summary() {
  for (Kind k : kKinds) {
    std::vector<std::pair<int, double>> points;
    for (int n : kSizes) {
      auto it = perItem().find({k, n});
      if (it != perItem().end()) points.emplace_back(n, it->second);
    }
    PrintScaleLine(std::string("mof_load ") + kindName(k), points);
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerLoads();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  return 0;
}
