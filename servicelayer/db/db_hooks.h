// The seams through which the object store consults modules built above
// it: the language state of the command in progress, the name cache, and
// the MIF compiler's attribute-type cache. Each module fills its hooks once
// at start; until then the store behaves as if there were no current
// language, no name cache and no type cache.
//
// Thread-safety: set before the database is used, read under the global
// lock.
#ifndef SERVICELAYER_DB_DB_HOOKS_H_
#define SERVICELAYER_DB_DB_HOOKS_H_

#include <cstdint>

struct DbLanguageHooks {
  // LangIsCurrent: nonzero when `text` (length bytes, no terminator) is the
  // current language, compared without case; with no current language
  // only the empty text is.
  int (*isCurrent)(const char* text, uint32_t length);
  // LangGetMatchMode: nonzero while language matching is on.
  int (*getMatchMode)();
  // LangSetFallbackStatus: sets the default-language status, returns the
  // previous value.
  uint32_t (*setFallbackStatus)(uint32_t value);
};

struct DbNameCacheHooks {
  // NameCacheNextGroupId / NameCacheNextAttrId: 1 with *next = the id after
  // the given one (the first for 0), or 0 when the cache cannot answer.
  int (*nextGroupId)(uint32_t component, uint32_t group, uint32_t* next);
  int (*nextAttrId)(uint32_t component, uint32_t group, uint32_t attribute, uint32_t* next);
  // NameCacheGetGroupClass: the cached counted class string, or null.
  const uint8_t* (*getGroupClass)(uint32_t component, uint32_t group);
  // NameCacheSetGroupClass: the cache keeps its own copy.
  void (*setGroupClass)(uint32_t component, uint32_t group, const uint8_t* classString);
};

// Null, or a hook left null, means "not there". The structs are copied.
void DbSetLanguageHooks(const DbLanguageHooks* hooks);
void DbSetNameCacheHooks(const DbNameCacheHooks* hooks);
// MifAttrTypeCacheClear, called by DbResetCaches.
void DbSetAttrTypeCacheClear(void (*clear)());

// What the store uses (the defaults when nothing was set).
[[nodiscard]] const DbLanguageHooks& DbLanguage();
[[nodiscard]] const DbNameCacheHooks& DbNameCache();
void DbClearAttrTypeCache();

#endif  // SERVICELAYER_DB_DB_HOOKS_H_
