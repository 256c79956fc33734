#include "servicelayer/runtime/namecache/name_lookup.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "servicelayer/db/object_lookup.h"
#include "servicelayer/platform/language.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/namecache/name_cache.h"
#include "servicelayer/runtime/namecache/row_notify.h"
#include "servicelayer/runtime/response/language_state.h"

namespace {

// Restores the command language, the matching switch and the fallback
// status on every way out.
class LanguageSave {
 public:
  LanguageSave() {
    uint32_t n = 0;
    const char* text = LangGetCurrent(&n);
    had_ = text != nullptr;
    if (had_) saved_.assign(text, n);
    match_ = LangSetMatchMode(1);
    fallback_ = LangGetFallbackStatus();
  }
  ~LanguageSave() {
    if (had_) {
      LangSetCurrent(saved_.data(), static_cast<uint32_t>(saved_.size()));
    } else {
      LangClearCurrent();
    }
    LangSetMatchMode(match_);
    LangSetFallbackStatus(fallback_);
  }
  LanguageSave(const LanguageSave&) = delete;
  LanguageSave& operator=(const LanguageSave&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
  int match_ = 0;
  uint32_t fallback_ = 0;
};

// Makes current a variant of `component` in the system language, first
// "iso8859-1", then "unicode"; a variant counts only when the lookup did
// not fall back to the default. Otherwise no language: the default variant.
void selectSystemVariant(uint32_t component) {
  for (int encoding : {kLangEncodingIso8859, 2}) {
    const char* lang = nullptr;
    if (!LangGetSystemLanguage(&lang, encoding) || lang == nullptr) continue;
    LangSetCurrent(lang, static_cast<uint32_t>(std::strlen(lang)));
    LangSetFallbackStatus(0);
    if (DbFindComponent(component) != nullptr && LangGetFallbackStatus() == 0) return;
  }
  LangClearCurrent();
}

uint32_t notifyPolicy(BlockView& block, int operation) {
  return NotifyPolicyCache(block.data(), block.length(), static_cast<uint32_t>(operation));
}
void notifyMonitor(BlockView& block, int operation) {
  NotifyMonitorCache(block.data(), block.length(), static_cast<uint32_t>(operation));
}

}  // namespace

int NameCacheLookupCallback(int lockHeld, uint32_t component, uint32_t group, uint32_t attribute,
                            char** componentName, char** groupName, char** attributeName) {
  if (!lockHeld) OsEnterGlobalLock();
  char* names[3] = {nullptr, nullptr, nullptr};
  bool ok = true;
  {
    LanguageSave save;
    if (component != 0) {
      selectSystemVariant(component);
      names[0] = NameCacheGetComponentName(component);
      ok = names[0] != nullptr;
      if (ok && group != 0) {
        names[1] = NameCacheGetGroupName(component, group);
        ok = names[1] != nullptr;
        if (ok && attribute != 0) {
          names[2] = NameCacheGetAttrName(component, group, attribute);
          ok = names[2] != nullptr;
        }
      }
    }
  }
  if (!lockHeld) OsLeaveGlobalLock();
  if (!ok) {
    for (char*& n : names) {
      std::free(n);
      n = nullptr;
    }
  }
  if (componentName != nullptr) *componentName = names[0];
  else std::free(names[0]);
  if (groupName != nullptr) *groupName = names[1];
  else std::free(names[1]);
  if (attributeName != nullptr) *attributeName = names[2];
  else std::free(names[2]);
  return ok ? 1 : 0;
}

void NameCacheInstallHooks() {
  NameCacheInstallDbHooks();
  SlRuntimeHooks h = SlRuntime();
  h.pfnNameCacheNextGroupId = NameCacheNextGroupId;
  h.pfnNameCacheNextAttrId = NameCacheNextAttrId;
  h.pfnNameCacheGetAttrName = NameCacheGetAttrName;
  h.pfnNotifyPolicyCache = notifyPolicy;
  h.pfnNotifyMonitorCache = notifyMonitor;
  SlSetRuntimeHooks(&h);
}
