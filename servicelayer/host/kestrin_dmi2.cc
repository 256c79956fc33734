#include "servicelayer/host/kestrin_dmi2.h"

#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/runtime/dmi2/remote_modules.h"

namespace {

static_assert(kDmi2RemoteNeverStarted == kSlRemoteNeverStarted && kDmi2RemoteStarted == kSlRemoteStarted &&
              kDmi2RemoteStopped == kSlRemoteStopped);

// The monitor and the security provider's unloading come with their own
// glue; until then they do nothing.
uint32_t loadMonitor() { return 1; }
void noOp() {}

const SlDmi2Hooks kDmi2 = {kSlDmi2HooksVersion, Dmi2Startup,       loadMonitor,
                           Dmi2StartRemoteAccess, Dmi2StopRemoteAccess, noOp,
                           noOp,                Dmi2GetRemoteState};

}  // namespace

void KestrinSetDmi2Hooks() { (void)SlSetDmi2Hooks(&kDmi2); }
