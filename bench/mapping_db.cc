// The mapping database's lookups by keys on keyed groups of 1,000 and
// 10,000 rows: a get by keys (GetValueInfoByKeys with a key list that is
// never the current row), a get-next walk of every row times 4 attributes
// (each step with the keys of the row before), the same get by keys with
// the index off (a scan of the row list), and a std::map lookup of the
// same key texts as the baseline. The lookups cycle through 64 requests
// for rows spread over the table, map and database alike, so that they
// measure the work of a lookup rather than the cache misses of a table
// larger than the cache; the walk visits every row. It ends with
//   mapping_db: lookup 10000/1000 X walk 10000/1000 Y lookup/map Z
// X and Y the cost per lookup and per row at 10,000 rows over the cost at
// 1,000 (near 1 when a lookup does not grow with the table), Z the lookup
// at 10,000 rows over the map's.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/run_times.h"
#include "mapper/dmi/brenthal.h"

namespace {

constexpr uint32_t kComponent = 0x10000000u;
constexpr uint32_t kGroup = 2;
constexpr uint32_t kAttributes = 4;
constexpr int64_t kSmall = 1000;
constexpr int64_t kLarge = 10000;
// Steps through the rows so that one lookup never asks for the row before.
constexpr uint32_t kStride = 7919;
// How many distinct requests a lookup benchmark cycles through.
constexpr uint32_t kRequests = 64;

class IdleCore final : public CCoreState {
 public:
  bool WaitStop(uint32_t) override { return false; }
  bool StopRequested() const override { return false; }
  bool Terminating() const override { return false; }
  void WakeEventThread() override {}
  uint32_t LoggingLevel() const override { return 0; }
  CDllMgrInterface* Dlls() override { return nullptr; }
};

std::string KeyText(uint32_t row) { return "Volume-" + std::to_string(row * 37u + 100000u); }

// A group keyed by attribute 1 with `rows` rows in 4 display-string
// attributes, and each row's key list as a caller would send it.
struct Table {
  explicit Table(uint32_t rows, bool indexed) : db(Links()) {
    db.SetKeyIndexEnabled(indexed);
    GroupInfo* info = box.NewGroupInfo(1);
    info->keyIds->list[0] = 1;
    info->attributeCount = kAttributes;
    db.SetGroupInfo(kComponent, kGroup, info);
    for (uint32_t a = 1; a <= kAttributes; ++a) {
      db.AddAttribute(kComponent, kGroup, a);
      AttributeInfo* attribute = box.NewAttributeInfo();
      attribute->dmiAid = a;
      attribute->dataType = kKeyDisplayString;
      db.SetAttributeInfo(kComponent, kGroup, a, attribute);
      for (uint32_t r = 1; r <= rows; ++r) {
        CellInfo* cell = box.NewCell();
        cell->relativePath.SetAnsi(("Acme_Vol.Name=\"" + KeyText(r) + "\"").c_str());
        db.AddCell({kComponent, kGroup, a, &cell->relativePath, cell, r});
      }
    }
    for (uint32_t r = 1; r <= rows; ++r) {
      db.SetRowKeyList(kComponent, kGroup, r, List(r));
      asked.push_back(List(r));
    }
  }
  BrenthalLinks Links() {
    BrenthalLinks links;
    links.toolbox = &box;
    links.core = &core;
    return links;
  }
  static KeyValueListRef List(uint32_t row) {
    auto list = std::make_shared<CStringList>(kKeyValueListType);
    auto* text = new CDmiStringValue;
    text->SetAnsi(KeyText(row).c_str());
    list->AppendString(1, text);
    return list;
  }

