/*
 * Checks and completes a three-part language string: it is split with SplitTriple, empty parts get
 * defaults, the encoding name is mapped to a code, and the parts are rejoined with JoinTriple.
 */
#include "common/language_string.h"

#include <string_view>

#include "common/triple.h"
#include "platform/os/text.h"

int LangNormalize(const char* text, uint32_t length, char* buffer, uint32_t* outLength,
                  uint32_t* encoding) {
  TriplePart parts[3];
  if (SplitTriple(text, length, parts) != 0) return 1;
  static constexpr char kEn[] = "en", kUs[] = "US", kIso[] = "iso8859-1", kUni[] = "unicode";
  // Defaults are applied before the length check, so "||" becomes "en|US|iso8859-1", while "e|US|"
  // still fails.
  if (parts[0].length == 0) parts[0] = TriplePart{2, kEn};
  if (parts[1].length == 0) parts[1] = TriplePart{2, kUs};
  if (parts[2].length == 0) parts[2] = TriplePart{9, kIso};
  if (parts[0].length != 2 || parts[1].length != 2) return 1;
  std::string_view encodingName(parts[2].text, parts[2].length);
  uint32_t enc;
  if (platform::EqualsNoCase(encodingName, kIso)) {
    enc = kLangEncodingAnsi;
  } else if (platform::EqualsNoCase(encodingName, kUni)) {
    enc = kLangEncodingUnicode;
  } else {
    return 1;
  }
  *encoding = enc;
  *outLength = JoinTriple(parts, buffer);
  return 0;
}
