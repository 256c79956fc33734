/*
 * Maps POSIX locale names to two-letter language and territory codes and to Windows language ids
 * through one table of language, territory and id rows. ParseLocaleName splits a name into a
 * lower-case language and an upper-case territory. Lookups scan the table in order, so the first
 * row of a language serves as its default. The system name is the first non-empty one of LC_ALL,
 * LC_MESSAGES and LANG, read again on each call, and a per-thread override set by
 * SetThreadLanguageId wins over it in ThreadLanguageId.
 */
#include "platform/os/locale.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/os/env.h"
#include "platform/os/text.h"

namespace platform {

namespace {

constexpr uint16_t kEnglishUnitedStates = 0x0409;

struct LocaleEntry {
  const char* language;   // lower case
  const char* territory;  // upper case
  uint16_t id;
};

// The first row of a language is its main country.
constexpr LocaleEntry kLocales[] = {
    {"en", "US", 0x0409}, {"en", "GB", 0x0809}, {"en", "AU", 0x0C09}, {"en", "CA", 0x1009},
    {"en", "NZ", 0x1409}, {"en", "IE", 0x1809}, {"en", "ZA", 0x1C09},
    {"fr", "FR", 0x040C}, {"fr", "BE", 0x080C}, {"fr", "CA", 0x0C0C}, {"fr", "CH", 0x100C},
    {"fr", "LU", 0x140C},
    {"de", "DE", 0x0407}, {"de", "CH", 0x0807}, {"de", "AT", 0x0C07}, {"de", "LU", 0x1007},
    {"de", "LI", 0x1407},
    {"es", "ES", 0x0C0A}, {"es", "MX", 0x080A}, {"es", "CO", 0x240A}, {"es", "AR", 0x2C0A},
    {"es", "CL", 0x340A},
    {"it", "IT", 0x0410}, {"it", "CH", 0x0810},
    {"pt", "PT", 0x0816}, {"pt", "BR", 0x0416},
    {"nl", "NL", 0x0413}, {"nl", "BE", 0x0813},
    {"sv", "SE", 0x041D}, {"sv", "FI", 0x081D},
    {"zh", "CN", 0x0804}, {"zh", "TW", 0x0404}, {"zh", "HK", 0x0C04}, {"zh", "SG", 0x1004},
    {"zh", "MO", 0x1404},
    {"ar", "SA", 0x0401}, {"ar", "EG", 0x0C01},
    {"ja", "JP", 0x0411}, {"ko", "KR", 0x0412}, {"da", "DK", 0x0406}, {"fi", "FI", 0x040B},
    {"nb", "NO", 0x0414}, {"nn", "NO", 0x0814}, {"no", "NO", 0x0414}, {"ru", "RU", 0x0419},
    {"pl", "PL", 0x0415}, {"cs", "CZ", 0x0405}, {"sk", "SK", 0x041B}, {"hu", "HU", 0x040E},
    {"el", "GR", 0x0408}, {"tr", "TR", 0x041F}, {"he", "IL", 0x040D}, {"th", "TH", 0x041E},
    {"ca", "ES", 0x0403}, {"uk", "UA", 0x0422}, {"ro", "RO", 0x0418}, {"hr", "HR", 0x041A},
    {"sl", "SI", 0x0424}, {"bg", "BG", 0x0402}, {"et", "EE", 0x0425}, {"lv", "LV", 0x0426},
    {"lt", "LT", 0x0427}, {"id", "ID", 0x0421}, {"vi", "VN", 0x042A}, {"hi", "IN", 0x0439},
};

// Language (lower case) and territory (upper case) of a locale name; an
// empty language means no usable locale, an empty territory none given.
struct LocaleParts {
  std::string language;
  std::string territory;
};

// Accepts only ASCII letters of either case. The empty string passes, so callers check lengths
// themselves.
bool AllLetters(std::string_view s) {
  for (char c : s) {
    if (AsciiToLower(c) < 'a' || AsciiToLower(c) > 'z') return false;
  }
  return true;
}

LocaleParts ParseLocaleName(std::string_view name) {
  LocaleParts parts;
  // The language ends at the first "_", "-", "." or "@", or at the end of the name. "fr_FR.UTF-8"
  // gives "fr", while "C.UTF-8" gives "C", which the length check then rejects.
  const size_t languageEnd = std::min(name.find_first_of("_-.@"), name.size());
  const std::string_view language = name.substr(0, languageEnd);
  if (language.size() < 2 || language.size() > 3 || !AllLetters(language)) return parts;
  for (char c : language) parts.language.push_back(AsciiToLower(c));
  // A territory is read only after "_" or "-", never after "." or "@". "fr_FR.UTF-8" yields "FR",
  // while "es_419" drops its non-letter territory and keeps the language.
  if (languageEnd < name.size() && (name[languageEnd] == '_' || name[languageEnd] == '-')) {
    std::string_view territory = name.substr(languageEnd + 1);
    territory = territory.substr(0, std::min(territory.find_first_of(".@"), territory.size()));
    if (territory.size() == 2 && AllLetters(territory)) {
      for (char c : territory) parts.territory.push_back(AsciiToUpper(c));
    }
  }
  return parts;
}

// Returns the first row of the language, which the table's order makes its main country.
const LocaleEntry* FindLanguage(std::string_view language) {
  for (const LocaleEntry& e : kLocales) {
    if (language == e.language) return &e;
  }
  return nullptr;
}

const LocaleEntry* FindLocale(std::string_view language, std::string_view territory) {
  for (const LocaleEntry& e : kLocales) {
    if (language == e.language && territory == e.territory) return &e;
  }
  return nullptr;
}

// An empty variable counts as unset, as in POSIX.
std::string SystemLocaleName() {
  // The first non-empty variable wins, so LC_ALL="" with LANG=de_DE gives "de_DE".
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = GetEnv(variable);
    if (value && !value->empty()) return std::move(*value);
  }
  return {};
}

LocaleParts SystemLocale() { return ParseLocaleName(SystemLocaleName()); }

// Empty until SetThreadLanguageId runs on this thread; each thread has its own copy.
thread_local std::optional<uint16_t> tThreadLanguageId;

}  // namespace

