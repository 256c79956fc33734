// 1,000 events from DmiOriginateEvent (the "local" transport) through the
// service layer, Lunmark's forwarder (one subscription with one matching
// filter row) and the remote server's senders to a "dce" listener over
// ncalrpc in this process, beside the same events to a "local" listener in
// this process, against one Kestrin -c -i (with its remote server) and an
// endpoint mapper this program starts on scratch folders. Events go out at
// most kWindow ahead of the listener timed, so no queue of the forwarder
// overflows. After the runs:
//   remote_indications: local X/s dce Y/s ratio Z
// events per second and the dce time over the local one (goal: 2 at most).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "bench/run_times.h"
#include "bench/kestrin_child.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/service/window.h"
#include "tests/platform/ipc/child_process.h"

namespace {

// Events sent in each iteration. The closing line divides by it: 1,000 events in 250 ms print
// 4000/s.
constexpr uint32_t kEvents = 1000;
// Before event i is sent, from i = 128 on, the sender waits until the timed listener has counted i
// - 128. For example, event 500 waits for 372 arrivals, so at most 128 events are outstanding when
// each one goes out.
constexpr uint32_t kWindow = 128;  // below the forwarder's queue of a subscription (256)
// The same component ID fills the event row and is passed as the originating component to the
// originate slot.
constexpr DmiId kComponent = 1;
constexpr DmiId kGroup = 1;
// The start timeout bounds the polling for the remote server. The drain timeout bounds each
// waitFor call.
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kDrainTimeout = std::chrono::seconds(60);
// The sleep between two attempts to register with the remote server.
constexpr uint32_t kPollMs = 50;
// How often a wait for the listeners looks (short beside a local event).
constexpr auto kCountPoll = std::chrono::microseconds(50);
// These names are given to both the module's info call and its listen call, so each listener is
// found under the name its module was loaded with.
constexpr char kLocalName[] = "local";
constexpr char kDceName[] = "dce";
// Passed as both date values (attributes 5 and 6) of the row added to group 8.
constexpr char kNoDate[] = "**************.000000+000";

// Bumped by the callbacks on the transports' threads and read by the benchmark thread, so they are
// atomic. Each iteration resets them.
std::atomic<uint32_t> gLocalSeen{0};
std::atomic<uint32_t> gDceSeen{0};

// The callback ignores every argument and only counts. It returns 0.
uint32_t countLocal(DmiHandle, DmiNodeAddress*, DmiString*, DmiId, DmiTimestamp*, DmiMultiRowData*) {
  gLocalSeen.fetch_add(1);
  return 0;
}
uint32_t countDce(DmiHandle, DmiNodeAddress*, DmiString*, DmiId, DmiTimestamp*, DmiMultiRowData*) {
  gDceSeen.fetch_add(1);
  return 0;
}
// Only the first of the eight callback entries is set; the other seven are null.
DmiIndicationCallbacks gLocalForwarders = {countLocal, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
DmiIndicationCallbacks gDceForwarders = {countDce, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

std::string binDir() { return TestBinDir() + "/../bin"; }

// The command runs through the shell with all output discarded. The result is the command's exit
// status, or -1 when the shell did not exit normally.
int runTool(const std::string& cmd) {
  const int st = std::system((binDir() + "/" + cmd + " > /dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The size counts the terminating NUL, so "dce" gives 4.
DmiString named(const char* t) { return DmiString{static_cast<uint32_t>(std::strlen(t) + 1), const_cast<char*>(t)}; }

// The scratch folders of one Kestrin, with its endpoint mapper's local
// RPC folder.
class Scratch {
 public:
  // The constructor does nothing more when the folders were not made. DMI_RPC_DIR is set here,
  // before any child starts, so the daemon and the mapper inherit the same local RPC folder.
  Scratch() {
    if (!folders_.made()) return;
    std::filesystem::copy_file(std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif",
                               folders_.dir() + "/dmi/mifs/backup/Kestrin.mif");
    ::setenv("DMI_RPC_DIR", (folders_.dir() + "/rpc").c_str(), 1);
  }
  [[nodiscard]] const std::string& dir() const { return folders_.dir(); }

 private:
  BenchScratch folders_{"remote-indications"};
};

// A child stopped with SIGTERM and reaped when it goes.
class Daemon {
 public:
  // The program path is relative to the working directory, unlike binDir, which starts from
  // TestBinDir.
  bool Start(const std::string& program, const std::vector<std::string>& args) {
    return child_.Start("../bin/" + program, args);
  }
  std::string ReadLine() { return child_.ReadLine(); }
  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  // The child is stopped and then waited for, so no zombie is left. A child that never started
  // (pid not above 0) is left alone.
  ~Daemon() {
    if (child_.pid() > 0) {
      ::kill(child_.pid(), SIGTERM);
      (void)child_.Wait();
    }
  }

 private:
  ChildProcess child_;
};

struct Transport {
  platform::Module module;
  MipEntryTable table{};
  // The module is asked for interface version 2.2 through the major and minor values. The call
  // fails when the module has no info symbol or the info call returns nonzero.
  bool Load(const char* file, const char* name) {
    module = platform::Module::LoadSystemLibrary(file);
    auto info = module.SymbolAs<MipGetInfoFn>(kMipGetInfoSymbol);
    uint16_t major = 2, minor = 2;
    return info != nullptr && info(name, &major, &minor, &table) == 0;
  }
  // The caller must name the function type that matches slot s; nothing checks that it does.
  template <typename Fn>
  Fn Slot(uint32_t s) const {
    return reinterpret_cast<Fn>(table.slot[s]);
  }
};

// Everything one run needs; false (after a message) when a step failed.
struct Setup {
  // Members are destroyed in reverse order, so the dce and local transports go first, then the
  // daemon, then the mapper, and the scratch folders last.
  Scratch scratch;
  Daemon mapper;
  Daemon kestrin;
  Transport local;
  Transport dce;

  // The order matters. The mapper must be up and its port written to the registry before the
  // daemon starts, and the remote server must answer before the listeners start and the
  // subscription rows go in.
  bool Start() {
    if (scratch.dir().empty()) return fail("no scratch folder");
    if (!mapper.Start("epmapper", {"--port", "0", "--ncalrpc-dir", scratch.dir() + "/rpc"})) {
      return fail("epmapper did not start");
    }
    // The mapper's first line must begin with head. The rest is taken as the TCP port, so
    // "...ncacn_ip_tcp port 4123" stores 4123.
    const std::string ready = mapper.ReadLine();
    const std::string head = "epmapper: ready, ncacn_ip_tcp port ";
    if (ready.rfind(head, 0) != 0) return fail("epmapper: " + ready);
    if (platform::RegSetDword(platform::kRegLocalMachine, "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Rpc",
                              "EndpointMapperPort",
                              static_cast<uint32_t>(std::stoul(ready.substr(head.size())))) != 0) {
      return fail("the mapper's port could not be set");
    }
    if (!kestrin.Start("Kestrin", {"-c", "-i"})) return fail("Kestrin did not start");
    if (!local.Load("Lunmark.DLL", kLocalName) || !dce.Load("Dunholt.DLL", kDceName)) {
      return fail("a transport module did not load");
    }
    // Registering through the dce transport fails until the daemon's remote server answers. The
    // loop retries every 50 ms for up to 60 s, and a success is unregistered at once, since it
    // only served as a probe.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    DmiHandle h = 0;
    while (dce.Slot<MipRemoteRegisterFn>(kMipRemoteRegister)(&h, nullptr) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return fail("no remote server in Kestrin");
      platform::SleepMs(kPollMs);
    }
    (void)dce.Slot<MipUnregisterFn>(kMipUnregister)(h);
    DmiString localName = named(kLocalName);
    DmiString dceName = named(kDceName);
    if (local.Slot<MipIndicationListenFn>(kMipIndicationListen)(&localName, nullptr, &gLocalForwarders) != 0) {
      return fail("the local listener did not start");
    }
    if (dce.Slot<MipIndicationListenFn>(kMipIndicationListen)(&dceName, nullptr, &gDceForwarders) != 0) {
      return fail("the dce listener did not start");
    }
    // This asks for the dce listener's address over ncalrpc. The address is copied, bounded by its
    // size with strnlen, before the node address is freed.
    DmiString seq = named("ncalrpc");
    DmiNodeAddress* at = nullptr;
    if (reinterpret_cast<uint32_t (*)(DmiString*, DmiString*, DmiNodeAddress**)>(
            dce.table.slot[kMipGetSubscriptionAddress])(&dceName, &seq, &at) != 0) {
      return fail("no subscription address");
    }
    const std::string address(at->address->body, strnlen(at->address->body, at->address->size));
    (void)DmiFreeNodeAddress(at, nullptr);
    // These are the four keys both rows share: transport, protocol sequence, the listener address
    // and 1. Single quotes keep the shell off the address and off the '|' characters.
    const std::string keys = "--key 1=string:DCE --key 2=string:ncalrpc --key '3=string:" + address +
                             "' --key 4=integer:1";
    // The first row goes into group 8 with two date values. The second goes into group 9 with the
    // extra keys 5 and 6. Either tool failing fails the start.
    if (runTool("dmi2 --transport dce add-row 1 8 " + keys + " --value '5=date:" + kNoDate + "' --value '6=date:" +
                kNoDate + "' --value 7=integer:0") != 0 ||
        runTool("dmi2 --transport dce add-row 1 9 " + keys + " --key 5=integer:0 --key '6=string:||'" +
                " --value 7=integer:0") != 0) {
      return fail("the subscription was refused");
    }
    return true;
  }
  // Listening is stopped only on a transport whose table has the stop slot. A transport that never
  // loaded keeps a zeroed table, so it is skipped.
  ~Setup() {
    DmiString localName = named(kLocalName);
    DmiString dceName = named(kDceName);
    if (dce.table.slot[kMipStopIndicationListening] != nullptr) {
      (void)dce.Slot<MipStopIndicationListeningFn>(kMipStopIndicationListening)(&dceName);
    }
    if (local.table.slot[kMipStopIndicationListening] != nullptr) {
      (void)local.Slot<MipStopIndicationListeningFn>(kMipStopIndicationListening)(&localName);
    }
  }
  static bool fail(const std::string& what) {
    std::fprintf(stderr, "remote_indications: %s\n", what.c_str());
    return false;
  }
};
// This is set only after Start succeeded; originate dereferences it.
Setup* gSetup = nullptr;

// One row with a single integer attribute (ID 1) carries the marker. Everything it points to lives
// on this stack frame for the length of the call.
uint32_t originate(int32_t marker) {
  DmiAttributeData value{};
  value.id = 1;
  value.data.type = kDmiTypeInteger;
  value.data.value.integer = marker;
  DmiAttributeValues values{1, &value};
  DmiString klass = named("DMTF|ComponentID|001");
  DmiRowData row{kComponent, kGroup, &klass, nullptr, &values};
  DmiMultiRowData rows{1, &row};
  return gSetup->local.Slot<MipOriginateEventFn>(kMipOriginateEvent)(kComponent, nullptr, nullptr, &rows);
}

// The loop polls every 50 µs until the count reaches n, and gives up after 60 s. With n = 0 it
// returns at once.
bool waitFor(const std::atomic<uint32_t>& seen, uint32_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainTimeout;
  while (seen.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kCountPoll);
  }
  return true;
}

// One iteration: kEvents events until the timed listener saw them all;
// then the other drains, untimed.
void events(benchmark::State& state, std::atomic<uint32_t>* timed, std::atomic<uint32_t>* other) {
  for (auto _ : state) {
    // Both counters restart at zero. The previous benchmark drained its other listener, so no late
    // event is counted here.
    gLocalSeen = 0;
    gDceSeen = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kEvents; ++i) {
      // The window wait: i = 128 waits for 0 arrivals and returns at once, while i = 129 needs 1.
      if (i >= kWindow && !waitFor(*timed, i - kWindow)) {
        state.SkipWithError("the listener fell behind for good");
        return;
      }
      if (originate(static_cast<int32_t>(i)) != 0) {
        state.SkipWithError("DmiOriginateEvent failed");
        return;
      }
    }
    // The clock stops only once all 1,000 events reached the timed listener.
    if (!waitFor(*timed, kEvents)) {
      state.SkipWithError("not every event arrived");
      return;
    }
    // The time is reported in seconds and shown in milliseconds because of Unit(kMillisecond).
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The untimed listener is drained outside the clock so its events do not spill into the next
    // benchmark.
    if (!waitFor(*other, kEvents)) {
      state.SkipWithError("the other listener missed events");
      return;
    }
  }
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The two benchmarks differ only in which counter stops the clock.
void localListener(benchmark::State& state) { events(state, &gLocalSeen, &gDceSeen); }
void dceListener(benchmark::State& state) { events(state, &gDceSeen, &gLocalSeen); }

}  // namespace

// The runner appends "/iterations:1/manual_time" to these names, and main looks them up under
// those names.
BENCHMARK(localListener)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(dceListener)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  auto* setup = new Setup;  // the transports' threads outlive main
  if (!setup->Start()) return 1;
  // The benchmarks may use gSetup only after this point.
  gSetup = setup;
  RunTimesReporter reporter;
  // Returns 2 when an argument is not one of the runner's.
  if (!RunBenchmarksWithTimes(&argc, argv, &reporter)) return 2;
  double local = 0, dce = 0;
  // Both times are in milliseconds. For example, local 250 and dce 400 print 4000/s, 2500/s and
  // ratio 1.60.
  if (reporter.Time("localListener/iterations:1/manual_time", &local) &&
      reporter.Time("dceListener/iterations:1/manual_time", &dce) && local > 0 && dce > 0) {
    std::printf("remote_indications: local %.0f/s dce %.0f/s ratio %.2f (goal: 2 at most)\n",
                kEvents * 1000.0 / local, kEvents * 1000.0 / dce, dce / local);
  }
  delete setup;
  return 0;
}