  CToolBox box{ToolBoxLinks{}};
  IdleCore core;
  CBrenthal db;
  std::vector<KeyValueListRef> asked;  // by row - 1
};

void GetByKeys(benchmark::State& state, bool indexed) {
  const auto rows = static_cast<uint32_t>(state.range(0));
  Table table(rows, indexed);
  // The requests: a caller's key lists are new with each request, so they
  // come from a small set that stays in the cache; the table does not.
  std::vector<std::pair<uint32_t, KeyValueListRef>> requests;
  for (uint32_t i = 0, r = 0; i < kRequests; ++i, r = (r + kStride) % rows) {
    requests.emplace_back(r + 1, Table::List(r + 1));
  }
  uint32_t warm = 0;
  CToolBox::DeleteValueInfo(
      table.db.GetValueInfoByKeys(kComponent, kGroup, 2, table.asked.back().get(), &warm));
  size_t i = 0;
  for (auto _ : state) {
    const auto& [expected, keys] = requests[i];
    uint32_t row = 0;
    ValueInfo* value = table.db.GetValueInfoByKeys(kComponent, kGroup, 2, keys.get(), &row);
    if (value == nullptr || row != expected) {
      state.SkipWithError("a lookup missed its row");
      CToolBox::DeleteValueInfo(value);
      break;
    }
    CToolBox::DeleteValueInfo(value);
    i = (i + 1) % requests.size();
  }
}

void BM_GetByKeys(benchmark::State& state) { GetByKeys(state, true); }
BENCHMARK(BM_GetByKeys)->Arg(kSmall)->Arg(kLarge);

void BM_GetByKeysScanning(benchmark::State& state) { GetByKeys(state, false); }
BENCHMARK(BM_GetByKeysScanning)->Arg(kSmall)->Arg(kLarge);

// One iteration walks the whole table; the time per row is the time over
// the row count.
void BM_GetNextWalk(benchmark::State& state) {
  const auto rows = static_cast<uint32_t>(state.range(0));
  Table table(rows, true);
  uint32_t warm = 0;
  for (uint32_t a = 1; a <= kAttributes; ++a) {
    CToolBox::DeleteValueInfo(
        table.db.GetValueInfoByKeys(kComponent, kGroup, a, table.asked.back().get(), &warm));
  }
  for (auto _ : state) {
    std::vector<CKeyedList*> previous(kAttributes + 1, nullptr);
    uint32_t seen = 0;
    for (bool more = true; more;) {
      for (uint32_t a = 1; a <= kAttributes; ++a) {
        uint32_t row = 0;
        ValueInfo* value = table.db.GetNextValueInfo(kComponent, kGroup, a, previous[a], &row);
        CToolBox::DeleteValueInfo(value);
        if (row == 0) {
          more = false;
          break;
        }
        previous[a] = table.asked[row - 1].get();
        seen += a == 1 ? 1 : 0;
      }
    }
    if (seen != rows) {
      state.SkipWithError("the walk missed rows");
      break;
    }
  }
}
BENCHMARK(BM_GetNextWalk)->Arg(kSmall)->Arg(kLarge);

void BM_StdMapLookup(benchmark::State& state) {
  const auto rows = static_cast<uint32_t>(state.range(0));
  std::map<std::string, uint32_t> map;
  for (uint32_t r = 1; r <= rows; ++r) map.emplace(KeyText(r), r);
  std::vector<std::string> requests;
  for (uint32_t i = 0, r = 0; i < kRequests; ++i, r = (r + kStride) % rows) {
    requests.push_back(KeyText(r + 1));
  }
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(requests[i]);
    benchmark::DoNotOptimize(it);
    i = (i + 1) % requests.size();
  }
}
BENCHMARK(BM_StdMapLookup)->Arg(kSmall)->Arg(kLarge);

}  // namespace

int main(int argc, char** argv) {
  RunTimesReporter reporter;
  if (!RunBenchmarksWithTimes(&argc, argv, &reporter)) return 1;
  const std::string small = "/" + std::to_string(kSmall), large = "/" + std::to_string(kLarge);
  double lookupSmall = 0, lookupLarge = 0, walkSmall = 0, walkLarge = 0, map = 0;
  if (reporter.Time("BM_GetByKeys" + small, &lookupSmall) &&
      reporter.Time("BM_GetByKeys" + large, &lookupLarge) &&
      reporter.Time("BM_GetNextWalk" + small, &walkSmall) &&
      reporter.Time("BM_GetNextWalk" + large, &walkLarge) &&
      reporter.Time("BM_StdMapLookup" + large, &map) && lookupSmall > 0 && walkSmall > 0 &&
      map > 0) {
    const double walkPerRowSmall = walkSmall / double(kSmall);
    const double walkPerRowLarge = walkLarge / double(kLarge);
    std::printf("mapping_db: lookup 10000/1000 %.2f walk 10000/1000 %.2f lookup/map %.2f\n",
                lookupLarge / lookupSmall, walkPerRowLarge / walkPerRowSmall, lookupLarge / map);
  }
  benchmark::Shutdown();
  return 0;
}
