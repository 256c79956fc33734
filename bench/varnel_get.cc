// DmiGetAttribute of component 1, group 1, attribute 3 through the secure
// provider ("Varnel.dll") and the real local API to a Kestrin -c -i this
// program starts, beside the same call made straight through the local API
// ("Lunmark.dll") in the same process. Two policies, each in a child
// process of its own with its own Kestrin and scratch folders: the shipped
// rules of Kestrin.mif, and those with 1,000 more rules of kinds other
// than a get. The caller is this program's account, recorded as the
// remote server records an ncalrpc caller. After the runs:
//   varnel_get: shipped X more Y
// X and Y the provider's call over the direct call under each policy
// (goals: 1.05 and 1.25 at most).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/run_times.h"
#include "bench/scratch_folders.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/local_api.h"
#include "dmi/ma_groups_entry.h"
#include "dmi/secure_provider.h"
#include "platform/os/account.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/service/window.h"
#include "tests/platform/ipc/child_process.h"

namespace {

constexpr uint32_t kComponent = 1;
constexpr uint32_t kGroup = 1;
constexpr uint32_t kAttribute = 3;
constexpr int kMoreRules = 1000;
// How long Kestrin may take to make its window, and how often to look.
constexpr auto kKestrinStartTimeout = std::chrono::seconds(60);
constexpr uint32_t kKestrinPollMs = 50;
// The last shipped rule, after which the extra ones go.
constexpr char kLastShippedRule[] = "{\"DMI_DEFAULT\", 11, 1, \"||\", 0, \"\", 0, \"\"}";

struct Variant {
  const char* name;
  int extraRules;
};
constexpr Variant kVariants[] = {{"shipped", 0}, {"more", kMoreRules}};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Scratch folders and settings of one Kestrin: the DMI path with
// Kestrin.mif (and `extraRules` more policy rows), the runtime folder, the
// registry file, the event log and a namespace of its own.
class Scratch {
 public:
  explicit Scratch(int extraRules) {
    if (folders_.dir().empty()) return;
    const std::string& dir = folders_.dir();
    std::string mif = readFile(std::string(DMI_SOURCE_DIR) + "/servicelayer/runtime/startup/Kestrin.mif");
    const size_t at = mif.find(kLastShippedRule);
    if (at == std::string::npos) return;
    std::string rows;
    for (int i = 0; i < extraRules; ++i) {
      rows += "\n        {\"Bench role " + std::to_string(i) + "\", " + std::to_string(2 + i % 10) +
              ", " + std::to_string(i % 2) + ", \"||\", 0, \"\", 0, \"\"}";
    }
    mif.insert(at + std::char_traits<char>::length(kLastShippedRule), rows);
    std::ofstream(dir + "/dmi/mifs/backup/Kestrin.mif", std::ios::binary) << mif;
    // No remote server: Kestrin would load the secure provider itself at
    // start and read the whole policy before it serves.
    if (platform::RegSetDword(platform::kRegLocalMachine,
                              "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting",
                              "Enable at Startup", 0) != 0) {
      return;
    }
    ready_ = true;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  ScratchFolders folders_{"varnel-get"};
  bool ready_ = false;
};

// Kestrin in console mode, stopped with SIGTERM.
class Kestrin {
 public:
  bool Start() {
    if (!child_.Start("../bin/Kestrin", {"-c", "-i"})) return false;
    const auto deadline = std::chrono::steady_clock::now() + kKestrinStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (platform::FindWindow("Kestrin_CLASS", "KestrinWindow") != 0) return true;
      if (::waitpid(child_.pid(), nullptr, WNOHANG) != 0) return false;
      platform::SleepMs(kKestrinPollMs);
    }
    return false;
  }
  // SIGTERM and reaped; a Kestrin left running would hold the report pipe
  // open and the parent would wait for ever.
  void Stop() {
    if (!stopped_ && child_.pid() > 0) {
      ::kill(child_.pid(), SIGTERM);
      (void)child_.Wait();
    }
    stopped_ = true;
  }
  ~Kestrin() { Stop(); }

 private:
  ChildProcess child_;
  bool stopped_ = false;
};

// A library's registration and get, bound by ordinal.
struct Api {
  platform::Module module;
  DmiRegisterFn registerFn = nullptr;
  DmiUnregisterFn unregisterFn = nullptr;
  DmiGetAttributeFn get = nullptr;
  DmiHandle handle = 0;

