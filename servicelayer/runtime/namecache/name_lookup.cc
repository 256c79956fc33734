/*
 * Installs the name cache into the object store's hooks and routes the runtime's row notifications
 * to row_notify, passing each block's bytes and length.
 */
#include "servicelayer/runtime/namecache/name_lookup.h"

#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/namecache/row_notify.h"

namespace {

uint32_t notifyPolicy(BlockView& block, int operation) {
  return NotifyPolicyCache(block.data(), block.length(), static_cast<uint32_t>(operation));
}
void notifyMonitor(BlockView& block, int operation) {
  NotifyMonitorCache(block.data(), block.length(), static_cast<uint32_t>(operation));
}

}  // namespace

void NameCacheInstallHooks() {
  NameCacheInstallDbHooks();
  // Starts from the current runtime hooks so that every member except the two notification ones
  // keeps its value.
  SlRuntimeHooks h = SlRuntime();
  h.pfnNotifyPolicyCache = notifyPolicy;
  h.pfnNotifyMonitorCache = notifyMonitor;
  SlSetRuntimeHooks(&h);
}
