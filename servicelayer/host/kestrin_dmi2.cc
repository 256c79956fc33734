// Kestrin's DMI 2.0 hooks: the host's table (sl_core_hooks.h) filled with
// the extension glue of servicelayer/runtime/dmi2.
#include "servicelayer/host/kestrin_dmi2.h"

#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/runtime/dmi2/extension_loading.h"
#include "servicelayer/runtime/dmi2/remote_modules.h"
#include "servicelayer/runtime/startup/core_start.h"

namespace {

static_assert(kDmi2RemoteNeverStarted == kSlRemoteNeverStarted && kDmi2RemoteStarted == kSlRemoteStarted &&
              kDmi2RemoteStopped == kSlRemoteStopped);

// The monitor starts after the remote modules (while "RemoteSecurity" is
// on): what they forward waits for it.
void startRemoteModulesHoldingCalls() { Dmi2Startup(Dmi2IsRemoteSecurityOn()); }

// The host loads the monitor last, after the remote modules and the
// security provider: from then on (up or failed) the clients are served,
// those of other processes and the remote callers alike.
uint32_t loadMonitorThenServeClients() {
  const uint32_t rc = Dmi2LoadMonitor();
  SrvServeClients();
  Dmi2HoldRemoteCalls(false);
  return rc;
}

SlDmi2Hooks makeHooks() {
  SlDmi2Hooks h{};
  h.version = kSlDmi2HooksVersion;
  // ---- The remote-interface modules and remote access ----
  h.pfnDmi2Startup = startRemoteModulesHoldingCalls;
  h.pfnDmi2StartRemoteAccess = Dmi2StartRemoteAccess;
  h.pfnDmi2StopRemoteAccess = Dmi2StopRemoteAccess;
  h.pfnDmi2GetRemoteState = Dmi2GetRemoteState;
  // ---- The security provider and the monitor ----
  h.pfnDmi2LoadMonitor = loadMonitorThenServeClients;
  h.pfnDmi2UnloadMonitor = Dmi2UnloadMonitor;
  h.pfnDmi2UnloadSecurityProvider = Dmi2UnloadSecurityProvider;
  return h;
}

const SlDmi2Hooks kDmi2 = makeHooks();

}  // namespace

void KestrinSetDmi2Hooks() { (void)SlSetDmi2Hooks(&kDmi2); }
