// A get-next row walk over tables of 200 to 3,000 rows, as the service
// layer answers a management application that reads a table with 0x305 and
// then 0x306 from each row's keys: each step checks the keys given against
// the application's current row (CmdNextRowOf), then reads every value of
// the row after it (CmdFindValue), through the application's own cursors.
// The table is shaped like the monitor's logging group: four integer keys
// and no other attribute.
//
// Printed after the runs: the time per row at each size and the ratio of
// the largest size's to the smallest's (flat per row: near 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "bench/db_bench_data.h"
#include "bench/scale_line.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/handlers/cmd_find.h"

namespace {

constexpr uint32_t kGroup = 1;
constexpr uint32_t kKeys = 4;
const std::vector<int> kSizes = {200, 800, 3000};

uint32_t CellValue(uint32_t row, uint32_t column) { return row * 16 + column; }

// Component i + 1 holds the table of kSizes[i] rows.
uint32_t ComponentOf(int rows) {
  for (size_t i = 0; i < kSizes.size(); ++i)
    if (kSizes[i] == rows) return static_cast<uint32_t>(i + 1);
  return 0;
}

struct Fixture {
  std::filesystem::path dir;
  std::string dbPath;
};

Fixture& fx() {
  static Fixture f;
  return f;
}

bool BuildDb() {
  Fixture& f = fx();
  OsSetDatabasePath(f.dbPath.c_str());
  if (DbCreate(f.dbPath.c_str(), kDbHeaderText, kDbDefaultSlots) != 0) return false;
  for (int rows : kSizes) {
    uint32_t c = ComponentOf(rows);
    if (!CreateIntegerComponent(
            c, 1, [](uint32_t) { return kKeys; }, [](uint32_t, uint32_t a) { return a; }))
      return false;
    uint32_t keyList[] = {kKeys, 1, 2, 3, 4};
    if (!DbRefIsSet(DbSetGroupKeys(c, kGroup, keyList))) return false;
    std::vector<uint8_t> tn = Counted("Table");
    DbRef t = DbCreateTable(c, kGroup, tn.data());
    if (!DbRefIsSet(t)) return false;
    for (uint32_t r = 1; r <= static_cast<uint32_t>(rows); ++r)
      for (uint32_t col = 1; col <= kKeys; ++col)
        if (!DbRefIsSet(DbAddTableCell(t, col, r, IntValue(CellValue(r, col))))) return false;
    DbAttrIndexFree();
    if (DbCommit(DbHandle()) != 0) return false;
  }
  DbResetCaches();
  return DbCommit(DbHandle()) == 0;
}

// Walks the table of component `c` from its first row to its end; the
// number of rows read, or 0 when a value read is not the one stored.
uint32_t Walk(uint32_t c) {
  DbTableOwner owner;
  uint8_t keyBytes[kKeys][4];
  CmdKey keys[kKeys];
  uint32_t current = 0;  // the application's current row
  uint32_t read = 0;
  for (;;) {
    uint32_t row = 0;
    if (current != 0) {
      row = CmdNextRowOf(&owner, c, kGroup, keys, kKeys, current, nullptr, nullptr);
      if (row == 0) break;
    } else {
      row = 1;
    }
    for (uint32_t a = 1; a <= kKeys; ++a) {
      DbRef value;
      uint32_t at = row;
      if (!CmdFindValue(&owner, c, kGroup, a, keys, kKeys, CmdRowMode::kByKeys, true, &at, &value))
        return 0;
      const uint8_t* v = DbGetRecord(value, kDbValueSize, kPfRead);
      const uint8_t* d = v == nullptr ? nullptr : DbGetValueData(v, kPfRead);
      if (d == nullptr || bytes::Get32(d) != CellValue(row, a)) return 0;
      std::memcpy(keyBytes[a - 1], d, 4);
      keys[a - 1] = CmdKey{a, kDbTypeInteger, keyBytes[a - 1], 4};
    }
    current = row;
    ++read;
  }
  return read;
}

bool g_wrongWalk = false;

std::map<int, double>& perRow() {
  static std::map<int, double> m;
  return m;
}

void BM_RowWalk(benchmark::State& state) {
  int rows = static_cast<int>(state.range(0));
  uint32_t c = ComponentOf(rows);
  double seconds = 0;
  for (auto _ : state) {
    std::clock_t start = std::clock();
    uint32_t read = Walk(c);
    seconds += static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    if (read != static_cast<uint32_t>(rows)) {
      g_wrongWalk = true;
      state.SkipWithError("the walk did not read every row once");
      return;
    }
  }
  double each = seconds / static_cast<double>(state.iterations()) / rows;
  perRow()[rows] = each;
  state.counters["us/row"] = each * 1e6;
}

void args(benchmark::internal::Benchmark* b) {
  for (int n : kSizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}
BENCHMARK(BM_RowWalk)->Apply(args);

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run on this thread, which holds the global lock as the
  // service holds it around every database call.
  OsGlobalLockGuard lock;
  benchmark::Initialize(&argc, argv);
  Fixture& f = fx();
  f.dir = std::filesystem::temp_directory_path() /
          ("db_row_walk_bench_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(f.dir);
  f.dbPath = (f.dir / "sldb.dmi").string();
  int rc = 0;
  if (!BuildDb()) {
    std::fprintf(stderr, "db_row_walk: could not build the database\n");
    rc = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
    std::vector<std::pair<int, double>> points(perRow().begin(), perRow().end());
    PrintScaleLine("db_row_walk get-next", points);
    if (g_wrongWalk) {
      std::fprintf(stderr, "db_row_walk: a walk did not read every row once\n");
      rc = 1;
    }
  }
  DbClose(1);
  std::error_code ec;
  std::filesystem::remove_all(f.dir, ec);
  benchmark::Shutdown();
  return rc;
}
