/*
 * Keeps one hook table in a file-local global. SlSetRuntimeHooks replaces it whole and SlRuntime
 * reads it. SlCount and SlEvent call their member only when it is set.
 */
#include "servicelayer/runtime/command/runtime_hooks.h"

namespace {
SlRuntimeHooks gHooks;
}  // namespace

bool SlSetRuntimeHooks(const SlRuntimeHooks* hooks) {
  if (hooks == nullptr) {
    gHooks = SlRuntimeHooks{};
    return true;
  }
  if (hooks->version != kSlRuntimeHooksVersion) return false;
  gHooks = *hooks;
  return true;
}

const SlRuntimeHooks& SlRuntime() { return gHooks; }

void SlCount(SlCounter counter, int32_t delta) {
  if (gHooks.pfnCount != nullptr) gHooks.pfnCount(counter, delta);
}

void SlEvent(uint32_t index, const char* text) {
  if (gHooks.pfnReportEvent != nullptr) gHooks.pfnReportEvent(index, text);
}
