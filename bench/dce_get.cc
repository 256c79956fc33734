// DmiGetAttribute of component 1, group 1, attribute 3 through the front
// end "Coldra.dll" three ways, against one Kestrin -c -i this program
// starts beside an endpoint mapper of its own: over the "local" transport,
// over "dce" and ncalrpc, and over "dce" and ncacn_ip_tcp to 127.0.0.1.
// "RemoteSecurity" is 0, since the remote server refuses TCP callers that
// do not authenticate; with it the secure provider passes every call on
// unchecked, so what is measured is the road itself. After the runs:
//   dce_get: local A us, dce ncalrpc B us (X x local), dce tcp C us (Y x local)
// (goal: dce over ncalrpc 1.5x local at most).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/kestrin_child.h"
#include "bench/run_times.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/dmi_api.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/rpc/epm_client.h"

namespace {

constexpr uint32_t kComponent = 1;
constexpr uint32_t kGroup = 1;
constexpr uint32_t kAttribute = 3;
constexpr char kColdraLibrary[] = "Coldra.dll";
constexpr char kSecurityKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Security";
constexpr char kMapperReady[] = "epmapper: ready, ncacn_ip_tcp port ";
// How long Kestrin may take to serve "dce" once its window is there (its
// remote server and secure provider start after it), and how often to look.
constexpr auto kDceReadyTimeout = std::chrono::seconds(60);
constexpr uint32_t kPollMs = 50;

using DmiRemoteRegisterFn = uint32_t (*)(DmiHandle* handle, DmiNodeAddress* node);

// The three roads: the node's rpc, protocol sequence and address.
struct Road {
  const char* name;
  const char* rpc;
  const char* protseq;
  const char* address;
};
constexpr Road kRoads[] = {
    {"local", "local", nullptr, nullptr},
    {"dce_ncalrpc", "dce", "ncalrpc", nullptr},
    {"dce_tcp", "dce", "ncacn_ip_tcp", "127.0.0.1"},
};
constexpr size_t kRoadCount = std::size(kRoads);

// Scratch folders and settings of the Kestrin (bench/kestrin_child.h),
// with Kestrin.mif, the local RPC folder and "RemoteSecurity" 0.
class Scratch {
 public:
  Scratch() : base_("dce-get") {
    if (!base_.made()) return;
    std::error_code ec;
    std::filesystem::copy_file(std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif",
                               base_.backupDir() + "/Kestrin.mif", ec);
    if (ec) return;
    ::setenv("DMI_RPC_DIR", rpcDir().c_str(), 1);
    ready_ = platform::RegSetDword(platform::kRegLocalMachine, kSecurityKey, "RemoteSecurity", 0) == 0;
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string rpcDir() const { return base_.dir() + "/rpc"; }

 private:
  BenchScratch base_;
  bool ready_ = false;
};

// The endpoint mapper on a port the kernel picks, named in the registry.
bool startMapper(const Scratch& scratch, ChildProcess* mapper) {
  if (!mapper->Start("../bin/epmapper", {"--port", "0", "--ncalrpc-dir", scratch.rpcDir()})) return false;
  const std::string ready = mapper->ReadLine();
  if (ready.rfind(kMapperReady, 0) != 0) return false;
  const auto port = std::strtoul(ready.c_str() + std::char_traits<char>::length(kMapperReady), nullptr, 10);
  return port != 0 && platform::RegSetDword(platform::kRegLocalMachine, platform::rpc::kRpcSettingsKey,
                                            platform::rpc::kEpmapperPortValue,
                                            static_cast<uint32_t>(port)) == 0;
}

// The front end bound by ordinal, and one handle a road. The library stays
// loaded for the process, as for a program linked with it: the transports
// keep their tables for the process's life.
struct Coldra {
  DmiRemoteRegisterFn remoteRegister = nullptr;
  DmiUnregisterFn unregisterFn = nullptr;
  DmiGetAttributeFn get = nullptr;
  DmiHandle handles[kRoadCount] = {};

