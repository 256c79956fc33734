// NameCacheLookupCallback: the monitor's call-back for the names of a
// component, a group and an attribute (NameCacheLookupFn of
// dmi/monitor.h). Names are read in the system's language when the
// component has a variant of it ("iso8859-1" first, then "unicode"), else
// in the component's default variant, and are cached as the name cache
// keeps them. The command language and the matching switch are saved and
// put back on every path.
//
// Ownership: the names are allocated on the standard heap; the caller
// frees them with free. Thread-safety: takes the global lock unless
// `lockHeld` says the caller holds it; may be called from any thread.
#ifndef SERVICELAYER_RUNTIME_NAMECACHE_NAME_CALLBACK_H_
#define SERVICELAYER_RUNTIME_NAMECACHE_NAME_CALLBACK_H_

#include <cstdint>

// 1 with the asked names (an id of 0 asks for none; a name asked for is
// never null on success); 0 with all three outputs null when a name asked
// for cannot be read.
uint32_t NameCacheLookupCallback(uint32_t lockHeld, uint32_t compId, uint32_t groupId,
                                 uint32_t attrId, char** componentName, char** groupName,
                                 char** attributeName);

#endif  // SERVICELAYER_RUNTIME_NAMECACHE_NAME_CALLBACK_H_
