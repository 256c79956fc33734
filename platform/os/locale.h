// The system's language and territory, and Windows language ids, from the
// POSIX locale variables. The variables are read at every call (through
// env.h, so the same thread-safety holds); callers that want one answer for
// the process keep the first. Thread-safe.
//
// A locale name is language[_territory][.codeset][@modifier] ("-" also
// separates the territory). A language of other than two or three ASCII
// letters (as in "C", "C.UTF-8" and "POSIX") counts as no locale: English
// in the United States.
#ifndef PLATFORM_OS_LOCALE_H_
#define PLATFORM_OS_LOCALE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Language and territory of the system, from LC_ALL, else LC_MESSAGES, else LANG
// ("fr_FR.UTF-8" gives "FR" and "FR"; unset, empty, "C" and "POSIX" give "EN" and "US";
// a locale with no territory ("de") gives its language and the territory of that
// language's main country from a small table, else "US"). Two upper-case letters each.
std::string SystemLanguageAbbrev();
std::string SystemTerritoryAbbrev();
// The Windows language id of a locale name ("en_US.UTF-8" -> 1033 = 0x0409,
// "fr_FR" -> 1036, "de_DE" -> 1031, "ja_JP" -> 1041, "es_ES" -> 3082 (0x0C0A), "it_IT" -> 1040,
// "pt_BR" -> 1046, "zh_CN" -> 2052, "zh_TW" -> 1028, "ko_KR" -> 1042, "nl_NL" -> 1043, "sv_SE" -> 1053, ...;
// an unknown territory of a known language gives the language's primary id with SUBLANG_DEFAULT;
// unknown language -> 1033). Table-driven: one table {language, territory, id}.
// A name without territory gives the id of the language's main country.
uint16_t LanguageIdFromLocaleName(std::string_view name);
// The calling thread's language id: LanguageIdFromLocaleName of the system locale
// (same variables) unless SetThreadLanguageId changed it for this thread.
uint16_t ThreadLanguageId();
void SetThreadLanguageId(uint16_t id);

// The sub-language of SUBLANG_DEFAULT.
inline constexpr uint16_t kSubLanguageDefault = 1;

// Primary language of an id (id & 0x3FF), its sub-language (id >> 10), and
// the id of a pair.
[[nodiscard]] constexpr uint16_t PrimaryLanguageId(uint16_t id) {
  return static_cast<uint16_t>(id & 0x3FF);
}
[[nodiscard]] constexpr uint16_t SubLanguageId(uint16_t id) {
  return static_cast<uint16_t>(id >> 10);
}
[[nodiscard]] constexpr uint16_t MakeLanguageId(uint16_t primary, uint16_t sub) {
  return static_cast<uint16_t>(sub << 10 | primary);
}

}  // namespace platform

#endif  // PLATFORM_OS_LOCALE_H_
