// Install time of the generated component (bench/generated_mif.h) from MIF
// text to a committed database, split into its three stages: compile (MIF to
// parsed model and token table), BIF write (model to BIF file) and load (BIF
// file into a fresh database, with the commit). The baseline stores the same
// data in SQLite in one transaction: the component, its groups, every
// attribute with its strings and value, every enumeration entry and every
// table cell. The engine syncs the live file at the commit, so SQLite runs
// twice: with synchronous=FULL, where both sides pay for durability, and
// with synchronous=OFF, the cost of the work alone. The end of the run
// prints the mean of each stage, the whole install, the SQLite loads and
// the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/generated_mif.h"
#include "bench/mif_bench_files.h"
#include "platform/os/file.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/mif/bif_writer.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_locks.h"

namespace {

using namespace benchmif;  // NOLINT: the generator's shape names

constexpr int kRatioRuns = 5;
constexpr int kLoaderArena = 0;

using benchmif::Die;
using benchmif::Files;

// --- the three stages -----------------------------------------------------

// Leaves the parsed model in place for the BIF writer.
void compile() { benchmif::CompileGenerated(); }

void writeBif() {
  if (BifGenFile(Files().bif.c_str()) != kBifGenOk) Die("the BIF write failed");
}

void forgetModel() {
  BifGenReset();
  MifCompilerReset();
}

void createDatabase() {
  platform::DeleteFile(Files().db);
  if (DbCreate(Files().db.c_str(), kDbHeaderText, kDbDefaultSlots) != 0) Die("cannot create the database");
}

void load() {
  int loaded = BifLoadFile(Files().bif.c_str());
  BifLoadReset();
  DbAttrIndexFree();
  MemArenaFreeAll(kLoaderArena);
  if (loaded != kBifLoadOk || DbCommit(DbHandle()) != 0) Die("the load failed");
}

void closeDatabase() {
  DbResetCaches();
  if (DbClose(0) != 0) Die("cannot close the database");
}

// --- the SQLite baseline --------------------------------------------------

struct Sqlite {
  sqlite3* db = nullptr;
  ~Sqlite() { sqlite3_close(db); }
  void exec(const char* sql) const {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  }
};

class Insert {
 public:
  Insert(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  }
  ~Insert() { sqlite3_finalize(stmt_); }
  Insert(const Insert&) = delete;
  Insert& operator=(const Insert&) = delete;
  template <typename... T>
  void operator()(const T&... values) {
    int at = 0;
    (bind(++at, values), ...);
    if (sqlite3_step(stmt_) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt_);
  }

