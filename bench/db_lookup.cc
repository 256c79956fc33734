// Attribute-value lookups by (component, group, attribute) and keyed
// table-row lookups in the database engine, side by side with SQLite point
// queries over the same data in indexed tables of a file-backed database with
// its default cache. The generated database holds 100 components x 10
// groups x 20 attributes; group 10 of every component is a table of 20 rows
// keyed by attribute 1.
//
// "warm" repeats one key, so every page it needs stays cached; "cold" draws
// keys uniformly over the whole database, so most page accesses miss the
// engine's 8-page cache (and SQLite's cache holds what it can). SQLite runs
// twice: with its defaults, and through a second connection with
// locking_mode=EXCLUSIVE, which keeps its lock and its cache between
// statements (the fastest setting a single user of the store would pick).
// Printed after the runs: ns per lookup of each and the engine / SQLite
// ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/db_bench_data.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

// Group 10 doubles as the table group, so it holds only 4 attributes (one per table column) while
// groups 1 to 9 hold 20 each.
constexpr uint32_t kComponents = 100;
constexpr uint32_t kGroups = 10;
constexpr uint32_t kAttributes = 20;
constexpr uint32_t kTableGroup = kGroups;
constexpr uint32_t kTableRows = 20;
constexpr uint32_t kTableColumns = 4;
// Both cold benchmarks cycle through this many pre-drawn keys, so the key choice is not timed.
constexpr uint32_t kRandomKeys = 4096;

// The expected value of every attribute, unique for groups and attributes below 100; for example
// (50, 5, 10) gives 500000 + 500 + 10 = 500510, which the warm checks compare against.
uint32_t AttrValue(uint32_t c, uint32_t g, uint32_t a) { return c * 10000 + g * 100 + a; }
// The key stored in table column 1 of row r; r * 7 stays under 1000 for the 20 rows, so keys never
// collide across components. For example, (50, 13) gives 50091.
uint32_t RowKey(uint32_t c, uint32_t r) { return c * 1000 + r * 7; }
// The value of the other cells; (50, 13, 2) gives 5000000 + 130 + 2 = 5000132, the value both row
// lookups return for the warm key.
uint32_t CellValue(uint32_t c, uint32_t r, uint32_t col) { return c * 100000 + r * 10 + col; }

// One SQLite connection with its two prepared point queries.
struct SqlConn {
  // The exclusive connection's handle and statements, finalized and closed in Teardown.
  sqlite3* db = nullptr;
  sqlite3_stmt* attrQuery = nullptr;
  sqlite3_stmt* rowQuery = nullptr;
};

// Shared by setup, all benchmarks and teardown; the default connection's handle and statements sit
// directly in it.
struct Fixture {
  std::filesystem::path dir;
  std::string dbPath;
  sqlite3* sql = nullptr;
  sqlite3_stmt* attrQuery = nullptr;
  sqlite3_stmt* rowQuery = nullptr;
  SqlConn exclusive;  // the same file, locking_mode=EXCLUSIVE
  struct Key {
    uint32_t c, g, a;
  };
  std::vector<Key> keys;
  std::vector<std::pair<uint32_t, uint32_t>> rowKeys;  // component, row
  bool ok = false;
};

// A function-local static, so there is one fixture per process.
Fixture& fx() {
  static Fixture f;
  return f;
}

// Fills the engine's database in the same shape as the SQLite tables. The caller must hold the
// global lock, as main does. Each component is committed on its own, after DbAttrIndexFree, so a
// failure stops at the first component that cannot be built.
bool BuildEngineDb() {
  Fixture& f = fx();
  OsSetDatabasePath(f.dbPath.c_str());
  if (DbCreate(f.dbPath.c_str(), kDbHeaderText, kDbDefaultSlots) != 0) return false;
  for (uint32_t c = 1; c <= kComponents; ++c) {
    if (!CreateIntegerComponent(
            c, kGroups, [](uint32_t g) { return g == kTableGroup ? kTableColumns : kAttributes; },
            [c](uint32_t g, uint32_t a) { return AttrValue(c, g, a); }))
      return false;
    // Gives the table group its key list, so that EngineRow can find a row by the value in column
    // 1.
    uint32_t keyList[] = {1, 1};
    if (!DbRefIsSet(DbSetGroupKeys(c, kTableGroup, keyList))) return false;
    std::vector<uint8_t> tn = Counted("Table");
    DbRef t = DbCreateTable(c, kTableGroup, tn.data());
    if (!DbRefIsSet(t)) return false;
    // Column 1 of each row holds RowKey and columns 2 to 4 hold CellValue, mirroring the SQLite
    // rows table (k, v2, v3, v4).
    for (uint32_t r = 1; r <= kTableRows; ++r)
      for (uint32_t col = 1; col <= kTableColumns; ++col) {
        uint32_t v = col == 1 ? RowKey(c, r) : CellValue(c, r, col);
        if (!DbRefIsSet(DbAddTableCell(t, col, r, IntValue(v)))) return false;
      }
    DbAttrIndexFree();
    if (DbCommit(DbHandle()) != 0) return false;
  }
  // A last reset and commit after the loop, before any lookup runs.
  DbResetCaches();
  return DbCommit(DbHandle()) == 0;
}

