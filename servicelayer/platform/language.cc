/*
 * Builds the system language string from platform abbreviations read once per process, and narrows
 * a counted UCS-2 text to one byte per unit in a new heap buffer.
 */
#include "servicelayer/platform/language.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/bytes.h"
#include "platform/os/locale.h"

namespace {

struct SystemLanguage {
  std::string language;   // two letters
  std::string territory;  // two letters
};

const SystemLanguage& systemLanguage() {
  // The lambda runs once, on the first call from any thread; a longer abbreviation keeps only its
  // first two letters.
  static const SystemLanguage lang = [] {
    SystemLanguage l;
    l.language = platform::SystemLanguageAbbrev().substr(0, 2);
    l.territory = platform::SystemTerritoryAbbrev().substr(0, 2);
    return l;
  }();
  return lang;
}

}  // namespace

int LangGetSystemLanguage(const char** out, int encoding) {
  // One result per thread: the text stays valid until this thread's next
  // call, whatever other threads ask for.
  thread_local std::string result;
  const SystemLanguage& lang = systemLanguage();
  if (lang.language.empty() || lang.territory.empty()) {
    *out = nullptr;
    return 0;
  }
  result = lang.language + "|" + lang.territory + "|" +
           (encoding == kLangEncodingIso8859 ? "iso8859-1" : "unicode");
  *out = result.c_str();
  return 1;
}

int DmiStringToAnsi(const uint8_t* countedText, char** out) {
  *out = nullptr;
  if (countedText == nullptr) return 0;
  uint32_t size = bytes::Get32(countedText);
  if (size > UINT32_MAX - 2) return 0;
  auto* text = static_cast<char*>(std::malloc(size_t{size} + 2));
  if (text == nullptr) return 0;
  const uint8_t* units = countedText + 4;
  // Units are read two bytes at a time: a size of 6 gives 3 characters in an 8-byte buffer whose
  // last 5 bytes are zeroed, and an odd trailing byte is ignored.
  uint32_t n = size / 2;
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t u = bytes::Get16(units + 2 * i);
    text[i] = u <= 0xFF ? static_cast<char>(u) : '?';
  }
  std::memset(text + n, 0, size_t{size} + 2 - n);
  *out = text;
  return 1;
}
