/*
 * Copies the current runtime hooks, overwrites four members with this folder's functions and
 * installs the copy, so members set elsewhere survive. The adapters turn the generic hook calls
 * into counter, version-string and cursor calls.
 */
#include "servicelayer/runtime/statistics/statistics_hooks.h"

#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/statistics/ma_cursors.h"
#include "servicelayer/runtime/statistics/sl_counters.h"
#include "servicelayer/runtime/statistics/version_reply.h"

namespace {

void statCount(SlCounter counter, int32_t delta) {
  switch (counter) {
    case SlCounter::kAccepted:
      // Accepted, refused and indication counts only grow: non-positive deltas are ignored.
      if (delta > 0) StatCountAccepted();
      break;
    case SlCounter::kRefused:
      if (delta > 0) StatCountRefused();
      break;
    case SlCounter::kIndications:
      if (delta > 0) StatCountIndication();
      break;
    case SlCounter::kMaCount:
      // Any non-negative delta counts as a registration, a negative one as a removal.
      StatCountMa(delta >= 0 ? 1 : -1);
      break;
    case SlCounter::kCiCount:
      StatCountCi(delta >= 0 ? 1 : -1);
      break;
  }
}

bool statVersionStrings(const uint8_t **version, const uint8_t **description) {
  // Both strings are empty before CmdInitVersionInfo succeeds and after CmdFreeVersionInfo; no
  // pointers are given then.
  if (CmdVersionString().empty() || CmdProviderDescription().empty()) return false;
  *version = CmdVersionString().data();
  *description = CmdProviderDescription().data();
  return true;
}

uint32_t statGetVersion(BlockView &block) {
  CmdGetVersion(block);
  return block.status();
}

}  // namespace

void StatInstallRuntimeHooks() {
  SlRuntimeHooks hooks = SlRuntime();
  hooks.pfnCount = statCount;
  hooks.pfnVersionStrings = statVersionStrings;
  hooks.pfnGetVersion = statGetVersion;
  hooks.pfnMaRegistrationGone = MaForgetCursors;
  SlSetRuntimeHooks(&hooks);
}
