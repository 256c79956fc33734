/*
 * Keeps one process-wide set of hook pointers whose defaults answer as if there were no current
 * language, no name cache and no type cache. The setters fill each pointer with the caller's
 * function, or the default when the caller's is null. As a result, DbLanguage and DbNameCache
 * never hand out a null pointer to call.
 */
#include "servicelayer/db/db_hooks.h"

namespace {

int noCurrentLanguage(const char*, uint32_t length) { return length == 0; }
int matchingOff() { return 0; }
uint32_t noFallback(uint32_t) { return 0; }
int cannotAnswerGroup(uint32_t, uint32_t, uint32_t*) { return 0; }
int cannotAnswerAttr(uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; }
const uint8_t* noClass(uint32_t, uint32_t) { return nullptr; }
void keepNoClass(uint32_t, uint32_t, const uint8_t*) {}

struct Hooks {
  DbLanguageHooks language{noCurrentLanguage, matchingOff, noFallback};
  DbNameCacheHooks nameCache{cannotAnswerGroup, cannotAnswerAttr, noClass, keepNoClass};
  // Unlike the other hooks this one has no default function, so DbClearAttrTypeCache must test it
  // before calling.
  void (*clearTypes)() = nullptr;
};

// A function-local static is built on its first call, so a setter run from another module's
// start-up code always finds it constructed.
Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

void DbSetLanguageHooks(const DbLanguageHooks* h) {
  DbLanguageHooks& l = hooks().language;
  // Each field is chosen on its own: a struct with only isCurrent set keeps the defaults for the
  // other two.
  l.isCurrent = h != nullptr && h->isCurrent != nullptr ? h->isCurrent : noCurrentLanguage;
  l.getMatchMode = h != nullptr && h->getMatchMode != nullptr ? h->getMatchMode : matchingOff;
  l.setFallbackStatus =
      h != nullptr && h->setFallbackStatus != nullptr ? h->setFallbackStatus : noFallback;
}

void DbSetNameCacheHooks(const DbNameCacheHooks* h) {
  DbNameCacheHooks& n = hooks().nameCache;
  n.nextGroupId = h != nullptr && h->nextGroupId != nullptr ? h->nextGroupId : cannotAnswerGroup;
  n.nextAttrId = h != nullptr && h->nextAttrId != nullptr ? h->nextAttrId : cannotAnswerAttr;
  n.getGroupClass = h != nullptr && h->getGroupClass != nullptr ? h->getGroupClass : noClass;
  n.setGroupClass = h != nullptr && h->setGroupClass != nullptr ? h->setGroupClass : keepNoClass;
}

// Passing null makes DbClearAttrTypeCache do nothing again.
void DbSetAttrTypeCacheClear(void (*clear)()) { hooks().clearTypes = clear; }

const DbLanguageHooks& DbLanguage() { return hooks().language; }
const DbNameCacheHooks& DbNameCache() { return hooks().nameCache; }

void DbClearAttrTypeCache() {
  if (hooks().clearTypes != nullptr) hooks().clearTypes();
}
