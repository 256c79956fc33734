/*
 * Answers the monitor's name requests. NameCacheLookupCallback clears the three outputs, takes the
 * global lock unless told it is held, and hands over to ncLookup. ncLookup saves the language
 * state in an NcLanguageSave, makes the component's system-language variant current, then asks the
 * name cache for the component, group and attribute names in that order. The saved state comes
 * back when the guard goes out of scope, on success and on failure alike.
 */
#include "servicelayer/runtime/namecache/name_callback.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/language.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/response/language_state.h"

namespace {

constexpr int kEncodingUnicode = 0;

// Saves the command language, the matching switch and the default-language
// status, and puts them back when it ends.
class NcLanguageSave {
 public:
  // The language text is copied because LangGetCurrent points into the shared state, which the
  // lookups below overwrite. Matching is switched on here, and its old value is kept for the
  // destructor.
  NcLanguageSave() {
    uint32_t n = 0;
    const char* text = LangGetCurrent(&n);
    hadLanguage_ = text != nullptr;
    if (hadLanguage_) saved_.assign(text, n);
    match_ = LangSetMatchMode(1);
    fallback_ = LangGetFallbackStatus();
  }
  ~NcLanguageSave() {
    if (hadLanguage_) {
      LangSetCurrent(saved_.data(), static_cast<uint32_t>(saved_.size()));
    } else {
      LangClearCurrent();
    }
    (void)LangSetMatchMode(match_);
    (void)LangSetFallbackStatus(fallback_);
  }
  NcLanguageSave(const NcLanguageSave&) = delete;
  NcLanguageSave& operator=(const NcLanguageSave&) = delete;

 private:
  std::string saved_;
  // When no language was current, the destructor clears the language instead of setting an empty
  // one.
  bool hadLanguage_ = false;
  int match_ = 0;
  uint32_t fallback_ = 0;
};

// Makes current the system-language variant of `component` that exists,
// else no language (the default variant).
void ncSelectSystemVariant(uint32_t component) {
  // The ISO-8859-1 system language is tried first, then the other encoding. If a system language
  // is missing, the search ends at once and no language is left current.
  for (int encoding : {kLangEncodingIso8859, kEncodingUnicode}) {
    const char* language = nullptr;
    if (LangGetSystemLanguage(&language, encoding) == 0 || language == nullptr) break;
    LangSetCurrent(language, static_cast<uint32_t>(std::strlen(language)));
    (void)LangSetFallbackStatus(0);
    // The fallback status was zeroed just before this lookup, so a nonzero value now means the
    // component answered from its default variant. Only an exact variant of this language stops
    // the search.
    if (DbFindComponent(component) != nullptr && LangGetFallbackStatus() == 0) return;
  }
  LangClearCurrent();
}

uint32_t ncLookup(uint32_t compId, uint32_t groupId, uint32_t attrId, char** componentName,
                  char** groupName, char** attributeName) {
  NcLanguageSave save;
  if (compId != 0) ncSelectSystemVariant(compId);
  bool ok = true;
  // Each later name is read only while the earlier ones succeeded. An id of 0 skips its name and
  // leaves that output null.
  if (compId != 0) ok = (*componentName = NameCacheGetComponentName(compId)) != nullptr;
  if (ok && groupId != 0) ok = (*groupName = NameCacheGetGroupName(compId, groupId)) != nullptr;
  if (ok && attrId != 0) {
    ok = (*attributeName = NameCacheGetAttrName(compId, groupId, attrId)) != nullptr;
  }
  if (ok) return 1;
  // On failure, every name already read is freed, so the caller sees all three outputs null and
  // owns nothing. Freeing a null output does nothing.
  for (char** name : {componentName, groupName, attributeName}) {
    std::free(*name);
    *name = nullptr;
  }
  return 0;
}

}  // namespace

uint32_t NameCacheLookupCallback(uint32_t lockHeld, uint32_t compId, uint32_t groupId,
                                 uint32_t attrId, char** componentName, char** groupName,
                                 char** attributeName) {
  *componentName = nullptr;
  *groupName = nullptr;
  *attributeName = nullptr;
  // A nonzero lockHeld means the caller holds the global lock already, so it is not taken again.
  if (lockHeld != 0) return ncLookup(compId, groupId, attrId, componentName, groupName,
                                     attributeName);
  OsGlobalLockGuard lock;
  return ncLookup(compId, groupId, attrId, componentName, groupName, attributeName);
}
