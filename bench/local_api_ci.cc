// DmiGetAttributeCmd round trips from this process to a Kestrin started for
// the run, each forwarded to a component instrumentation of this process:
// one registered through the local DMI 2.0 API (its callback on the
// library's worker threads), the other through Brevik (its access function
// on Brevik's dispatcher, answering at once). The caller is the local API's
// DmiGetAttribute in both, so the two differ only in the instrumentation's
// path. Prints µs per call for each and their ratio after the runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "bench/kestrin_bench_folder.h"
#include "bench/run_times.h"
#include "clients/local/instrumentation.h"
#include "clients/local/management.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/brevik.h"
#include "dmi/shm_protocol.h"
#include "platform/os/ipc_name.h"
#include "platform/os/module.h"

namespace {

constexpr DmiId kGroup = 2;      // the fixture's Values group
constexpr DmiId kAttribute = 4;  // an integer
// Both instrumentations answer this value, and getOf takes any other integer as a get that the
// instrumentation did not answer.
constexpr int32_t kAnswer = 42;
// Ordinals looked up in Brevik.dll by registerBrevik, one for each function pointer in BrevikCi.
constexpr uint32_t kBrevikInvoke = 2;
constexpr uint32_t kBrevikTokenCreate = 3;
constexpr uint32_t kBrevikTokenCall = 5;
constexpr uint32_t kBrevikTokenBuffer = 6;
// Constants of the Brevik registration: the request code, the block's length in bytes (the array b
// in registerBrevik has this size) and the confirm buffer's length.
constexpr uint32_t kRegisterCi = 0x400;
constexpr uint32_t kRegisterBlock = 96;
constexpr uint32_t kRegisterConfirm = 512;

// Set by lunmark::Register in main and left 0 when that fails; main unregisters it only when it is
// nonzero.
DmiHandle g_mgmt = 0;
// Two components installed from the same MIF, each served by one instrumentation, so the two
// benchmarks differ only in which component they ask for.
DmiId g_lunmarkComponent = 0, g_brevikComponent = 0;

// Serves both the get and the get-next slots of the local registration in main. It ignores
// component, group and keys, allocating attribute data for the requested id that holds kAnswer; a
// failed allocation returns a nonzero status instead of a value.
uint32_t lunmarkGet(DmiId, DmiId, DmiId attribute, DmiString*, DmiAttributeValues*,
                    DmiAttributeData** data) {
  *data = DmiNewAttributeData(nullptr, nullptr);
  if (*data == nullptr) return 516;
  (*data)->id = attribute;
  (*data)->data.type = kDmiTypeInteger;
  (*data)->data.value.integer = kAnswer;
  return 0;
}

// The Brevik instrumentation: writes the value into the confirm buffer it
// is given and calls the response function at once.
struct BrevikCi {
  // Keeps Brevik.dll loaded; the four pointers below point into it, so they are usable only while
  // this member holds the module.
  platform::Module module;
  uint32_t (*invoke)(void*) = nullptr;
  uint32_t (*tokenCreate)(uint32_t, void*, uint32_t) = nullptr;
  uint32_t (*tokenCall)(uint32_t, void*) = nullptr;
  void* (*tokenBuffer)(uint32_t, uint32_t*) = nullptr;
};
// Global because Brevik calls brevikAccess with only the block pointer, and that function still
// needs tokenBuffer and tokenCall.
BrevikCi g_brevik;

// Resolves the confirm buffer token to memory and size, writes kAnswer into the last four bytes of
// the block's free region, stores that offset at write+12, then calls the response function token
// before returning. With write 0, free 100 and size 512, the value lands at 96 and 96 is stored at
// offset 12.
uint32_t brevikAccess(void* argument) {
  auto* b = static_cast<uint8_t*>(argument);
  uint32_t size = 0;
  auto* c = static_cast<uint8_t*>(g_brevik.tokenBuffer(bytes::Get32(b + shm::kBlkOffConfirmBuffer), &size));
  const uint32_t write = bytes::Get32(b + shm::kBlkOffWritePosition);
  const uint32_t free = bytes::Get32(b + 52);
  // The sum is taken in 64 bits so write+free cannot wrap. A free region of at least 20 keeps `at`
  // at or beyond write+16, clear of the offset written at write+12.
  if (c == nullptr || uint64_t{write} + free > size || free < 20) return shm::kStatusRefused;
  const uint32_t at = write + free - 4;
  bytes::Put32(c + at, static_cast<uint32_t>(kAnswer));
  bytes::Put32(c + write + 12, at);
  DmiCiResponse r{shm::kLevelCheck, argument, 0};
  return g_brevik.tokenCall(bytes::Get32(b + shm::kBlkOffResponseFn), &r);
}
// Nothing is ever pending, because brevikAccess answers before it returns, so cancel has nothing
// to undo.
uint32_t brevikCancel(void*) { return 0; }

// True only when all four ordinals resolve and invoke returns 0. The block registers `component`
// with access and cancel tokens made for brevikAccess and brevikCancel.
bool registerBrevik(DmiId component) {
  BrevikCi& v = g_brevik;
  v.module = platform::Module::LoadSystemLibrary("Brevik.dll");
  v.invoke = v.module.OrdinalAs<uint32_t (*)(void*)>(kBrevikInvoke);
  v.tokenCreate = v.module.OrdinalAs<uint32_t (*)(uint32_t, void*, uint32_t)>(kBrevikTokenCreate);
  v.tokenCall = v.module.OrdinalAs<uint32_t (*)(uint32_t, void*)>(kBrevikTokenCall);
  v.tokenBuffer = v.module.OrdinalAs<void* (*)(uint32_t, uint32_t*)>(kBrevikTokenBuffer);
  if (v.invoke == nullptr || v.tokenCreate == nullptr || v.tokenCall == nullptr ||
      v.tokenBuffer == nullptr) {
    return false;
  }
  // Static, so the buffer handed to Brevik as a token stays valid after this function returns.
  static uint8_t confirm[kRegisterConfirm];
  // Zero-filled, so every field not written below reads as 0.
  uint8_t b[kRegisterBlock] = {};
  bytes::Put32(b + shm::kBlkOffLevel, shm::kLevelCheck);
  bytes::Put32(b + shm::kBlkOffCode, kRegisterCi);
  bytes::Put32(b + shm::kBlkOffLength, kRegisterBlock);
  bytes::Put32(b + shm::kBlkOffConfirmLength, kRegisterConfirm);
  bytes::Put32(b + shm::kBlkOffConfirmBuffer,
               v.tokenCreate(kDmiTokenConfirmBuffer, confirm, kRegisterConfirm));
  bytes::Put32(b + 64, component);
  bytes::Put32(b + 68, v.tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&brevikAccess), 0));
  bytes::Put32(b + 72, v.tokenCreate(kDmiTokenFunction, reinterpret_cast<void*>(&brevikCancel), 0));
  bytes::Put32(b + 76, 1);
  bytes::Put32(b + 80, kGroup);
  return v.invoke(b) == 0;
}