// Runs on the default connection only; the exclusive one is set up through direct calls.
bool Exec(const char* sql) { return sqlite3_exec(fx().sql, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The row query returns r and v2; SqlRowOn reads column index 1, which is v2, the value of table
// column 2.
bool PrepareQueries(sqlite3* db, sqlite3_stmt** attrQuery, sqlite3_stmt** rowQuery) {
  return sqlite3_prepare_v2(db, "SELECT v FROM attr WHERE c = ? AND g = ? AND a = ?", -1, attrQuery,
                            nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, "SELECT r, v2 FROM rows WHERE c = ? AND k = ?", -1, rowQuery,
                            nullptr) == SQLITE_OK;
}

// All inserts run in one BEGIN/COMMIT transaction. The exclusive connection is opened only after
// COMMIT, so it sees the finished file.
bool BuildSqliteDb() {
  Fixture& f = fx();
  std::string path = (f.dir / "baseline.sqlite").string();
  if (sqlite3_open(path.c_str(), &f.sql) != SQLITE_OK) return false;
  if (!Exec("CREATE TABLE attr(c INTEGER, g INTEGER, a INTEGER, v INTEGER, PRIMARY KEY(c, g, a))") ||
      !Exec("CREATE TABLE rows(c INTEGER, k INTEGER, r INTEGER, v2 INTEGER, v3 INTEGER, v4 INTEGER,"
            " PRIMARY KEY(c, k))") ||
      !Exec("BEGIN"))
    return false;
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(f.sql, "INSERT INTO attr VALUES(?, ?, ?, ?)", -1, &ins, nullptr);
  for (uint32_t c = 1; c <= kComponents; ++c)
    for (uint32_t g = 1; g <= kGroups; ++g)
      for (uint32_t a = 1; a <= (g == kTableGroup ? kTableColumns : kAttributes); ++a) {
        sqlite3_bind_int(ins, 1, static_cast<int>(c));
        sqlite3_bind_int(ins, 2, static_cast<int>(g));
        sqlite3_bind_int(ins, 3, static_cast<int>(a));
        sqlite3_bind_int64(ins, 4, AttrValue(c, g, a));
        if (sqlite3_step(ins) != SQLITE_DONE) return false;
        sqlite3_reset(ins);
      }
  sqlite3_finalize(ins);
  sqlite3_prepare_v2(f.sql, "INSERT INTO rows VALUES(?, ?, ?, ?, ?, ?)", -1, &ins, nullptr);
  for (uint32_t c = 1; c <= kComponents; ++c)
    for (uint32_t r = 1; r <= kTableRows; ++r) {
      sqlite3_bind_int(ins, 1, static_cast<int>(c));
      sqlite3_bind_int64(ins, 2, RowKey(c, r));
      sqlite3_bind_int(ins, 3, static_cast<int>(r));
      // Table columns 2 to 4 bind to parameters 4 to 6 (v2, v3, v4); parameter 3 is the row
      // number.
      for (uint32_t col = 2; col <= kTableColumns; ++col)
        sqlite3_bind_int64(ins, static_cast<int>(col + 2), CellValue(c, r, col));
      if (sqlite3_step(ins) != SQLITE_DONE) return false;
      sqlite3_reset(ins);
    }
  sqlite3_finalize(ins);
  if (!Exec("COMMIT")) return false;
  SqlConn& x = f.exclusive;
  return PrepareQueries(f.sql, &f.attrQuery, &f.rowQuery) &&
         sqlite3_open(path.c_str(), &x.db) == SQLITE_OK &&
         sqlite3_exec(x.db, "PRAGMA locking_mode=EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK &&
         PrepareQueries(x.db, &x.attrQuery, &x.rowQuery);
}

// The directory name is random per run so that concurrent runs do not share files. The fixed seed
// 42 gives every run the same key sequence.
bool Setup() {
  Fixture& f = fx();
  f.dir = std::filesystem::temp_directory_path() /
          ("db_lookup_bench_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(f.dir);
  f.dbPath = (f.dir / "sldb.dmi").string();
  if (!BuildEngineDb() || !BuildSqliteDb()) return false;
  std::mt19937 rng(42);
  for (uint32_t i = 0; i < kRandomKeys; ++i) {
    uint32_t c = 1 + rng() % kComponents;
    // Groups are drawn from 1 to 9 only: group 10 has just 4 attributes, so an attribute number up
    // to 20 would often miss there.
    uint32_t g = 1 + rng() % (kGroups - 1);
    f.keys.push_back({c, g, 1 + static_cast<uint32_t>(rng() % kAttributes)});
    f.rowKeys.emplace_back(1 + rng() % kComponents, 1 + rng() % kTableRows);
  }
  f.ok = true;
  return true;
}

// Also called after a failed Setup; SQLite's finalize and close are no-ops on null handles, so
// partly built state is torn down without checks.
void Teardown() {
  Fixture& f = fx();
  sqlite3_finalize(f.attrQuery);
  sqlite3_finalize(f.rowQuery);
  sqlite3_close(f.sql);
  sqlite3_finalize(f.exclusive.attrQuery);
  sqlite3_finalize(f.exclusive.rowQuery);
  sqlite3_close(f.exclusive.db);
  DbClose(1);
  std::error_code ec;
  std::filesystem::remove_all(f.dir, ec);
}

// Follows attribute, then value record, then value data. It yields 0 when no data is found, which
// the callers' value checks then report.
uint32_t EngineAttr(uint32_t c, uint32_t g, uint32_t a) {
  DbRef r = DbFindAttributeRef(c, g, a);
  const uint8_t* rec = DbGetRecord(r, kDbAttrSize, kPfRead);
  const uint8_t* v = DbGetAttributeValue(rec, kPfRead);
  const uint8_t* d = DbGetValueData(v, kPfRead);
  return d == nullptr ? 0 : bytes::Get32(d);
}

// Finds the row whose column 1 equals RowKey(c, row), then reads the value of that row's column 2
// cell. For (50, 13), the key is 50091 and the result is 5000132.
uint32_t EngineRow(uint32_t c, uint32_t row) {
  DbRef t = DbFindTableOfGroup(c, kTableGroup);
  uint8_t key[4];
  bytes::Put32(key, RowKey(c, row));
  DbKeyValue k{1, key, 4};
  uint32_t found = DbFindTableRowByKeys(t, &k, 1);
  DbRef cell = DbFindRowCell(t, 2, found, nullptr, kDbRefNone);
  const uint8_t* v = DbGetRecord(DbRefGet(DbGetRecord(cell, kDbCellSize, kPfRead) + kDbCellValue),
                                 kDbValueSize, kPfRead);
  const uint8_t* d = DbGetValueData(v, kPfRead);
  return d == nullptr ? 0 : bytes::Get32(d);
}

int64_t SqlAttrOn(sqlite3_stmt* q, uint32_t c, uint32_t g, uint32_t a) {
  sqlite3_bind_int(q, 1, static_cast<int>(c));
  sqlite3_bind_int(q, 2, static_cast<int>(g));
  sqlite3_bind_int(q, 3, static_cast<int>(a));
  // Reset after every step so that the prepared statement can be reused on the next call; -1 marks
  // a missing row.
  int64_t v = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
  sqlite3_reset(q);
  return v;
}

int64_t SqlRowOn(sqlite3_stmt* q, uint32_t c, uint32_t row) {
  sqlite3_bind_int(q, 1, static_cast<int>(c));
  sqlite3_bind_int64(q, 2, RowKey(c, row));
  int64_t v = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 1) : -1;
  sqlite3_reset(q);
  return v;
}

// Which SQLite connection a baseline runs on.
bool& onExclusive() {
  static bool exclusive = false;
  return exclusive;
}
int64_t SqlAttr(uint32_t c, uint32_t g, uint32_t a) {
  return SqlAttrOn(onExclusive() ? fx().exclusive.attrQuery : fx().attrQuery, c, g, a);
}
int64_t SqlRow(uint32_t c, uint32_t row) {
  return SqlRowOn(onExclusive() ? fx().exclusive.rowQuery : fx().rowQuery, c, row);
}

// The SQLite baseline `run` on the exclusive connection.
template <void (*run)(benchmark::State&)>
void OnExclusive(benchmark::State& state) {
  // Set only for the length of one run and cleared afterwards, so the default-connection
  // benchmarks are not affected.
  onExclusive() = true;
  run(state);
  onExclusive() = false;
}

void BM_EngineAttrWarm(benchmark::State& state) {
  OsGlobalLockGuard lock;
  for (auto _ : state) benchmark::DoNotOptimize(EngineAttr(50, 5, 10));
  // Checked once after the timed loop, so the check adds nothing to the measured time.
  if (EngineAttr(50, 5, 10) != AttrValue(50, 5, 10)) state.SkipWithError("wrong value");
}

void BM_EngineAttrCold(benchmark::State& state) {
  OsGlobalLockGuard lock;
  size_t i = 0;
  for (auto _ : state) {
    const Fixture::Key& k = fx().keys[i++ % kRandomKeys];
    benchmark::DoNotOptimize(EngineAttr(k.c, k.g, k.a));
  }
  // The cold runs check a single sample key (keys[7]) rather than every lookup.
  const Fixture::Key& k = fx().keys[7];
  if (EngineAttr(k.c, k.g, k.a) != AttrValue(k.c, k.g, k.a)) state.SkipWithError("wrong value");
}

void BM_SqliteAttrWarm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SqlAttr(50, 5, 10));
  if (SqlAttr(50, 5, 10) != AttrValue(50, 5, 10)) state.SkipWithError("wrong value");
}

void BM_SqliteAttrCold(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const Fixture::Key& k = fx().keys[i++ % kRandomKeys];
    benchmark::DoNotOptimize(SqlAttr(k.c, k.g, k.a));
  }
}

