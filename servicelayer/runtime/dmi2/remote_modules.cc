/*
 * Loads remote-interface server modules into a fixed table of slots, then starts, stops and holds
 * them through functions each module exports. At start Dmi2Startup calls Dmi2LoadRpcModules, which
 * scans the registry's remoting types and loads each named module into the next free slot; it then
 * optionally holds calls, starts remote access when enabled, and loads the security provider. Only
 * slots below `loaded` are visited by start, stop and hold. The table's recursive mutex orders
 * every load, start, stop and hold, while the remote-access state is an atomic that readers query
 * without the lock.
 */
#include "servicelayer/runtime/dmi2/remote_modules.h"

#include <atomic>
#include <mutex>
#include <string>

#include "common/remoting_config.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/messages/event_messages.h"
#include "servicelayer/runtime/dmi2/extension_loading.h"

namespace {

constexpr char kServiceProviderKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider";
constexpr char kRemotingKey[] = "SOFTWARE\\Ombrel\\Halvard\\Current Version\\Service Provider\\Remoting";
constexpr char kStartupExport[] = "StartupDmiRpcServer";
constexpr char kShutdownExport[] = "ShutdownDmiRpcServer";
constexpr char kHoldExport[] = "DmiHoldRemoteCalls";

using StartupFn = int (*)();
using ShutdownFn = void (*)();
using HoldFn = void (*)(uint32_t hold);

// `started` becomes true only when the module's startup export returned nonzero, and false again
// only once its shutdown export ran.
struct Slot {
  platform::Module module;
  bool started = false;
};

struct ModuleTable {
  // Recursive because Dmi2StartRemoteAccess, Dmi2StopRemoteAccess and Dmi2ScanRpcModules hold it
  // while calling functions that lock it again.
  std::recursive_mutex lock;  // orders loads, starts and stops
  Slot slots[kDmi2MaxRpcModules];
  uint32_t loaded = 0;
};

ModuleTable& Table() {
  // Allocated on first use and never destroyed, so the table and its mutex stay usable even from
  // calls made while the process exits.
  static ModuleTable* table = new ModuleTable();  // modules stay for the process
  return *table;
}

std::atomic<uint32_t> g_state{kDmi2RemoteNeverStarted};
// May be set to null through Dmi2SetEventReporter; Report then drops events.
std::atomic<Dmi2EventFn> g_report{SlDbReportEvent};

void Report(uint32_t index) {
  Dmi2EventFn report = g_report.load();
  if (report != nullptr) report(index, nullptr);
}

}  // namespace

void Dmi2SetEventReporter(Dmi2EventFn report) { g_report.store(report); }

bool Dmi2IsRemotingEnabled() {
  // An absent value counts as enabled; only an existing 0 disables.
  const auto value = platform::RegGetDword(platform::kRegLocalMachine, kRemotingKey, "Enable at Startup");
  return !(value && *value == 0);
}

uint32_t Dmi2LoadRpcModule(const char* fileName, uint32_t slot) {
  // Rejected names and out-of-range slots return 0 without touching the table.
  if (fileName == nullptr || *fileName == '\0' || slot >= kDmi2MaxRpcModules) return 0;
  if (platform::LibraryNameProblem(fileName) != nullptr) return 0;
  // The library loads before the table lock is taken.
  platform::Module m = platform::Module::LoadSystemLibrary(fileName);
  if (!m.loaded()) return 0;
  ModuleTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.lock);
  t.slots[slot].module = std::move(m);
  // Reset so the new module gets its own startup call.
  t.slots[slot].started = false;
  return 1;
}

