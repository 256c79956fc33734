// Text in the system's encodings: UCS-2/UTF-16 as char16_t (never
// wchar_t), UTF-8, and the "ANSI" code page, which is ISO-8859-1 here: one
// byte a character, byte value = code point.
//
// Conversions never fail: what a target cannot hold becomes U+FFFD (UTF-8
// and UTF-16 targets) or '?' (ANSI), except in the checked form. Results
// are new strings owned by the caller. No state; thread-safe.
#ifndef PLATFORM_OS_TEXT_H_
#define PLATFORM_OS_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Code units before the terminating 0; 0 for null.
[[nodiscard]] size_t U16Length(const char16_t* text);

// Malformed UTF-8 (a stray or truncated sequence, an overlong form, an
// encoded surrogate, a value above U+10FFFF) gives one U+FFFD for each
// maximal malformed subsequence, as Unicode recommends; characters above
// U+FFFF become surrogate pairs.
[[nodiscard]] std::u16string U16FromUtf8(std::string_view utf8);
// A surrogate that is not part of a pair becomes U+FFFD.
[[nodiscard]] std::string Utf8FromU16(std::u16string_view text);
// True when `utf8` holds no malformed subsequence (as defined above).
[[nodiscard]] bool IsValidUtf8(std::string_view utf8);

// Each code unit above 255 becomes '?' (a surrogate pair gives "??").
[[nodiscard]] std::string AnsiFromU16(std::u16string_view text);
// The checked form: false as soon as a code unit is above 255; *out then
// holds the units converted before it.
[[nodiscard]] bool AnsiFromU16Exact(std::u16string_view text, std::string* out);
// Each byte is one code unit.
[[nodiscard]] std::u16string U16FromAnsi(std::string_view ansi);

[[nodiscard]] std::string Utf8FromAnsi(std::string_view ansi);
// A character above U+00FF, and each malformed subsequence, becomes '?'.
[[nodiscard]] std::string AnsiFromUtf8(std::string_view utf8);

// `units` 16-bit code units stored little- or big-endian at `bytes`
// (2 x units bytes; bytes may be null when units is 0).
[[nodiscard]] std::u16string U16FromLittleEndianBytes(const uint8_t* bytes, size_t units);
[[nodiscard]] std::u16string U16FromBigEndianBytes(const uint8_t* bytes, size_t units);

// Comparison that folds the ASCII letters A-Z to a-z only; every other
// byte (Latin-1 letters, UTF-8 sequences) compares by its unsigned value.
// CompareNoCase gives -1, 0 or 1 by the first differing folded byte, a
// shorter prefix ordering first.
[[nodiscard]] bool EqualsNoCase(std::string_view a, std::string_view b);
[[nodiscard]] int CompareNoCase(std::string_view a, std::string_view b);
// The byte with A-Z folded to a-z.
[[nodiscard]] constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] constexpr char AsciiToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace platform

#endif  // PLATFORM_OS_TEXT_H_