void BM_EngineRowWarm(benchmark::State& state) {
  OsGlobalLockGuard lock;
  for (auto _ : state) benchmark::DoNotOptimize(EngineRow(50, 13));
  if (EngineRow(50, 13) != CellValue(50, 13, 2)) state.SkipWithError("wrong value");
}

void BM_EngineRowCold(benchmark::State& state) {
  OsGlobalLockGuard lock;
  size_t i = 0;
  for (auto _ : state) {
    const auto& k = fx().rowKeys[i++ % kRandomKeys];
    benchmark::DoNotOptimize(EngineRow(k.first, k.second));
  }
}

void BM_SqliteRowWarm(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SqlRow(50, 13));
  if (SqlRow(50, 13) != CellValue(50, 13, 2)) state.SkipWithError("wrong value");
}

void BM_SqliteRowCold(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    const auto& k = fx().rowKeys[i++ % kRandomKeys];
    benchmark::DoNotOptimize(SqlRow(k.first, k.second));
  }
}

// These names must match the ones PrintRatios builds: BM_Engine, BM_Sqlite or BM_SqliteExclusive
// followed by the kind.
BENCHMARK(BM_EngineAttrWarm);
BENCHMARK(BM_SqliteAttrWarm);
BENCHMARK(BM_EngineAttrCold);
BENCHMARK(BM_SqliteAttrCold);
BENCHMARK(BM_EngineRowWarm);
BENCHMARK(BM_SqliteRowWarm);
BENCHMARK(BM_EngineRowCold);
BENCHMARK(BM_SqliteRowCold);
// Name() sets the name that the ratio table looks up for the exclusive runs.
BENCHMARK(OnExclusive<BM_SqliteAttrWarm>)->Name("BM_SqliteExclusiveAttrWarm");
BENCHMARK(OnExclusive<BM_SqliteAttrCold>)->Name("BM_SqliteExclusiveAttrCold");
BENCHMARK(OnExclusive<BM_SqliteRowWarm>)->Name("BM_SqliteExclusiveRowWarm");
BENCHMARK(OnExclusive<BM_SqliteRowCold>)->Name("BM_SqliteExclusiveRowCold");

