/*
 * Holds the core and DMI 2.0 hook tables that the host calls through, starting from empty built-in
 * tables. A setter refuses a table of another version and goes back to the defaults on null.
 * SlCore and SlDmi2 return whichever table is current.
 */
#include "servicelayer/host/sl_core_hooks.h"

#include <atomic>
#include <cstring>

#include "platform/os/file.h"

namespace {

uint32_t emptySrvStart(const SrvStartParams*) { return 0; }
uint32_t emptySrvStop(int* allThreadsEnded) {
  *allThreadsEnded = 1;
  return 0;
}
void emptyCountComponents() {}
void emptyGetStatistics(uint32_t* counters, char* mifName, uint32_t cbName) {
  for (uint32_t i = 0; i < kSlStatCounterCount; ++i) counters[i] = 0;
  // The name is cleared only when the buffer has room for its terminator.
  if (cbName > 0) mifName[0] = '\0';
}
// Without the core's trace the file is only checked to be writable.
int emptyTraceOpen(const char* path) {
  // kOpenAlways creates the file, with mode 0644, when it is missing, so the check passes for a
  // path that can be made.
  platform::UniqueFile f(platform::FileOpen(path, platform::FileAccess::kWrite,
                                            platform::FileDisposition::kOpenAlways, 0644));
  return f.valid() ? 1 : 0;
}
void emptyNoOp() {}

// The empty glue's only state. It reads never-started until a stop and stopped after one; a start
// reports 0 modules and leaves it as it is.
std::atomic<uint32_t> gRemoteState{kSlRemoteNeverStarted};
uint32_t emptyStartRemote() { return 0; }
void emptyStopRemote() { gRemoteState = kSlRemoteStopped; }
uint32_t emptyLoadMonitor() { return 1; }
uint32_t emptyRemoteState() { return gRemoteState; }

// These are positional, so the order must follow the members: version, start, stop, count,
// statistics, trace open, trace close, name cache clear, database close.
const SlCoreHooks kEmptyCore = {kSlCoreHooksVersion, emptySrvStart,   emptySrvStop,
                                emptyCountComponents, emptyGetStatistics, emptyTraceOpen,
                                emptyNoOp,           emptyNoOp,        emptyNoOp};
// The order is version, startup, load monitor, start remote, stop remote, unload security
// provider, unload monitor, remote state.
const SlDmi2Hooks kEmptyDmi2 = {kSlDmi2HooksVersion, emptyNoOp, emptyLoadMonitor,
                                emptyStartRemote,    emptyStopRemote, emptyNoOp,
                                emptyNoOp,           emptyRemoteState};

const SlCoreHooks* gCore = &kEmptyCore;
const SlDmi2Hooks* gDmi2 = &kEmptyDmi2;

}  // namespace

bool SlSetCoreHooks(const SlCoreHooks* hooks) {
  // A refused table leaves the current one in place.
  if (hooks != nullptr && hooks->version != kSlCoreHooksVersion) return false;
  gCore = hooks != nullptr ? hooks : &kEmptyCore;
  return true;
}

bool SlSetDmi2Hooks(const SlDmi2Hooks* hooks) {
  if (hooks != nullptr && hooks->version != kSlDmi2HooksVersion) return false;
  gDmi2 = hooks != nullptr ? hooks : &kEmptyDmi2;
  return true;
}

const SlCoreHooks& SlCore() { return *gCore; }
const SlDmi2Hooks& SlDmi2() { return *gDmi2; }
