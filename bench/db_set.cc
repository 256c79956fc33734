// The cost of the rollback journal on a set: one attribute given a new
// value (a new value record, the attribute pointing at it) and committed
// as the task thread commits a change (SlDbCommitChange: the writes, the
// live file's sync, and with the journal its append, sync and cut), on
// the live database in the working folder, with the journal and, as the
// baseline of the same run, without it. Both sync the live file, so the
// figures depend on the file system the folder is on.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/db_bench_data.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

constexpr uint32_t kComponents = 20;
constexpr uint32_t kGroups = 5;
constexpr uint32_t kAttributes = 10;

std::filesystem::path& folder() {
  static std::filesystem::path p;
  return p;
}

bool Setup() {
  folder() = std::filesystem::current_path() / "db_set_bench";
  std::filesystem::remove_all(folder());
  std::filesystem::create_directories(folder());
  const std::string live = (folder() / "sldb.dmi").string();
  if (!SlDbSetLivePath(live.c_str())) return false;
  uint32_t existing = 0;
  if (SlDbRecover(0, &existing) != 0) return false;
  for (uint32_t c = 1; c <= kComponents; ++c) {
    if (!CreateIntegerComponent(
            c, kGroups, [](uint32_t) { return kAttributes; }, [](uint32_t, uint32_t a) { return a; }))
      return false;
    DbAttrIndexFree();
  }
  DbResetCaches();
  return SlDbCommitChange() == 1;
}

// Sets attribute (c, g, a) to `v` and commits; false when that failed.
bool Set(uint32_t c, uint32_t g, uint32_t a, uint32_t v) {
  DbRef attr = DbFindAttributeRef(c, g, a);
  return DbRefIsSet(attr) && DbSetFieldRef(attr, kDbAttrValue, IntValue(v)) && SlDbCommitChange() == 1;
}

void BM_Set(benchmark::State& state) {
  PfSetJournalingForTest(state.range(0) != 0);
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    if (!Set(1 + n % kComponents, 1 + n % kGroups, 1 + n % kAttributes, n)) {
      state.SkipWithError("a set failed");
      break;
    }
  }
  PfSetJournalingForTest(true);
  state.SetLabel(state.range(0) != 0 ? "journal" : "no journal (baseline)");
}
BENCHMARK(BM_Set)->ArgName("journal")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run on this thread, which holds the global lock as the
  // task thread holds it around every change.
  OsGlobalLockGuard lock;
  benchmark::Initialize(&argc, argv);
  if (!Setup()) {
    std::fprintf(stderr, "db_set: could not build the database\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  (void)DbClose(1);
  std::filesystem::remove_all(folder());
  benchmark::Shutdown();
  return 0;
}
