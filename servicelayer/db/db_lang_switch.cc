/*
 * DbLanguageScope saves the match mode and current language through the switch hooks when
 * constructed and writes both back when destroyed. SetMatchMode and SetCurrentCounted change them
 * in between. The hooks are held as a copy in a function-local static.
 */
#include "servicelayer/db/db_lang_switch.h"

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"

namespace {

DbLanguageSwitchHooks& hooks() {
  static DbLanguageSwitchHooks h;
  return h;
}

}  // namespace

void DbSetLanguageSwitchHooks(const DbLanguageSwitchHooks* h) {
  hooks() = h != nullptr ? *h : DbLanguageSwitchHooks{};
}

DbLanguageScope::DbLanguageScope() {
  const DbLanguageSwitchHooks& h = hooks();
  savedMatch_ = h.getMatchMode != nullptr ? h.getMatchMode() : 0;
  if (h.getCurrent != nullptr) {
    uint32_t length = 0;
    const char* text = h.getCurrent(&length);
    // A null text and an empty text differ here: hadCurrent_ records which one, so the destructor
    // passes null back to clear the language rather than setting "".
    hadCurrent_ = text != nullptr;
    if (hadCurrent_) savedCurrent_.assign(text, length);
  }
}

DbLanguageScope::~DbLanguageScope() {
  const DbLanguageSwitchHooks& h = hooks();
  if (h.setCurrent != nullptr) {
    h.setCurrent(hadCurrent_ ? savedCurrent_.data() : nullptr,
                 static_cast<uint32_t>(savedCurrent_.size()));
  }
  if (h.setMatchMode != nullptr) h.setMatchMode(savedMatch_);
}

void DbLanguageScope::SetMatchMode(int on) {
  if (hooks().setMatchMode != nullptr) hooks().setMatchMode(on);
}

void DbLanguageScope::SetCurrentCounted(const uint8_t* counted) {
  if (hooks().setCurrent == nullptr || counted == nullptr) return;
  uint32_t n = bytes::Get32(counted);
  // The size is capped at 508, then trailing NULs are dropped: size 4 holding "en" and two NULs
  // gives length 2.
  if (n > kDbStringMaxSize) n = kDbStringMaxSize;
  const char* text = reinterpret_cast<const char*>(counted + kDbStringHeader);
  while (n > 0 && text[n - 1] == '\0') --n;
  hooks().setCurrent(text, n);
}
