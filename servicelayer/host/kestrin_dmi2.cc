// Kestrin's DMI 2.0 hooks: the host's table (sl_core_hooks.h) filled with
// the extension glue of servicelayer/runtime/dmi2.
#include "servicelayer/host/kestrin_dmi2.h"

#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/runtime/dmi2/extension_loading.h"

namespace {

// Remote access: nothing to start until the remote-interface modules come.
void noStartup() {}
uint32_t noStartRemote() { return 0; }
uint32_t gRemoteState = kSlRemoteNeverStarted;  // host and control threads, one at a time
void noStopRemote() { gRemoteState = kSlRemoteStopped; }
uint32_t remoteState() { return gRemoteState; }

SlDmi2Hooks makeHooks() {
  SlDmi2Hooks h{};
  h.version = kSlDmi2HooksVersion;
  h.pfnDmi2Startup = noStartup;
  h.pfnDmi2StartRemoteAccess = noStartRemote;
  h.pfnDmi2StopRemoteAccess = noStopRemote;
  h.pfnDmi2GetRemoteState = remoteState;
  // ---- The security provider and the monitor ----
  h.pfnDmi2LoadMonitor = Dmi2LoadMonitor;
  h.pfnDmi2UnloadMonitor = Dmi2UnloadMonitor;
  h.pfnDmi2UnloadSecurityProvider = Dmi2UnloadSecurityProvider;
  // ---- end ----
  return h;
}

const SlDmi2Hooks kDmi2 = makeHooks();

}  // namespace

void KestrinSetDmi2Hooks() { (void)SlSetDmi2Hooks(&kDmi2); }
