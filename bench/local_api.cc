// The local DMI 2.0 API against the DMI 1.x commands it sends, from this
// process to a Kestrin started for the run, in one run:
// - DmiGetAttribute of an integer through Coldra (its "local" transport)
//   and through libLunmark.so bound by ordinal, against the same 0x300 get
//   sent through Brevik with a confirm wait;
// - a walk of a 1,000-row table with DmiGetMultiple (mode 1, then mode 2
//   from each row's keys) through libLunmark.so, against the same walk of
//   0x305 then 0x306 commands through Brevik, each row's keys read back
//   from its confirm as the dmi1 tool reads them.
// Prints µs per call or walk for each and the ratios after the runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "bench/confirm_wait.h"
#include "bench/kestrin_bench_folder.h"
#include "bench/run_times.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/coldra.h"
#include "dmi/local_api.h"
#include "dmi/shm_protocol.h"
#include "platform/os/module.h"
#include "tests/clients/dmi1/brevik_client.h"
#include "tools/dmi1/dmi1_request.h"

namespace {

constexpr DmiId kGroup = 2;      // the fixture's Values group
constexpr DmiId kAttribute = 4;  // an integer, -4
constexpr int32_t kValue = -4;
constexpr DmiId kTable = 2;      // the generated component's table
constexpr uint32_t kRows = 1000;
constexpr uint32_t kRegisterCode = 0x100;
// Every confirm buffer for gets and row walks has this size; the Brevik get also uses it as the
// bound when it reads the value's offset from the confirm.
constexpr uint32_t kConfirmLength = 16384;
// A walk sends the first-row code once with no keys, then the next-row code with the keys of the
// row just returned.
constexpr uint32_t kRowFirst = 0x305, kRowNext = 0x306;
// Bound of one confirm wait on the DMI 1.x side.
constexpr auto kConfirmWait = std::chrono::seconds(130);

// Filled in by main before any benchmark runs: the two components from installing the fixture and
// the generated table MIF, the handles from registering each client; a handle left at zero means
// that client never registered, and main only unregisters nonzero handles.
DmiId g_component = 0, g_tableComponent = 0;
DmiHandle g_coldra = 0, g_lunmark = 0;
// Bound by ordinal from Lunmark.dll in main; the benchmarks run only after main has checked that
// all four bindings are non-null.
DmiGetAttributeFn g_lunmarkGet = nullptr;
DmiGetMultipleFn g_lunmarkGetMultiple = nullptr;
BrevikApi g_brevik;
uint32_t g_mgmt = 0;  // Brevik's management handle

// Indication callback handed to Brevik at registration; it ignores every indication and returns
// zero.
uint32_t onIndication(void*) { return 0; }

// A confirm buffer with its Brevik token.
struct Confirm {
  std::vector<uint8_t> bytes;
  uint32_t token = 0;
  // The token is made from bytes.data() and the size given here, and nothing below resizes the
  // vector, so each Send fills the same buffer that bytes reads back.
  explicit Confirm(uint32_t size) : bytes(size, 0) {
    token = g_brevik.tokenCreate(kDmiTokenConfirmBuffer, bytes.data(), size);
  }
  uint32_t Send(std::vector<uint8_t>&& block) {
    return benchdmi1::SendWithConfirm(&g_brevik, block, token,
                                      static_cast<uint32_t>(bytes.size()), kConfirmWait);
  }
};

// Registers through a 0x100 block whose offsets 64 and 68 carry function tokens for
// benchdmi1::OnConfirm and onIndication; success needs a zero status and a nonzero management
// handle read from byte 8 of the 512-byte confirm.
bool registerBrevik() {
  if (!g_brevik.Load()) return false;
  Dmi1Block reg(kRegisterCode, 0);
  reg.Put(64, g_brevik.tokenCreate(kDmiTokenFunction,
                                   reinterpret_cast<void*>(&benchdmi1::OnConfirm), 0))
      .Put(68, g_brevik.tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&onIndication), 0));
  Confirm confirm(512);
  if (confirm.Send(reg.Bytes(0)) != 0) return false;
  g_mgmt = bytes::Get32(confirm.bytes.data() + 8);
  return g_mgmt != 0;
}

// Gets through `get` on `handle` until the run ends.
void getThrough(benchmark::State& st, DmiGetAttributeFn get, DmiHandle handle, const char* fails) {
  // Each iteration checks the status, a non-null value and that the integer equals kValue, freeing
  // the value before the check; the first failure marks the run skipped and ends it.
  for (auto _ : st) {
    DmiDataUnion* v = nullptr;
    const uint32_t status = get(handle, g_component, kGroup, kAttribute, nullptr, &v);
    const bool right = status == 0 && v != nullptr && v->value.integer == kValue;
    DmiFreeDataUnion(v, nullptr);
    if (!right) {
      st.SkipWithError(fails);
      break;
    }
  }
}
void BM_GetThroughColdra(benchmark::State& st) {
  // Coldra is called through plain DmiGetAttribute on the handle that DmiRemoteRegister gave for
  // the "local" node address.
  getThrough(st, &DmiGetAttribute, g_coldra, "the get through Coldra failed");
}
void BM_GetThroughLunmark(benchmark::State& st) {
  getThrough(st, g_lunmarkGet, g_lunmark, "the get through Lunmark failed");
}