uint32_t Dmi2ScanRpcModules() {
  ModuleTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.lock);
  // Rescanning refills the table from slot 0.
  t.loaded = 0;
  bool named = false;
  CfgKey root = 0;
  if (CfgOpenRootKey(kServiceProviderKey, &root) == 0 && root != 0) {
    CfgStringList* types = nullptr;
    if (CfgListRemotingTypes(root, &types) == 0 && types != nullptr) {
      // Types beyond the first kDmi2MaxRpcModules loaded modules are ignored.
      for (uint32_t i = 0; i < types->count && t.loaded < kDmi2MaxRpcModules; ++i) {
        CfgString* module = nullptr;
        if (CfgGetRemotingModule(root, types->items[i], &module) != 0 || module == nullptr) continue;
        if (module->text != nullptr && *module->text != '\0') {
          // Set even when the load fails, so a registry that names only unloadable modules gets no
          // default and the scan returns 0.
          named = true;
          // The slot is the count so far, so a failed load leaves it for the next name: A fails,
          // then B loads into slot 0 and `loaded` becomes 1.
          t.loaded += Dmi2LoadRpcModule(module->text, t.loaded);
        }
        CfgFreeString(module);
      }
      CfgFreeStringList(types);
    }
    (void)CfgCloseKey(root);
  }
  if (!named) t.loaded = Dmi2LoadRpcModule(kDmi2DefaultRpcModule, 0);
  return t.loaded;
}

void Dmi2FreeRpcModules() {
  ModuleTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.lock);
  for (Slot& s : t.slots) {
    s.module = platform::Module();
    s.started = false;
  }
  t.loaded = 0;
}

uint32_t Dmi2LoadRpcModules() {
  if (Dmi2ScanRpcModules() != 0) return 1;
  Report(kEvRpcServerLoad);
  // Every slot is emptied after the event.
  Dmi2FreeRpcModules();
  return 0;
}

void Dmi2StartRpcServers() {
  ModuleTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.lock);
  for (uint32_t i = 0; i < t.loaded; ++i) {
    Slot& s = t.slots[i];
    // Already running modules are skipped, so a repeat call starts only the rest.
    if (s.started || !s.module.loaded()) continue;
    auto start = s.module.SymbolAs<StartupFn>(kStartupExport);
    if (start != nullptr && start() != 0) s.started = true;
  }
}

void Dmi2StopRpcServers() {
  ModuleTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.lock);
  for (uint32_t i = 0; i < t.loaded; ++i) {
    Slot& s = t.slots[i];
    if (!s.started) continue;
    auto stop = s.module.SymbolAs<ShutdownFn>(kShutdownExport);
    // A module without the shutdown export stays marked started.
    if (stop == nullptr) continue;
    stop();
    s.started = false;
  }
}

uint32_t Dmi2StartRemoteAccess() {
  ModuleTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.lock);
  Dmi2StartRpcServers();
  uint32_t running = 0;
  // Counts modules started by earlier calls too.
  for (uint32_t i = 0; i < t.loaded; ++i) running += t.slots[i].started ? 1 : 0;
  if (running != 0) {
    // When none runs the state is left as it was.
    g_state = kDmi2RemoteStarted;
  } else {
    Report(kEvRpcServerStart);
  }
  return running;
}

void Dmi2StopRemoteAccess() {
  ModuleTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.lock);
  Dmi2StopRpcServers();
  // Set to stopped whatever the individual stops did.
  g_state = kDmi2RemoteStopped;
}

uint32_t Dmi2GetRemoteState() { return g_state.load(); }

void Dmi2HoldRemoteCalls(bool hold) {
  ModuleTable& t = Table();
  std::lock_guard<std::recursive_mutex> lock(t.lock);
  for (uint32_t i = 0; i < t.loaded; ++i) {
    auto fn = t.slots[i].module.SymbolAs<HoldFn>(kHoldExport);
    if (fn != nullptr) fn(hold ? 1 : 0);
  }
}

void Dmi2Startup(bool holdRemoteCalls) {
  if (Dmi2LoadRpcModules() == 0) return;
  // Holding comes before any start so modules hold calls from the moment they serve.
  if (holdRemoteCalls) Dmi2HoldRemoteCalls(true);
  // With remoting disabled the modules stay loaded but unstarted and no provider loads; the
  // provider loads even when no module started.
  if (!Dmi2IsRemotingEnabled()) return;
  (void)Dmi2StartRemoteAccess();
  (void)Dmi2LoadSecurityProvider();
}
