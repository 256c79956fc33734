// Indications from this process's DmiOriginateEvent (the "local"
// transport's slot 30) through a Kestrin started for the run back to a
// listener in this process, 10,000 events an iteration, in one run:
// - to a DMI 2.0 listener: Coldra's DmiIndicationListenExt on "local", the
//   events reaching its DmiDeliverEvent through Lunmark's registration,
//   queue and indication thread;
// - to a DMI 1.x listener: a Brevik registration with an indication
//   function, as a DMI 1.x management application listens.
// At most kInFlight events are on their way at a time, so neither queue
// drops any; an iteration ends when the listener has seen every event.
// Prints µs per event for each and their ratio after the runs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "bench/confirm_wait.h"
#include "bench/kestrin_bench_folder.h"
#include "bench/run_times.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/coldra.h"
#include "dmi/mip_entry_table.h"
#include "dmi/shm_protocol.h"
#include "platform/os/module.h"
#include "tests/clients/dmi1/brevik_client.h"
#include "tools/dmi1/dmi1_request.h"

namespace {

constexpr uint32_t kEvents = 10000;
constexpr uint64_t kInFlight = 64;
constexpr DmiId kGroup = 2;  // the fixture's Values group
constexpr uint32_t kRegisterCode = 0x100, kUnregisterCode = 0x101;
// Bounds of the wait for one delivery and of a DMI 1.x confirm.
constexpr auto kDeliveryWait = std::chrono::seconds(30);
constexpr auto kConfirmWait = std::chrono::seconds(130);

DmiId g_component = 0;
MipOriginateEventFn g_originate = nullptr;
BrevikApi g_brevik;

// Events the listener of the running benchmark has seen.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;
};
Seen g_seen;

void countOne() {
  std::lock_guard<std::mutex> g(g_seen.mu);
  ++g_seen.count;
  g_seen.cv.notify_all();
}
uint32_t onDeliverEvent(DmiHandle, DmiNodeAddress*, DmiString*, DmiId, DmiTimestamp*,
                        DmiMultiRowData*) {
  countOne();
  return 0;
}
uint32_t onDmi1Indication(void*) {
  countOne();
  return 0;
}

// Waits until the listener has seen `count` events; false on time-out.
bool waitSeen(uint64_t count) {
  std::unique_lock<std::mutex> g(g_seen.mu);
  return g_seen.cv.wait_for(g, kDeliveryWait, [&] { return g_seen.count >= count; });
}

// Originates kEvents one-row events, each waiting while kInFlight are on
// their way, then waits for the last; false when one failed or was lost.
bool originateAll() {
  DmiAttributeData value{4, {}};
  value.data.type = kDmiTypeInteger;
  value.data.value.integer = 42;
  DmiAttributeValues values{1, &value};
  DmiRowData row{0, kGroup, nullptr, nullptr, &values};
  DmiMultiRowData rows{1, &row};
  uint64_t base;
  {
    std::lock_guard<std::mutex> g(g_seen.mu);
    base = g_seen.count;
  }
  for (uint32_t i = 0; i < kEvents; ++i) {
    if (i >= kInFlight && !waitSeen(base + i - kInFlight + 1)) return false;
    if (g_originate(g_component, nullptr, nullptr, &rows) != 0) return false;
  }
  return waitSeen(base + kEvents);
}

void runBatches(benchmark::State& st) {
  for (auto _ : st) {
    if (!originateAll()) {
      st.SkipWithError("an event was refused or never reached the listener");
      break;
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kEvents);
}

void BM_EventsToDmi2Listener(benchmark::State& st) {
  DmiIndicationCallbacks callbacks{onDeliverEvent, nullptr, nullptr, nullptr,
                                   nullptr,        nullptr, nullptr, nullptr};
  DmiString local{6, const_cast<char*>("local")};
  if (DmiSetIndicationCallbacks(&callbacks, nullptr) != 0 ||
      DmiIndicationListenExt(&local, nullptr) != 0) {
    st.SkipWithError("Coldra could not listen on \"local\"");
    return;
  }
  runBatches(st);
  (void)DmiStopIndicationListeningExt(&local);
}

void BM_EventsToBrevikListener(benchmark::State& st) {
  Dmi1Block reg(kRegisterCode, 0);
  reg.Put(64, g_brevik.tokenCreate(kDmiTokenFunction,
                                   reinterpret_cast<void*>(&benchdmi1::OnConfirm), 0))
      .Put(68, g_brevik.tokenCreate(kDmiTokenFunction,
                                    reinterpret_cast<void*>(&onDmi1Indication), 0));
  std::vector<uint8_t> confirm(512, 0);
  const uint32_t token = g_brevik.tokenCreate(kDmiTokenConfirmBuffer, confirm.data(), 512);
  std::vector<uint8_t> block = reg.Bytes(0);
  if (benchdmi1::SendWithConfirm(&g_brevik, block, token, 512, kConfirmWait) != 0 ||
      bytes::Get32(confirm.data() + 8) == 0) {
    st.SkipWithError("Brevik could not register");
    return;
  }
  const uint32_t handle = bytes::Get32(confirm.data() + 8);
  runBatches(st);
  block = Dmi1Block(kUnregisterCode, handle).Bytes(0);
  (void)benchdmi1::SendWithConfirm(&g_brevik, block, 0, 0, kConfirmWait);
}

BENCHMARK(BM_EventsToDmi2Listener)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsToBrevikListener)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public RunTimesReporter {
 public:
  void PrintRatios() const {
    double dmi2 = 0, brevik = 0;
    if (!Time("BM_EventsToDmi2Listener/real_time", &dmi2) ||
        !Time("BM_EventsToBrevikListener/real_time", &brevik)) {
      return;
    }
    std::printf("\n%-40s %10.3f\n", "us per event, DMI 2.0 listener", dmi2 * 1000.0 / kEvents);
    std::printf("%-40s %10.3f\n", "us per event, Brevik listener", brevik * 1000.0 / kEvents);
    std::printf("ratio DMI 2.0/Brevik %.2f (goal at most 1.5)\n", dmi2 / brevik);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  KestrinBenchFolder folder("local_api_indications");
  const std::string fixture =
      std::string(DMI_SOURCE_DIR) + "/tests/clients/local/lunmark_fixture.mif";
  int rc = 1;
  {
    kestrin_test::KestrinProcess kestrin(KestrinBenchFolder::Programs());
    platform::Module lunmark = platform::Module::LoadSystemLibrary("Lunmark.dll");
    auto getInfo = lunmark.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
    uint16_t major = 2, minor = 2;
    MipEntryTable table{};
    if (getInfo == nullptr || getInfo("local", &major, &minor, &table) != 0 ||
        (g_originate = reinterpret_cast<MipOriginateEventFn>(table.slot[kMipOriginateEvent])) ==
            nullptr) {
      std::fprintf(stderr, "local_api_indications: Lunmark.dll could not be bound\n");
    } else if (!kestrin.StartAndWait() || !InstallWithDmi1(fixture, &g_component)) {
      std::fprintf(stderr, "local_api_indications: Kestrin could not be set up\n");
    } else if (!g_brevik.Load()) {
      // Loaded once the service layer runs, as a DMI 1.x program is.
      std::fprintf(stderr, "local_api_indications: Brevik.dll could not be bound\n");
    } else {
      RatioReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      reporter.PrintRatios();
      rc = 0;
    }
    if (kestrin.Stop() != 0) rc = 1;
  }
  benchmark::Shutdown();
  return rc;
}