// Keeps each run's time per lookup for the closing comparison.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps only iteration runs that did not fail, so aggregates and skipped runs never enter the
  // ratios.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  // A ratio above 1 means the engine is slower than SQLite. A kind is left out when any of its
  // three runs is missing, for example because a filter excluded it or it failed.
  void PrintRatios() const {
    std::printf("\n%-16s %14s %14s %10s %16s %10s\n", "lookup", "engine ns", "sqlite ns", "ratio",
                "exclusive ns", "ratio");
    for (const char* kind : {"AttrWarm", "AttrCold", "RowWarm", "RowCold"}) {
      auto e = ns_.find(std::string("BM_Engine") + kind);
      auto s = ns_.find(std::string("BM_Sqlite") + kind);
      auto x = ns_.find(std::string("BM_SqliteExclusive") + kind);
      if (e == ns_.end() || s == ns_.end() || x == ns_.end()) continue;
      std::printf("%-16s %14.1f %14.1f %10.2f %16.1f %10.2f\n", kind, e->second, s->second,
                  e->second / s->second, x->second, e->second / x->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks run on this thread, which holds the global lock as the
  // service holds it around every database call.
  OsGlobalLockGuard lock;
  // The lock is taken first, so the database build in Setup runs under it too.
  benchmark::Initialize(&argc, argv);
  if (!Setup()) {
    std::fprintf(stderr, "db_lookup: could not build the databases\n");
    // Removes whatever part of the databases and folder was created before the failure.
    Teardown();
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  Teardown();
  benchmark::Shutdown();
  return 0;
}