  bool Bind() {
    static platform::Module* module = new platform::Module(platform::Module::LoadSystemLibrary(kColdraLibrary));
    if (!module->loaded() || module->AttachStatus() != 0) return false;
    remoteRegister = module->OrdinalAs<DmiRemoteRegisterFn>(250);
    unregisterFn = module->OrdinalAs<DmiUnregisterFn>(201);
    get = module->OrdinalAs<DmiGetAttributeFn>(219);
    return remoteRegister != nullptr && unregisterFn != nullptr && get != nullptr;
  }
  uint32_t Register(const Road& road, DmiHandle* handle) const {
    DmiNodeAddress* node = DmiNewNodeAddress(road.address, road.rpc, road.protseq, nullptr, nullptr);
    if (node == nullptr) return DMIERR_OUT_OF_MEMORY;
    const uint32_t status = remoteRegister(handle, node);
    (void)DmiFreeNodeAddress(node, nullptr);
    return status;
  }
  // Registers every road, waiting while Kestrin's remote server comes up;
  // the last status.
  uint32_t RegisterAll() {
    const auto deadline = std::chrono::steady_clock::now() + kDceReadyTimeout;
    uint32_t status = 0;
    for (size_t i = 0; i < kRoadCount; ++i) {
      while ((status = Register(kRoads[i], &handles[i])) != 0 && std::chrono::steady_clock::now() < deadline) {
        platform::SleepMs(kPollMs);
      }
      if (status != 0) return status;
    }
    return 0;
  }
  ~Coldra() {
    for (DmiHandle h : handles) {
      if (h != 0) (void)unregisterFn(h);
    }
  }
};

struct GetArgs {
  const Coldra* coldra;
  DmiHandle handle;
};

void getAttribute(benchmark::State& state, GetArgs args) {
  for (auto _ : state) {
    DmiDataUnion* value = nullptr;
    const uint32_t status = args.coldra->get(args.handle, kComponent, kGroup, kAttribute, nullptr, &value);
    if (status != 0 || value == nullptr) {
      state.SkipWithError("the get failed");
      break;
    }
    (void)DmiFreeDataUnion(value, nullptr);
  }
}

int fail(const char* what) {
  std::fprintf(stderr, "dce_get: %s failed\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Scratch scratch;
  if (!scratch.ready()) return fail("making the scratch folders");
  ChildProcess mapper;
  if (!startMapper(scratch, &mapper)) return fail("starting the endpoint mapper");
  BenchKestrin kestrin;
  if (!kestrin.Start()) return fail("starting Kestrin");
  double times[kRoadCount] = {};
  {
    Coldra coldra;
    if (!coldra.Bind()) return fail("loading Coldra.dll");
    const uint32_t status = coldra.RegisterAll();
    if (status != 0) {
      std::fprintf(stderr, "dce_get: registering failed (status 0x%x)\n", static_cast<unsigned>(status));
      return 1;
    }
    std::string names[kRoadCount];
    for (size_t i = 0; i < kRoadCount; ++i) {
      names[i] = std::string("BM_ColdraGet/") + kRoads[i].name;
      benchmark::RegisterBenchmark(names[i].c_str(), getAttribute, GetArgs{&coldra, coldra.handles[i]})
          ->Unit(benchmark::kMicrosecond);
    }
    RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (size_t i = 0; i < kRoadCount; ++i) {
      if (!reporter.Time(names[i], &times[i])) times[i] = 0;
    }
  }
  kestrin.Stop();
  if (times[0] > 0 && times[1] > 0 && times[2] > 0) {
    std::printf("dce_get: local %.1f us, dce ncalrpc %.1f us (%.2f x local), dce tcp %.1f us (%.2f x local)\n",
                times[0], times[1], times[1] / times[0], times[2], times[2] / times[0]);
  }
  benchmark::Shutdown();
  return 0;
}
