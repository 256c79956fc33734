// The seam through which the merges and the exporter switch the command
// language: language matching on or off, and which language is current.
// The language module fills the hooks at start; until then (or with a hook
// left null) matching reads as off, there is no current language, and the
// setters do nothing.
//
// DbLanguageScope remembers the switch and the current language when it is
// made and puts both back when it ends, so every way out of a merge or an
// export restores them.
//
// Thread-safety: hooks set before the database is used, read under the
// global lock.
#ifndef SERVICELAYER_DB_DB_LANG_SWITCH_H_
#define SERVICELAYER_DB_DB_LANG_SWITCH_H_

#include <cstdint>
#include <string>

struct DbLanguageSwitchHooks {
  // LangGetMatchMode / LangSetMatchMode.
  int (*getMatchMode)() = nullptr;
  void (*setMatchMode)(int on) = nullptr;
  // LangGetCurrent: the current language text (*length bytes, no
  // terminator), or null when none is set. LangSetCurrent: makes the text
  // current; null clears it.
  const char* (*getCurrent)(uint32_t* length) = nullptr;
  void (*setCurrent)(const char* text, uint32_t length) = nullptr;
};
// Null resets to none. The struct is copied.
void DbSetLanguageSwitchHooks(const DbLanguageSwitchHooks* hooks);

class DbLanguageScope {
 public:
  DbLanguageScope();
  ~DbLanguageScope();
  DbLanguageScope(const DbLanguageScope&) = delete;
  DbLanguageScope& operator=(const DbLanguageScope&) = delete;

  void SetMatchMode(int on);
  // Makes the counted language string current (its terminating NULs are
  // not part of the text).
  void SetCurrentCounted(const uint8_t* counted);

 private:
  int savedMatch_ = 0;
  bool hadCurrent_ = false;
  std::string savedCurrent_;
};

#endif  // SERVICELAYER_DB_DB_LANG_SWITCH_H_
