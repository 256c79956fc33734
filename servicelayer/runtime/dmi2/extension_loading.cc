#include "servicelayer/runtime/dmi2/extension_loading.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dmi/monitor.h"
#include "dmi/policy_row_values.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "servicelayer/messages/event_messages.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/audit/audit_hooks.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/install/install_commands.h"
#include "servicelayer/runtime/namecache/name_callback.h"
#include "servicelayer/runtime/namecache/row_notify.h"

namespace {

using InitProviderFn = uint32_t (*)(uint32_t* policyGroupId);
using ClassTableUpdateFn = uint32_t (*)(uint32_t component, uint32_t change);

struct Dmi2Extensions {
  platform::Module provider;
  platform::Module monitor;
  MonitorTerminateFn terminate = nullptr;  // host thread only
  // Guarded by the global lock: what the task thread calls.
  SlRowNotifyTargets targets;
  ClassTableUpdateFn classTableUpdate = nullptr;
};

Dmi2Extensions& ext() {
  static Dmi2Extensions e;
  return e;
}

std::string dmi2LibraryName(const char* builtIn, [[maybe_unused]] const char* testVariable) {
#ifdef KESTRIN_TEST_HOOKS
  const char* name = std::getenv(testVariable);
  if (name != nullptr && *name != '\0') return name;
#endif
  return builtIn;
}

// The install commands' class-table hook: the provider's entry, when set.
void dmi2UpdateClassTable(uint32_t component, uint32_t change) {
  OsAssertGlobalLockHeld();
  if (ext().classTableUpdate != nullptr) (void)ext().classTableUpdate(component, change);
}

// Publishes the entry points. REQUIRES: the global lock.
void dmi2Publish() {
  Dmi2Extensions& e = ext();
  SlSetRowNotifyTargets(&e.targets);
  InstHooks h = InstGetHooks();
  h.updateClassTable = e.classTableUpdate != nullptr ? dmi2UpdateClassTable : nullptr;
  InstSetHooks(&h);
}

void dmi2SetProviderEntries(PolicyRowUpdateFn policy, uint32_t group, ClassTableUpdateFn table) {
  OsGlobalLockGuard lock;
  Dmi2Extensions& e = ext();
  e.targets.policyUpdate = policy;
  e.targets.policyGroup = group;
  e.classTableUpdate = table;
  dmi2Publish();
}

void dmi2SetMonitorEntries(PolicyRowUpdateFn update, uint32_t group, MonitorAudOrIndFn audit) {
  OsGlobalLockGuard lock;
  Dmi2Extensions& e = ext();
  e.targets.monitorUpdate = update;
  e.targets.loggingGroup = group;
  dmi2Publish();
  AuditSetMonitor(audit);
}

// Runs `body` on a thread of its own and waits for it: the libraries'
// per-thread state (their last-error words, loader texts) then lives and
// ends with that thread, never with the host's main thread, whose
// thread-local blocks of libraries loaded after it started the sanitizers'
// leak check at exit cannot walk.
template <typename R>
R dmi2OnOwnThread(R (*body)()) {
  R result{};
  platform::Thread t;
  if (!t.Start([&] { result = body(); }) || !t.Join()) return body();
  return result;
}

uint32_t dmi2LoadSecurityProvider();
int dmi2UnloadSecurityProvider();
uint32_t dmi2LoadMonitor();
int dmi2UnloadMonitor();

}  // namespace

bool Dmi2IsRemoteSecurityOn() {
  const auto value =
      platform::RegGetDword(platform::kRegLocalMachine, kDmi2SecurityKey, kDmi2RemoteSecurityValue);
  return !(value && *value == 0);
}

uint32_t Dmi2LoadSecurityProvider() { return dmi2OnOwnThread(dmi2LoadSecurityProvider); }
void Dmi2UnloadSecurityProvider() { (void)dmi2OnOwnThread(dmi2UnloadSecurityProvider); }
uint32_t Dmi2LoadMonitor() { return dmi2OnOwnThread(dmi2LoadMonitor); }
void Dmi2UnloadMonitor() { (void)dmi2OnOwnThread(dmi2UnloadMonitor); }