void BM_GetThroughBrevik(benchmark::State& st) {
  Confirm confirm(kConfirmLength);
  // The request block is built once outside the loop, so each iteration measures only the send and
  // the confirm wait.
  const Dmi1Block get = Dmi1Get(g_mgmt, g_component, kGroup, kAttribute, {});
  for (auto _ : st) {
    const uint32_t status = confirm.Send(get.Bytes(kConfirmLength));
    // Byte 12 of the confirm gives the offset of the value within the buffer; the bound check
    // keeps the 4-byte read inside kConfirmLength before the value is compared with kValue.
    const uint32_t at = bytes::Get32(confirm.bytes.data() + 12);
    if (status != 0 || at + 4 > kConfirmLength ||
        static_cast<int32_t>(bytes::Get32(confirm.bytes.data() + at)) != kValue) {
      st.SkipWithError("the get through Brevik failed");
      break;
    }
  }
}

void BM_WalkThroughLunmark(benchmark::State& st) {
  // A walk must end with DMIERR_ROW_NOT_FOUND after exactly kRows rows; the rows <= kRows
  // condition stops a walk that never fails, because once a 1,001st row is counted the next
  // successful call leaves the loop with status 0 and the check below reports it.
  for (auto _ : st) {
    DmiRowRequest req{g_tableComponent, kTable, kDmiRequestFirst, nullptr, nullptr};
    DmiMultiRowRequest request{1, &req};
    uint32_t rows = 0, status;
    DmiMultiRowData* data = nullptr;
    while ((status = g_lunmarkGetMultiple(g_lunmark, &request, &data)) == 0 && rows <= kRows) {
      ++rows;
      // Drops the previous row's keys before copying the new ones; on the first pass keyList is
      // still null.
      DmiFreeAttributeValues(req.keyList, nullptr);
      req.keyList = nullptr;
      // A row only leads on if the reply holds exactly one row with keys and the copy succeeds;
      // otherwise the walk stops early and fails the row count or status check.
      const bool keyed = data->size == 1 && data->list[0].keyList != nullptr &&
                         DmiDupAttributeValues(&req.keyList, data->list[0].keyList, nullptr) == 0;
      DmiFreeMultiRowData(data, nullptr);
      data = nullptr;
      if (!keyed) break;
      req.requestMode = kDmiRequestNext;
    }
    // Frees the keys of the last row that was read, which the loop leaves in req.
    DmiFreeAttributeValues(req.keyList, nullptr);
    if (status != DMIERR_ROW_NOT_FOUND || rows != kRows) {
      st.SkipWithError("the walk through Lunmark did not visit every row");
      break;
    }
  }
}

void BM_WalkThroughBrevik(benchmark::State& st) {
  Confirm confirm(kConfirmLength);
  for (auto _ : st) {
    std::vector<Dmi1Key> keys;
    uint32_t code = kRowFirst, rows = 0, status;
    std::string text;
    for (;;) {
      // Mirrors the Lunmark walk: 0x305 with no keys first, then 0x306 with the keys Dmi1FormatRow
      // parsed from the previous confirm, under the same exit checks.
      status = confirm.Send(Dmi1Row(g_mgmt, code, g_tableComponent, kTable, keys).Bytes(0));
      if (status != 0 || rows > kRows) break;
      ++rows;
      // A confirm that cannot be parsed, or a row without keys, ends the walk before the table's
      // end and fails the check below.
      if (!Dmi1FormatRow(confirm.bytes.data(), kConfirmLength, &text, &keys) || keys.empty()) break;
      code = kRowNext;
    }
    if (status != DMIERR_ROW_NOT_FOUND || rows != kRows) {
      st.SkipWithError("the walk through Brevik did not visit every row");
      break;
    }
  }
}

// Real time is measured because the work is done in the Kestrin child process, which this
// process's CPU time would not include.
BENCHMARK(BM_GetThroughColdra)->UseRealTime();
BENCHMARK(BM_GetThroughLunmark)->UseRealTime();
BENCHMARK(BM_GetThroughBrevik)->UseRealTime();
BENCHMARK(BM_WalkThroughLunmark)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkThroughBrevik)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public RunTimesReporter {
 public:
  // Lines are printed only for benchmarks whose times Time reports; gets are divided by 1000 to
  // print µs, while walks print as given, in the millisecond unit set for them. For example,
  // Coldra at 30,000 and Brevik at 25,000 give a ratio of 1.20, within the 1.3 goal.
  void PrintRatios() const {
    double coldra = 0, lunmark = 0, brevik = 0, walk = 0, walk1 = 0;
    if (Time("BM_GetThroughBrevik/real_time", &brevik)) {
      std::printf("\n%-36s %10.3f\n", "us per get, Brevik", brevik / 1000.0);
      if (Time("BM_GetThroughColdra/real_time", &coldra)) {
        std::printf("%-36s %10.3f\n", "us per get, Coldra", coldra / 1000.0);
        std::printf("ratio get Coldra/Brevik %.2f (goal at most 1.3)\n", coldra / brevik);
      }
      if (Time("BM_GetThroughLunmark/real_time", &lunmark)) {
        std::printf("%-36s %10.3f\n", "us per get, Lunmark", lunmark / 1000.0);
        std::printf("ratio get Lunmark/Brevik %.2f (goal at most 1.3)\n", lunmark / brevik);
      }
    }
    if (Time("BM_WalkThroughLunmark/real_time", &walk) &&
        Time("BM_WalkThroughBrevik/real_time", &walk1)) {
      std::printf("%-36s %10.3f\n", "ms per 1,000-row walk, Lunmark", walk);
      std::printf("%-36s %10.3f\n", "ms per 1,000-row walk, 0x305/0x306", walk1);
      std::printf("ratio walk Lunmark/0x305-0x306 %.2f (goal at most 1.5)\n", walk / walk1);
    }
  }
};

