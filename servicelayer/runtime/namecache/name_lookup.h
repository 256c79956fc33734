// The monitor's name call-back and the name cache's place in the command
// entry's seams (servicelayer/runtime/command/runtime_hooks.h).
//
// NameCacheLookupCallback may be called from any thread: it takes the
// global lock unless its caller says it holds it.
#ifndef SERVICELAYER_RUNTIME_NAMECACHE_NAME_LOOKUP_H_
#define SERVICELAYER_RUNTIME_NAMECACHE_NAME_LOOKUP_H_

#include <cstdint>

// The names of component, group and attribute (each asked for only when
// its id and the ids before it are nonzero), read from a variant in the
// system language ("iso8859-1", then "unicode"), else the component's
// default variant, and cached. The names are allocated with malloc and
// freed by the caller with free. 1 on success; 0 with every output null
// when a name asked for cannot be had. The command language and the
// matching switch are as before when it returns.
int NameCacheLookupCallback(int lockHeld, uint32_t component, uint32_t group, uint32_t attribute,
                            char** componentName, char** groupName, char** attributeName);

// Fills the name-cache and row-notification members of the command
// entry's runtime hooks and the object store's name-cache hooks.
void NameCacheInstallHooks();

#endif  // SERVICELAYER_RUNTIME_NAMECACHE_NAME_LOOKUP_H_