  bool Bind(const char* library) {
    module = platform::Module::LoadSystemLibrary(library);
    if (!module.loaded() || module.AttachStatus() != 0) return false;
    registerFn = module.OrdinalAs<DmiRegisterFn>(200);
    unregisterFn = module.OrdinalAs<DmiUnregisterFn>(201);
    get = module.OrdinalAs<DmiGetAttributeFn>(219);
    return registerFn != nullptr && unregisterFn != nullptr && get != nullptr;
  }
  ~Api() {
    if (handle != 0) (void)unregisterFn(handle);
  }
};

// This program's account as the remote server records a local caller.
MAGroupsEntry* newEntry(DmiHandle handle) {
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  auto* e = static_cast<MAGroupsEntry*>(DmiAlloc(sizeof(MAGroupsEntry), sys, nullptr));
  if (e == nullptr) return nullptr;
  *e = MAGroupsEntry{};
  e->handle = handle;
  e->rpc = DmiNewString("DCE", sys, nullptr);
  e->transport = DmiNewString("ncalrpc", sys, nullptr);
  const uint32_t uid = platform::CurrentUid();
  std::vector<uint32_t> gids;
  if (!platform::GroupsOfUser(uid, &gids)) gids.clear();
  const auto names = platform::CallerAccountNames(uid, gids, "Administrators");
  e->names = DmiNewStringList(static_cast<uint32_t>(names.size()), sys, nullptr);
  for (size_t i = 0; e->names != nullptr && i < names.size(); ++i)
    e->names->list[i] = names[i] ? DmiNewString(names[i]->c_str(), sys, nullptr) : nullptr;
  return e;
}

// Everything one policy's runs need, made in its child process.
struct Setup {
  Api direct;
  Api provider;
  const char* failed = nullptr;  // what did not work

  bool Make() {
    if (!direct.Bind(kLocalApiLibrary)) return fail("loading the local API");
    if (direct.registerFn(&direct.handle) != 0) return fail("registering with the local API");
    if (!provider.Bind(kSecureProviderLibrary)) return fail("loading the secure provider");
    auto init = provider.module.OrdinalAs<InitilaizeZellFn>(kOrdinalInitilaizeZell);
    auto insert =
        provider.module.OrdinalAs<InsertMAGroupsIntoTableFn>(kOrdinalInsertMAGroupsIntoTable);
    uint32_t policyGroup = 0;
    if (init == nullptr || insert == nullptr || init(&policyGroup) == 0) {
      return fail("starting the secure provider");
    }
    if (provider.registerFn(&provider.handle) != 0) return fail("registering with the provider");
    MAGroupsEntry* entry = newEntry(provider.handle);
    if (entry == nullptr || insert(entry) == 0) return fail("recording the caller");
    return true;
  }
  bool fail(const char* what) {
    failed = what;
    return false;
  }
};

void getAttribute(benchmark::State& state, Api* api) {
  for (auto _ : state) {
    DmiDataUnion* value = nullptr;
    const uint32_t status = api->get(api->handle, kComponent, kGroup, kAttribute, nullptr, &value);
    if (status != 0 || value == nullptr) {
      state.SkipWithError("the get failed");
      break;
    }
    (void)DmiFreeDataUnion(value, nullptr);
  }
}

// In a child: starts Kestrin under `v`'s policy, runs the direct and the
// provider's get, and writes their times (ns per call) to `report`.
[[noreturn]] void runVariant(const Variant& v, int report) {
  double times[2] = {0, 0};
  {
    Scratch scratch(v.extraRules);
    Kestrin kestrin;
    Setup setup;
    if (!scratch.ready() || !kestrin.Start()) {
      std::fprintf(stderr, "varnel_get: %s: starting Kestrin failed\n", v.name);
      kestrin.Stop();
      ::_exit(1);
    }
    if (!setup.Make()) {
      std::fprintf(stderr, "varnel_get: %s: %s failed\n", v.name, setup.failed);
      kestrin.Stop();
      ::_exit(1);
    }
    const std::string direct = std::string("BM_DirectGet/") + v.name;
    const std::string secured = std::string("BM_VarnelGet/") + v.name;
    benchmark::RegisterBenchmark(direct.c_str(), getAttribute, &setup.direct);
    benchmark::RegisterBenchmark(secured.c_str(), getAttribute, &setup.provider);
    RunTimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    (void)reporter.Time(direct, &times[0]);
    (void)reporter.Time(secured, &times[1]);
  }
  const bool written = ::write(report, times, sizeof times) == static_cast<ssize_t>(sizeof times);
  std::fflush(stdout);
  ::_exit(written ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  double ratios[2] = {0, 0};
  for (size_t i = 0; i < std::size(kVariants); ++i) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
      ::close(fds[0]);
      runVariant(kVariants[i], fds[1]);
    }
    ::close(fds[1]);
    double times[2] = {0, 0};
    const bool got = ::read(fds[0], times, sizeof times) == static_cast<ssize_t>(sizeof times);
    ::close(fds[0]);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "varnel_get: the %s runs failed\n", kVariants[i].name);
      return 1;
    }
    ratios[i] = times[0] > 0 ? times[1] / times[0] : 0;
  }
  if (ratios[0] > 0 && ratios[1] > 0) {
    std::printf("varnel_get: shipped %.3f more %.3f\n", ratios[0], ratios[1]);
  }
  benchmark::Shutdown();
  return 0;
}
