// The language state of the running command: the current language (the
// command's language normalised, empty when none), the language-variant
// matching switch, and the default-language status (0, or 2 when a text
// had to be taken from the default language). The object store reads it
// through its hooks (db_hooks.h, db_lang_switch.h), which
// LangInstallDbHooks fills.
//
// Thread-safety: one state for the process, touched under the global lock.
#ifndef SERVICELAYER_RUNTIME_RESPONSE_LANGUAGE_STATE_H_
#define SERVICELAYER_RUNTIME_RESPONSE_LANGUAGE_STATE_H_

#include <cstdint>

// Stores `text` (length bytes, no terminator) normalised ("en", "US" and
// "iso8859-1" for empty parts). A text that does not normalise is kept as
// given.
void LangSetCurrent(const char* text, uint32_t length);
void LangClearCurrent();
// The current language (*length bytes, no terminator), or null when none.
[[nodiscard]] const char* LangGetCurrent(uint32_t* length);
// Nonzero when `text` is the current language, without case; with no
// current language only the empty text is.
[[nodiscard]] int LangIsCurrent(const char* text, uint32_t length);
// Each returns the previous value.
int LangSetMatchMode(int on);
uint32_t LangSetFallbackStatus(uint32_t value);
[[nodiscard]] int LangGetMatchMode();
[[nodiscard]] uint32_t LangGetFallbackStatus();

// Fills the object store's language hooks with the functions above.
void LangInstallDbHooks();

#endif  // SERVICELAYER_RUNTIME_RESPONSE_LANGUAGE_STATE_H_
