// Case folding, comparison and search over UTF-16 text (char16_t), as the
// code over BSTRs needs them. Folding maps the ASCII letters A-Z and the
// Latin-1 capitals U+00C0 to U+00DE (but U+00D7, the multiplication sign)
// to their small letters; every other unit is left alone and compares by
// its unsigned value. The ISO-8859-1 conversions are in platform/os/text.h
// (AnsiFromU16 gives '?' for a unit that does not map).
//
// No state; thread-safe.
#ifndef PLATFORM_COM_UTF16_H_
#define PLATFORM_COM_UTF16_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

[[nodiscard]] constexpr char16_t U16FoldChar(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c + 0x20);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  return c;
}

// Each unit folded.
[[nodiscard]] std::u16string U16ToLower(std::u16string_view text);

// -1, 0 or 1 by the first differing folded unit, a shorter prefix first.
[[nodiscard]] int U16CompareNoCase(std::u16string_view a, std::u16string_view b);
[[nodiscard]] bool U16EqualsNoCase(std::u16string_view a, std::u16string_view b);

// Position of the first occurrence of `needle` in `text` (an empty needle
// is found at 0), or npos; the NoCase form compares folded units.
[[nodiscard]] size_t U16Find(std::u16string_view text, std::u16string_view needle);
[[nodiscard]] size_t U16FindNoCase(std::u16string_view text, std::u16string_view needle);

}  // namespace platform

#endif  // PLATFORM_COM_UTF16_H_
