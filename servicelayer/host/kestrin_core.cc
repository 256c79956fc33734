#include "servicelayer/host/kestrin_core.h"

#include <atomic>


#include "servicelayer/db/database.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/host/sl_paths.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/dmi2/extension_loading.h"
#include "servicelayer/runtime/install/install_commands.h"
#include "servicelayer/runtime/install/mif_install.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/startup/core_start.h"
#include "servicelayer/runtime/startup/internal_commands.h"
#include "servicelayer/runtime/statistics/sl_counters.h"
#include "servicelayer/runtime/tasks/task_manager.h"
#include "servicelayer/runtime/trace/command_trace.h"

namespace {

// Counted at start under the global lock, read by the statistics thread.
std::atomic<uint32_t> gComponents{0};

void countComponentsDelta(int32_t delta) { gComponents.fetch_add(static_cast<uint32_t>(delta)); }

uint32_t start(const SrvStartParams* p) {
  SrvStartOptions o;
  o.ownMifPath = p->ownMifPath;
  o.reinstall = p->reinstall;
  o.recomputeChecksum = p->recomputeChecksum;
  o.shrink = p->shrink;
  o.dmiPath = gSlPaths.dmiPath;
  // The monitor and the provider start once the core is up; clients wait
  // for them (kestrin_dmi2.cc ends the wait).
  o.holdClients = Dmi2IsRemoteSecurityOn();
  return SrvStart(o);
}

uint32_t stop(int* allThreadsEnded) { return SrvStop(allThreadsEnded); }

void countComponents() {
  OsGlobalLockGuard lock;
  uint32_t n = 0;
  uint32_t id = 0;
  while (DbNextComponent(id, &id) != nullptr) ++n;
  gComponents.store(n);
  InstHooks h;  // the install commands keep the count current
  h.listAnswer = SrvInternalList;
  h.countComponents = countComponentsDelta;
  InstSetHooks(&h);
}

void statistics(uint32_t* counters, char* mifName, uint32_t cbName) {
  // In the order of the statistics block: accepted and refused commands,
  // queued tasks, delivered indications, management applications,
  // instrumentations, installed components.
  const uint32_t values[kSlStatCounterCount] = {
      StatGetAcceptedCount(), StatGetRefusedCount(), TmGetCount(),          StatGetIndicationCount(),
      StatGetMaCount(),       StatGetCiCount(),      gComponents.load()};
  for (uint32_t i = 0; i < kSlStatCounterCount; ++i) counters[i] = values[i];
  InstGetCurrentName(mifName, cbName);
}

void nameCacheClear() {
  OsGlobalLockGuard lock;
  NameCacheClear();
}

void databaseClose() {
  OsGlobalLockGuard lock;
  (void)DbClose(1);
}

const SlCoreHooks kCore = {kSlCoreHooksVersion, start,          stop,           countComponents,
                           statistics,          CmdTraceOpen,   CmdTraceClose,  nameCacheClear,
                           databaseClose};

}  // namespace

void KestrinSetCoreHooks() { (void)SlSetCoreHooks(&kCore); }