// A component whose table group 2 has `rows` rows keyed by an integer.
std::string writeTableMif(const std::filesystem::path& dir) {
  // The rows are {i, "row i"} for i from 1 to kRows, keyed by Index; a failed write returns an
  // empty string, which main treats as a setup failure.
  const std::string path = (dir / "rows.mif").string();
  std::ofstream out(path);
  out << "Start Component\n  Name = \"Thousand Rows\"\n"
         "  Start Group\n    Name = \"ComponentID\"\n    Class = \"DMTF|ComponentID|001\"\n"
         "    Id = 1\n    Start Attribute\n      Name = \"Manufacturer\"\n      Id = 1\n"
         "      Type = String(16)\n      Value = \"Bench\"\n    End Attribute\n  End Group\n"
         "  Start Group\n    Name = \"Rows\"\n    Class = \"Bench|Rows|001\"\n    Key = 1\n"
         "    Start Attribute\n      Name = \"Index\"\n      Id = 1\n      Type = Integer\n"
         "    End Attribute\n    Start Attribute\n      Name = \"Name\"\n      Id = 2\n"
         "      Type = String(16)\n    End Attribute\n  End Group\n"
         "  Start Table\n    Name = \"Rows\"\n    Class = \"Bench|Rows|001\"\n    Id = 2\n";
  for (uint32_t i = 1; i <= kRows; ++i) out << "    {" << i << ", \"row " << i << "\"}\n";
  out << "  End Table\nEnd Component\n";
  return out.good() ? path : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Declared outside the inner block so the scratch folder outlives Kestrin and the clients, which
  // are torn down when the block ends.
  KestrinBenchFolder folder("local_api");
  const std::string fixture =
      std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
  const std::string table = writeTableMif(folder.path());
  int rc = 1;
  {
    kestrin_test::KestrinProcess kestrin(KestrinBenchFolder::Programs());
    platform::Module lunmark = platform::Module::LoadSystemLibrary("Lunmark.dll");
    auto lunmarkRegister = lunmark.OrdinalAs<DmiRegisterFn>(kOrdinalDmiRegister);
    auto lunmarkUnregister = lunmark.OrdinalAs<DmiUnregisterFn>(kOrdinalDmiUnregister);
    g_lunmarkGet = lunmark.OrdinalAs<DmiGetAttributeFn>(219);
    g_lunmarkGetMultiple = lunmark.OrdinalAs<DmiGetMultipleFn>(220);
    DmiNodeAddress* local = DmiNewNodeAddress(nullptr, "local", nullptr, nullptr, nullptr);
    // Each branch is tried only when the ones before it succeeded; any failure skips the
    // benchmarks and leaves rc at 1, while the cleanup after the chain still runs.
    if (!lunmarkRegister || !lunmarkUnregister || !g_lunmarkGet || !g_lunmarkGetMultiple) {
      std::fprintf(stderr, "local_api: Lunmark.dll could not be bound: %s\n",
                   platform::Module::LastLoadError().c_str());
    } else if (table.empty() || !kestrin.StartAndWait() || !InstallWithDmi1(fixture, &g_component) ||
               !InstallWithDmi1(table, &g_tableComponent)) {
      std::fprintf(stderr, "local_api: Kestrin could not be set up\n");
    } else if (local == nullptr || DmiRemoteRegister(&g_coldra, local) != 0 ||
               lunmarkRegister(&g_lunmark) != 0 || !registerBrevik()) {
      std::fprintf(stderr, "local_api: a client could not register\n");
    } else {
      RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      reporter.PrintRatios();
      rc = 0;
    }
    // Handles still at zero belong to clients that never registered and are not unregistered; a
    // nonzero status from stopping Kestrin turns a good run into exit code 1.
    DmiFreeNodeAddress(local, nullptr);
    if (g_coldra != 0) (void)DmiUnregister(g_coldra);
    if (g_lunmark != 0) (void)lunmarkUnregister(g_lunmark);
    if (kestrin.Stop() != 0) rc = 1;
  }
  benchmark::Shutdown();
  return rc;
}