std::string SystemLanguageAbbrev() {
  const LocaleParts parts = SystemLocale();
  if (parts.language.empty()) return "EN";
  // Only the first two letters are kept, so a three-letter language yields its first two,
  // upper-cased.
  return {AsciiToUpper(parts.language[0]), AsciiToUpper(parts.language[1])};
}

std::string SystemTerritoryAbbrev() {
  const LocaleParts parts = SystemLocale();
  if (!parts.territory.empty()) return parts.territory;
  // With no territory given, "de" takes the first "de" row and gives "DE". A language with no row,
  // or no usable locale at all, gives "US".
  const LocaleEntry* main = parts.language.empty() ? nullptr : FindLanguage(parts.language);
  return main != nullptr ? main->territory : "US";
}

uint16_t LanguageIdFromLocaleName(std::string_view name) {
  const LocaleParts parts = ParseLocaleName(name);
  const LocaleEntry* main = FindLanguage(parts.language);
  if (parts.language.empty() || main == nullptr) return kEnglishUnitedStates;
  if (parts.territory.empty()) return main->id;
  const LocaleEntry* exact = FindLocale(parts.language, parts.territory);
  if (exact != nullptr) return exact->id;
  // A known language in an unlisted territory keeps the primary part of its main row with
  // sub-language 1. For example, "es_PE" finds 0x0C0A, whose primary part is 0x0A, giving 0x040A.
  return MakeLanguageId(PrimaryLanguageId(main->id), kSubLanguageDefault);
}

// Without an override the system locale is parsed again on each call, so a changed variable takes
// effect at once.
uint16_t ThreadLanguageId() {
  if (tThreadLanguageId) return *tThreadLanguageId;
  return LanguageIdFromLocaleName(SystemLocaleName());
}

// The id is stored as given, with no check against the table.
void SetThreadLanguageId(uint16_t id) { tThreadLanguageId = id; }

}  // namespace platform