namespace {

uint32_t dmi2LoadSecurityProvider() {
  Dmi2Extensions& e = ext();
  e.provider = platform::Module::LoadSystemLibrary(
      dmi2LibraryName(kDmi2SecurityProviderLibrary, "KESTRIN_TEST_SECURITY_PROVIDER"));
  auto policy = e.provider.SymbolAs<PolicyRowUpdateFn>("UpdatePolicyCacheAfterCommand");
  auto table = e.provider.SymbolAs<ClassTableUpdateFn>("UpdateClassTableAfterCommand");
  auto init = e.provider.SymbolAs<InitProviderFn>("InitilaizeZell");
  uint32_t policyGroup = 0;
  // The provider reads its policy through the local API: no lock held.
  if (!e.provider.loaded() || policy == nullptr || table == nullptr || init == nullptr ||
      init(&policyGroup) == 0) {
    dmi2SetProviderEntries(nullptr, 0, nullptr);
    e.provider.Close();
    SlEvent(kEvSecurityProviderInit, nullptr);
    return 0;
  }
  if (policyGroup == 0) {
    dmi2SetProviderEntries(nullptr, 0, nullptr);
  } else {
    dmi2SetProviderEntries(policy, policyGroup, table);
  }
  return 1;
}

int dmi2UnloadSecurityProvider() {
  dmi2SetProviderEntries(nullptr, 0, nullptr);
  ext().provider.Close();
  return 0;
}

#ifdef KESTRIN_TEST_HOOKS
// The longest the monitor's start waits for its test gate.
constexpr uint32_t kTestMonitorGateMs = 60000;
constexpr uint32_t kTestMonitorGatePollMs = 20;

// Holds the monitor's start while KESTRIN_TEST_MONITOR_GATE names a path
// that does not exist: "<path>.reached" is made first, then the start goes
// on once the path exists (at most kTestMonitorGateMs).
void dmi2TestMonitorGate() {
  const char* gate = std::getenv("KESTRIN_TEST_MONITOR_GATE");
  if (gate == nullptr || *gate == '\0') return;
  std::error_code ec;
  std::ofstream(std::string(gate) + ".reached") << "reached\n";
  for (uint32_t waited = 0; waited < kTestMonitorGateMs && !std::filesystem::exists(gate, ec);
       waited += kTestMonitorGatePollMs) {
    platform::SleepMs(kTestMonitorGatePollMs);
  }
}
#endif

uint32_t dmi2LoadMonitor() {
  if (!Dmi2IsRemoteSecurityOn()) return 1;
#ifdef KESTRIN_TEST_HOOKS
  dmi2TestMonitorGate();
#endif
  Dmi2Extensions& e = ext();
  e.monitor = platform::Module::LoadSystemLibrary(
      dmi2LibraryName(kMonitorLibraryName, "KESTRIN_TEST_MONITOR"));
  if (!e.monitor.loaded()) return 1;
  uint32_t loggingGroup = 0;
  // Init reads the logging rows through the local API: no lock held. A
  // monitor without Init runs uninitialised.
  auto init = e.monitor.SymbolAs<MonitorInitFn>(kMonitorInitSymbol);
  if (init != nullptr && init(1, 0, AuditDeliverIndicationCallback, AuditClientIdentityCallback,
                              NameCacheLookupCallback, &loggingGroup) == 0) {
    return 0;
  }
  e.terminate = e.monitor.SymbolAs<MonitorTerminateFn>(kMonitorTerminateSymbol);
  dmi2SetMonitorEntries(e.monitor.SymbolAs<PolicyRowUpdateFn>(kMonitorUpdateCacheSymbol),
                        loggingGroup,
                        e.monitor.SymbolAs<MonitorAudOrIndFn>(kMonitorAudOrIndSymbol));
  return 1;
}

int dmi2UnloadMonitor() {
  Dmi2Extensions& e = ext();
  dmi2SetMonitorEntries(nullptr, 0, nullptr);
  // Terminate unregisters the monitor's handle through the local API: no
  // lock held.
  if (e.terminate != nullptr) e.terminate();
  e.terminate = nullptr;
  e.monitor.Close();
  return 0;
}

}  // namespace
