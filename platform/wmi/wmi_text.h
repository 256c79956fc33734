// Character classes and number scanning that the path, MOF and WQL
// readers share. Internal to platform/wmi. No state; thread-safe.
#ifndef PLATFORM_WMI_WMI_TEXT_H_
#define PLATFORM_WMI_WMI_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::wmi {

inline bool IsBlankUnit(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
inline bool IsDigitUnit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Names: ASCII letters, "_" and every unit above 0x7F, then digits too.
inline bool IsNameStart(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_' || c >= 0x80;
}
inline bool IsNameUnit(char16_t c) { return IsNameStart(c) || IsDigitUnit(c); }
inline int HexDigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// "-123" / "456": the decimal text of a magnitude with its sign.
inline std::u16string DecimalText(uint64_t magnitude, bool negative) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.insert(digits.begin(), u'-');
  return digits;
}
inline std::u16string DecimalText(int64_t v) {
  return v < 0 ? DecimalText(0 - static_cast<uint64_t>(v), true) : DecimalText(static_cast<uint64_t>(v), false);
}

// The length of the unsigned decimal number at the start of `t`: digits,
// an optional fraction and an optional exponent (*real tells whether
// either was there). npos when an exponent has no digits.
inline size_t ScanDecimalNumber(std::u16string_view t, bool* real) {
  size_t i = 0;
  *real = false;
  while (i < t.size() && IsDigitUnit(t[i])) ++i;
  if (i < t.size() && t[i] == u'.') {
    *real = true;
    ++i;
    while (i < t.size() && IsDigitUnit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
    *real = true;
    ++i;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ++i;
    if (i >= t.size() || !IsDigitUnit(t[i])) return std::u16string_view::npos;
    while (i < t.size() && IsDigitUnit(t[i])) ++i;
  }
  return i;
}

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_WMI_TEXT_H_
