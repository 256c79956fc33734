// The name cache: for every installed component its groups (sorted by id,
// with their class strings) and their attributes, and the names of
// components, groups and attributes once somebody asked for them. It
// answers the object store's walks to the next group and attribute
// (servicelayer/db/db_hooks.h) and the name requests of the audit and the
// monitor.
//
// States: off (nothing cached; every lookup falls through to the
// database) -> NameCacheBuild -> on; an allocation failure marks it
// incomplete, and from then on the next-id walks do not answer (the store
// scans the database) until the next build. Installs and uninstalls keep
// it current.
//
// Names are read with the language of the command in progress; a name of a
// variant whose encoding is "unicode" is converted to ISO-8859-1 ('?' for
// characters above 255).
//
// Ownership: the Get*Name functions return copies from the standard heap
// (std::free them); NameCacheGetGroupClass returns the cache's own counted
// string, valid until the group's entry is removed or the cache cleared.
//
// Thread-safety: none; every caller holds the global lock (the monitor's
// call-back takes it unless its caller says it holds it already).
#ifndef SERVICELAYER_RUNTIME_NAMECACHE_NAME_CACHE_H_
#define SERVICELAYER_RUNTIME_NAMECACHE_NAME_CACHE_H_

#include <cstdint>

// Switches the cache on and adds every component with all its groups and
// attributes. Returns 1, or 0 when it is incomplete.
int NameCacheBuild();
// Removes everything and switches the cache off.
void NameCacheClear();
// True between a build and a clear.
[[nodiscard]] bool NameCacheIsOn();
[[nodiscard]] bool NameCacheIsComplete();

// Adding: an existing entry only takes the name when one is given (null:
// none). Each returns 1, or 0 when an allocation failed (the cache is then
// incomplete). They do nothing while the cache is off.
int NameCacheAddComponentTree(uint32_t component);
int NameCacheAddComponent(uint32_t component, const char* name);
int NameCacheAddGroup(uint32_t component, uint32_t group, const char* name);
int NameCacheAddAttr(uint32_t component, uint32_t group, uint32_t attribute, const char* name);
// Adds the group's attributes from the database.
int NameCacheAddGroupAttrs(uint32_t component, uint32_t group);
// Adds the group and its attributes from the database.
int NameCacheInsertGroup(uint32_t component, uint32_t group);
// Keeps a copy of `classString` (counted) for a group the cache knows.
void NameCacheSetGroupClass(uint32_t component, uint32_t group, const uint8_t* classString);

// With `namesOnly` the entries stay and only their cached names go (after a
// language change); otherwise the entries go.
void NameCacheRemoveComponent(uint32_t component, bool namesOnly);
void NameCacheRemoveGroup(uint32_t component, uint32_t group, bool namesOnly);

// Copies of the names (cached, or read from the database and then
// cached), or null when there is none.
[[nodiscard]] char* NameCacheGetComponentName(uint32_t component);
[[nodiscard]] char* NameCacheGetGroupName(uint32_t component, uint32_t group);
[[nodiscard]] char* NameCacheGetAttrName(uint32_t component, uint32_t group, uint32_t attribute);
[[nodiscard]] const uint8_t* NameCacheGetGroupClass(uint32_t component, uint32_t group);

// 1 with *next = the id after the given one (the first for 0; 0 when there
// is none), or 0 when the cache is off or incomplete or does not know the
// component (or group).
int NameCacheNextGroupId(uint32_t component, uint32_t group, uint32_t* next);
int NameCacheNextAttrId(uint32_t component, uint32_t group, uint32_t attribute, uint32_t* next);

// How many times a name was read from the database (tests and statistics).
[[nodiscard]] uint64_t NameCacheDatabaseReads();

// Fills the object store's name-cache hooks with this cache.
void NameCacheInstallDbHooks();

#endif  // SERVICELAYER_RUNTIME_NAMECACHE_NAME_CACHE_H_