// Each iteration is one DmiGetAttribute through Kestrin for the given component, so both
// benchmarks time the same caller path. A nonzero status, a null value or an integer other than
// kAnswer ends the run with an error.
void getOf(benchmark::State& st, DmiId component) {
  for (auto _ : st) {
    DmiDataUnion* v = nullptr;
    const uint32_t status =
        lunmark::DmiGetAttribute(g_mgmt, component, kGroup, kAttribute, nullptr, &v);
    if (status != 0 || v == nullptr || v->value.integer != kAnswer) {
      st.SkipWithError("the get was not answered by the instrumentation");
      // The returned value is freed on this path too, because it can be non-null even when its
      // integer is wrong.
      DmiFreeDataUnion(v, nullptr);
      break;
    }
    DmiFreeDataUnion(v, nullptr);
  }
}
void BM_GetServedByLunmark(benchmark::State& st) { getOf(st, g_lunmarkComponent); }
void BM_GetServedByBrevik(benchmark::State& st) { getOf(st, g_brevikComponent); }
// Real time, because the round trip is spent mostly waiting on other processes and threads, which
// this thread's CPU time would miss.
BENCHMARK(BM_GetServedByLunmark)->UseRealTime();
BENCHMARK(BM_GetServedByBrevik)->UseRealTime();

class RatioReporter : public RunTimesReporter {
 public:
  // Prints nothing unless both runs were recorded under their real_time names. The times are
  // divided by 1000 for µs, so 30000 and 20000 print 30.000, 20.000 and ratio 1.50.
  void PrintRatios() const {
    double lunmark = 0, brevik = 0;
    if (!Time("BM_GetServedByLunmark/real_time", &lunmark) ||
        !Time("BM_GetServedByBrevik/real_time", &brevik)) {
      return;
    }
    std::printf("\n%-40s %10.3f\n", "us per get, local API instrumentation", lunmark / 1000.0);
    std::printf("%-40s %10.3f\n", "us per get, Brevik instrumentation", brevik / 1000.0);
    std::printf("ratio local/Brevik %.2f (goal at most 1.5)\n", lunmark / brevik);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KestrinBenchFolder folder("local_api_ci");
  const std::string mif = std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
  // Stays 1 unless every setup step succeeded and the benchmarks ran.
  int rc = 1;
  {
    kestrin_test::KestrinProcess kestrin(KestrinBenchFolder::Programs());
    DmiHandle ci = 0;
    DmiString* level = nullptr;
    DmiAccessData item{kGroup, 0};
    DmiAccessDataList access{1, &item};
    DmiRegisterInfo info{0, lunmarkGet, lunmarkGet, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &access};
    // Short-circuit order: Kestrin is up before either component is installed, and both components
    // exist before the management handle is taken.
    if (!kestrin.StartAndWait() || !InstallWithDmi1(mif, &g_lunmarkComponent) ||
        !InstallWithDmi1(mif, &g_brevikComponent) || lunmark::Register(&g_mgmt) != 0) {
      std::fprintf(stderr, "local_api_ci: Kestrin could not be set up\n");
    } else if (info.compId = g_lunmarkComponent, lunmark::RegisterCi(&info, &ci, &level) != 0 ||
               !registerBrevik(g_brevikComponent)) {
      std::fprintf(stderr, "local_api_ci: an instrumentation could not be registered\n");
    } else {
      RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      reporter.PrintRatios();
      rc = 0;
    }
    // Cleanup runs after every branch; ci and g_mgmt are released only when they were obtained.
    DmiFreeString(level, nullptr);
    if (ci != 0) (void)lunmark::UnregisterCi(ci);
    if (g_mgmt != 0) (void)lunmark::Unregister(g_mgmt);
    // A failed stop turns even a successful run into exit 1.
    if (kestrin.Stop() != 0) rc = 1;
  }
  benchmark::Shutdown();
  return rc;
}
