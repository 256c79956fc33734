// The name cache's place in the seams: the object store's name-cache hooks
// (its next-id and name lookups) and the row notifications of the command
// entry's runtime hooks (servicelayer/runtime/command/runtime_hooks.h).
#ifndef SERVICELAYER_RUNTIME_NAMECACHE_NAME_LOOKUP_H_
#define SERVICELAYER_RUNTIME_NAMECACHE_NAME_LOOKUP_H_

// Fills the object store's name-cache hooks and the row-notification
// members of the command entry's runtime hooks. At start, before the task
// thread runs.
void NameCacheInstallHooks();

#endif  // SERVICELAYER_RUNTIME_NAMECACHE_NAME_LOOKUP_H_
