// How the compile and the install of one component grow with its size:
// generated files with 1,000, 10,000 and 100,000 items of one kind
// (attributes of one group, groups, tables made from one template, paths,
// named enumerations), each compiled (MIF to parsed model and token table)
// and installed (the compile, the BIF write and the load into a fresh
// database with its commit). Every lookup by id or name on the way should
// be an index, so the time per item stays flat: the end of the run prints
// the time per item at each size and, per kind, the ratio of the per-item
// time at the largest size to that at the smallest. Times are the
// process's CPU time (user and system, so the file I/O counts), which a
// machine shared with other work disturbs less than the wall clock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench/mif_bench_files.h"
#include "bench/scale_line.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/mif/bif_writer.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_locks.h"

namespace {

using benchmif::Die;
using benchmif::Files;

constexpr int kLoaderArena = 0;
#ifdef NDEBUG
constexpr int kSizes[] = {1000, 10000, 100000};
#else
// The sanitizer build runs each benchmark once as a smoke test: the
// smallest size is enough to prove it works.
constexpr int kSizes[] = {1000};
#endif

enum class Kind { kAttributes, kGroups, kTables, kPaths, kEnumerations };
constexpr Kind kKinds[] = {Kind::kAttributes, Kind::kGroups, Kind::kTables, Kind::kPaths,
                           Kind::kEnumerations};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kAttributes: return "attributes";
    case Kind::kGroups: return "groups";
    case Kind::kTables: return "tables";
    case Kind::kPaths: return "paths";
    default: return "enumerations";
  }
}

std::string attribute(int id, const std::string& type, const std::string& value) {
  return "    Start Attribute\n      Name = \"Attribute " + std::to_string(id) + "\"\n      Id = " +
         std::to_string(id) + "\n      Type = " + type + "\n" +
         (value.empty() ? "" : "      Value = " + value + "\n") + "    End Attribute\n";
}

std::string groupStart(int id, const std::string& klass) {
  return "  Start Group\n    Name = \"Group " + std::to_string(id) + "\"\n    Class = \"" + klass +
         "\"\n    Id = " + std::to_string(id) + "\n";
}

// The component ID group, which every kind has.
std::string groupOne() {
  return groupStart(1, "DMTF|ComponentID|001") + attribute(1, "String(32)", "\"scale\"") + "  End Group\n";
}

std::string generate(Kind kind, int n) {
  std::string s = "Language = \"en|US|iso8859-1\"\nStart Component\n  Name = \"Scale\"\n";
  switch (kind) {
    case Kind::kAttributes:
      s += groupStart(1, "DMTF|ComponentID|001");
      for (int a = 1; a <= n; ++a) s += attribute(a, "Integer", std::to_string(a));
      s += "  End Group\n";
      break;
    case Kind::kGroups:
      s += groupOne();
      for (int g = 2; g <= n + 1; ++g)
        s += groupStart(g, "Scale|Group" + std::to_string(g) + "|001") + attribute(1, "Integer", "7") +
             "  End Group\n";
      break;
    case Kind::kTables:
      s += groupOne();
      s += "  Start Group\n    Name = \"Row\"\n    Class = \"Scale|Row|001\"\n    Key = 1\n" +
           attribute(1, "Integer", "") + attribute(2, "String(16)", "") + "  End Group\n";
      for (int t = 2; t <= n + 1; ++t)
        s += "  Start Table\n    Name = \"Table " + std::to_string(t) +
             "\"\n    Class = \"Scale|Row|001\"\n    Id = " + std::to_string(t) + "\n    {" +
             std::to_string(t) + ", \"row\"}\n  End Table\n";
      break;
    case Kind::kPaths:
      for (int p = 1; p <= n; ++p)
        s += "  Start Path\n    Name = \"Path " + std::to_string(p) + "\"\n    Win32 = \"lib" +
             std::to_string(p) + ".so\"\n  End Path\n";
      s += groupOne();
      break;
    case Kind::kEnumerations:
      for (int e = 1; e <= n; ++e)
        s += "  Start Enumeration\n    Name = \"Enum " + std::to_string(e) +
             "\"\n    0 = \"off\"\n    1 = \"on\"\n  End Enumeration\n";
      s += groupOne();
      break;
  }
  return s + "End Component\n";
}

void writeSource(Kind kind, int n) {
  std::string text = generate(kind, n);
  if (!platform::WriteWholeFile(Files().source, text.data(), text.size())) Die("cannot write the MIF");
}

void compile() { benchmif::CompileGenerated(); }

void install() {
  compile();
  if (BifGenFile(Files().bif.c_str()) != kBifGenOk) Die("the BIF write failed");
  BifGenReset();
  MifCompilerReset();
  platform::DeleteFile(Files().db);
  if (DbCreate(Files().db.c_str(), kDbHeaderText, kDbDefaultSlots) != 0) Die("cannot create the database");
  int loaded = BifLoadFile(Files().bif.c_str());
  BifLoadReset();
  DbAttrIndexFree();
  MemArenaFreeAll(kLoaderArena);
  if (loaded != kBifLoadOk || DbCommit(DbHandle()) != 0) Die("the load failed");
  DbResetCaches();
  if (DbClose(0) != 0) Die("cannot close the database");
}

// Seconds per item of each (stage, kind, size) that ran.
std::map<std::tuple<int, Kind, int>, double>& perItem() {
  static std::map<std::tuple<int, Kind, int>, double> m;
  return m;
}

void BM_Scale(benchmark::State& state, int stage) {
  auto kind = static_cast<Kind>(state.range(0));
  int n = static_cast<int>(state.range(1));
  writeSource(kind, n);
  double seconds = 0;
  for (auto _ : state) {
    std::clock_t start = std::clock();
    if (stage == 0) {
      compile();
      MifCompilerReset();
    } else {
      install();
    }
    seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  }
  double each = seconds / static_cast<double>(state.iterations()) / n;
  perItem()[{stage, kind, n}] = each;
  state.counters["us/item"] = each * 1e6;
}

void args(benchmark::internal::Benchmark* b) {
  for (Kind k : kKinds)
    for (int n : kSizes) b->Args({static_cast<int>(k), n});
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}

void BM_Compile(benchmark::State& state) { BM_Scale(state, 0); }
void BM_Install(benchmark::State& state) { BM_Scale(state, 1); }
BENCHMARK(BM_Compile)->Apply(args);
BENCHMARK(BM_Install)->Apply(args);

void summary() {
  for (int stage : {0, 1}) {
    for (Kind k : kKinds) {
      std::vector<std::pair<int, double>> points;
      for (int n : kSizes) {
        auto it = perItem().find({stage, k, n});
        if (it != perItem().end()) points.emplace_back(n, it->second);
      }
      PrintScaleLine(std::string("mif_scale ") + (stage == 0 ? "compile " : "install ") + kindName(k), points);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run on this thread, which holds the global lock as the
  // service holds it around every database call.
  OsGlobalLockGuard lock;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  return 0;
}