 private:
  void bind(int at, int v) { sqlite3_bind_int(stmt_, at, v); }
  void bind(int at, const std::string& v) {
    sqlite3_bind_text(stmt_, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void bind(int at, const char* v) { sqlite3_bind_text(stmt_, at, v, -1, SQLITE_STATIC); }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class Sync { kOff, kFull };

void openSqlite(Sqlite* s, Sync sync) {
  platform::DeleteFile(Files().sqlite);
  if (sqlite3_open(Files().sqlite.c_str(), &s->db) != SQLITE_OK) Die("cannot open SQLite");
  s->exec(sync == Sync::kFull ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  s->exec("CREATE TABLE component(c INTEGER PRIMARY KEY, name TEXT, language TEXT)");
  s->exec("CREATE TABLE grp(c INTEGER, g INTEGER, name TEXT, class TEXT, key INTEGER,"
          " PRIMARY KEY(c, g))");
  s->exec("CREATE TABLE attr(c INTEGER, g INTEGER, a INTEGER, name TEXT, description TEXT,"
          " access INTEGER, type TEXT, enumeration TEXT, value TEXT, PRIMARY KEY(c, g, a))");
  s->exec("CREATE TABLE enum_entry(c INTEGER, enumeration TEXT, value INTEGER, symbol TEXT,"
          " PRIMARY KEY(c, enumeration, value))");
  s->exec("CREATE TABLE cell(c INTEGER, g INTEGER, r INTEGER, a INTEGER, value TEXT,"
          " PRIMARY KEY(c, g, r, a))");
}

std::string inlineEnumName(int g, int a) { return std::to_string(g) + "." + std::to_string(a); }

// Everything the MIF declares, in one transaction.
void loadSqlite(const Sqlite& s) {
  s.exec("BEGIN");
  {
    Insert component(s.db, "INSERT INTO component VALUES(?, ?, ?)");
    component(1, "Bench", "en|US|iso8859-1");
    Insert entry(s.db, "INSERT INTO enum_entry VALUES(1, ?, ?, ?)");
    for (int i = 0; i < kStates; ++i) entry("State", i, StateName(i));
    Insert group(s.db, "INSERT INTO grp VALUES(1, ?, ?, ?, ?)");
    Insert attr(s.db, "INSERT INTO attr VALUES(1, ?, ?, ?, ?, 1, ?, ?, ?)");
    for (int g = 1; g <= kGroups; ++g) {
      group(g, GroupName(g), GroupClass(g), IsTemplate(g) ? 1 : 0);
      for (int a = 1; a <= kAttributes; ++a) {
        std::string value = IsTemplate(g) ? std::string() : AttrValue(a);
        switch (KindOf(a)) {
          case AttrKind::kInteger: attr(g, a, AttrName(a), kDescription, "Integer", "", value); break;
          case AttrKind::kString: attr(g, a, AttrName(a), kDescription, "String(32)", "", value); break;
          case AttrKind::kSharedEnum:
            attr(g, a, AttrName(a), kDescription, "Enumeration", "State", value);
            break;
          case AttrKind::kInlineEnum: {
            std::string name = inlineEnumName(g, a);
            attr(g, a, AttrName(a), kDescription, "Enumeration", name, value);
            entry(name, 0, "off");
            entry(name, 1, "on");
          }
        }
      }
    }
    Insert cell(s.db, "INSERT INTO cell VALUES(1, ?, ?, ?, ?)");
    for (int t = 0; t < kTables; ++t)
      for (int row = 0; row < kTableRows; ++row)
        for (int a = 1; a <= kAttributes; ++a) cell(kGroups - kTables + 1 + t, row + 1, a, CellValue(row, a));
  }
  s.exec("COMMIT");
}

// --- benchmarks -----------------------------------------------------------

void BM_Compile(benchmark::State& state) {
  for (auto _ : state) {
    compile();
    state.PauseTiming();
    forgetModel();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);

void BM_BifWrite(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    compile();
    state.ResumeTiming();
    writeBif();
    state.PauseTiming();
    forgetModel();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BifWrite)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  compile();
  writeBif();
  forgetModel();
  for (auto _ : state) {
    state.PauseTiming();
    createDatabase();
    state.ResumeTiming();
    load();
    state.PauseTiming();
    closeDatabase();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_SqliteLoad(benchmark::State& state, Sync sync) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Sqlite s;
      openSqlite(&s, sync);
      state.ResumeTiming();
      loadSqlite(s);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}
BENCHMARK_CAPTURE(BM_SqliteLoad, synchronous_full, Sync::kFull)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteLoad, synchronous_off, Sync::kOff)->Unit(benchmark::kMillisecond);

// --- the summary ----------------------------------------------------------

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void summary() {
  double compileS = 0, writeS = 0, loadS = 0, sqliteS = 0, sqliteFullS = 0;
  for (int i = 0; i < kRatioRuns; ++i) {
    auto t = Clock::now();
    compile();
    compileS += since(t);
    t = Clock::now();
    writeBif();
    writeS += since(t);
    forgetModel();
    createDatabase();
    t = Clock::now();
    load();
    loadS += since(t);
    closeDatabase();
    for (Sync sync : {Sync::kFull, Sync::kOff}) {
      Sqlite s;
      openSqlite(&s, sync);
      t = Clock::now();
      loadSqlite(s);
      (sync == Sync::kFull ? sqliteFullS : sqliteS) += since(t);
    }
  }
  auto ms = [](double seconds) { return seconds * 1e3 / kRatioRuns; };
  double install = compileS + writeS + loadS;
  std::printf(
      "mif_install (%d attributes, %d cells): compile %.2f ms + BIF write %.2f ms + load %.2f ms"
      " = install %.2f ms; SQLite one-transaction load (synchronous=OFF) %.2f ms; install/SQLite %.1f, load/SQLite %.1f\n",
      kGroups * kAttributes, kTables * kTableRows * kAttributes, ms(compileS), ms(writeS), ms(loadS),
      ms(install), ms(sqliteS), install / sqliteS, loadS / sqliteS);
  std::printf(
      "mif_install durable: install %.2f ms, load %.2f ms; SQLite synchronous=FULL load %.2f ms;"
      " install/SQLite-FULL %.1f, load/SQLite-FULL %.1f\n",
      ms(install), ms(loadS), ms(sqliteFullS), install / sqliteFullS, loadS / sqliteFullS);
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
