#include "servicelayer/host/kestrin_core.h"

#include "servicelayer/db/database.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/host/sl_paths.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/install/mif_install.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/startup/core_start.h"
#include "servicelayer/runtime/trace/command_trace.h"

namespace {

uint32_t gComponents = 0;

uint32_t start(const SrvStartParams* p) {
  SrvStartOptions o;
  o.ownMifPath = p->ownMifPath;
  o.reinstall = p->reinstall;
  o.recomputeChecksum = p->recomputeChecksum;
  o.shrink = p->shrink;
  o.dmiPath = gSlPaths.dmiPath;
  return SrvStart(o);
}

uint32_t stop(int* allThreadsEnded) { return SrvStop(allThreadsEnded); }

void countComponents() {
  OsGlobalLockGuard lock;
  uint32_t n = 0;
  uint32_t id = 0;
  while (DbNextComponent(id, &id) != nullptr) ++n;
  gComponents = n;
}

void statistics(uint32_t* counters, char* mifName, uint32_t cbName) {
  // The command counters are the statistics module's; the core gives the
  // name of the MIF being installed.
  for (uint32_t i = 0; i < kSlStatCounterCount; ++i) counters[i] = 0;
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
