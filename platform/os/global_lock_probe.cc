/*
 * Looks the probe up by name in the process's global symbol scope once, then asks it; no such
 * export means false.
 */
#include "platform/os/global_lock_probe.h"

#include <dlfcn.h>

namespace platform {

namespace {

using Probe = int (*)();

Probe findProbe() {
  return reinterpret_cast<Probe>(::dlsym(RTLD_DEFAULT, kGlobalLockProbeSymbol));
}

}  // namespace

bool CallerHoldsServiceGlobalLock() {
  static const Probe probe = findProbe();
  return probe != nullptr && probe() != 0;
}

}  // namespace platform
