/*
 * Keeps the process-wide language state in one static LanguageState and exposes it through getters
 * and setters, and through the object-store hooks that LangInstallDbHooks fills. The setters for
 * the match mode and the fallback status return the old value so a caller can put it back, as the
 * name callback's guard does.
 */
#include "servicelayer/runtime/response/language_state.h"

#include <string>

#include "servicelayer/db/db_hooks.h"
#include "servicelayer/db/db_lang_switch.h"
#include "servicelayer/mif/mif_parser.h"

namespace {

struct LanguageState {
  // Kept apart from current so that LangGetCurrent can return null for no language, while an empty
  // string stays a possible current language.
  bool hasCurrent = false;
  std::string current;
  int matchMode = 0;
  uint32_t fallbackStatus = 0;
};
LanguageState gLang;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// In the switch hooks a null text means clear, so the same member can restore "no language".
void setCurrentHook(const char* text, uint32_t length) {
  if (text == nullptr) {
    LangClearCurrent();
  } else {
    LangSetCurrent(text, length);
  }
}

}  // namespace

void LangSetCurrent(const char* text, uint32_t length) {
  // The buffer starts zeroed, so the normalised text reads as a terminated string when it is
  // assigned.
  char normalised[kMifLanguageSize] = {};
  gLang.hasCurrent = true;
  if (MifNormalizeLanguage(normalised, text, length) == 0) {
    gLang.current = normalised;
  } else {
    gLang.current.assign(text, length);
  }
}

void LangClearCurrent() {
  gLang.hasCurrent = false;
  gLang.current.clear();
}

const char* LangGetCurrent(uint32_t* length) {
  if (!gLang.hasCurrent) {
    *length = 0;
    return nullptr;
  }
  *length = static_cast<uint32_t>(gLang.current.size());
  return gLang.current.data();
}

int LangIsCurrent(const char* text, uint32_t length) {
  // With no current language, only a zero-length text counts as current.
  if (!gLang.hasCurrent) return length == 0 ? 1 : 0;
  if (length != gLang.current.size()) return 0;
  for (uint32_t i = 0; i < length; ++i) {
    // ASCII case is folded on both sides, so "EN" matches "en".
    if (lowerAscii(text[i]) != lowerAscii(gLang.current[i])) return 0;
  }
  return 1;
}

int LangSetMatchMode(int on) {
  const int old = gLang.matchMode;
  gLang.matchMode = on;
  return old;
}

uint32_t LangSetFallbackStatus(uint32_t value) {
  const uint32_t old = gLang.fallbackStatus;
  gLang.fallbackStatus = value;
  return old;
}

int LangGetMatchMode() { return gLang.matchMode; }
uint32_t LangGetFallbackStatus() { return gLang.fallbackStatus; }

void LangInstallDbHooks() {
  DbLanguageHooks lang{};
  lang.isCurrent = &LangIsCurrent;
  lang.getMatchMode = &LangGetMatchMode;
  lang.setFallbackStatus = &LangSetFallbackStatus;
  DbSetLanguageHooks(&lang);
  DbLanguageSwitchHooks sw{};
  sw.getMatchMode = &LangGetMatchMode;
  // The switch hook's setter returns nothing, so the lambda drops the previous value.
  sw.setMatchMode = [](int on) { (void)LangSetMatchMode(on); };
  sw.getCurrent = &LangGetCurrent;
  sw.setCurrent = &setCurrentHook;
  DbSetLanguageSwitchHooks(&sw);
}
