/*
 * Converts between UTF-8, UTF-16 code units and Latin-1 bytes, and compares byte strings with
 * ASCII case folding. Every UTF-8 reader goes through DecodeUtf8, which returns a sentinel for
 * malformed input that each caller maps to its own replacement. Every UTF-8 writer goes through
 * AppendUtf8. Latin-1 bytes map one to one onto the first 256 code points.
 */
#include "platform/os/text.h"

#include "base/bytes.h"

namespace platform {

namespace {

// Above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes the character at utf8[*pos] and moves *pos behind it. A malformed
// sequence gives kInvalid after consuming its longest well-formed prefix
// (at least one byte), so that the next call resynchronises.
char32_t DecodeUtf8(std::string_view utf8, size_t* pos) {
  // The caller keeps *pos below the size.
  const auto lead = static_cast<unsigned char>(utf8[(*pos)++]);
  if (lead < 0x80) return lead;
  size_t trail;
  char32_t cp;
  // The allowed range of the first trail byte. The lead-specific narrowing below applies to that
  // byte only; the range then widens again.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0x80 to 0xBF are trail bytes, so
  // they are refused after one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return kInvalid;
  }
  for (size_t k = 0; k < trail; ++k) {
    if (*pos >= utf8.size()) return kInvalid;
    const auto c = static_cast<unsigned char>(utf8[*pos]);
    // The bad byte is not consumed. For example, "E2 82 41" gives kInvalid for E2 82 and leaves
    // pos at 0x41, which decodes next as 'A'.
    if (c < low || c > high) return kInvalid;
    low = 0x80;
    high = 0xBF;
    // For example, "C3 A9" gives 0x03 << 6 | 0x29 = 0xE9.
    cp = cp << 6 | (c & 0x3F);
    ++*pos;
  }
  return cp;
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | cp >> 6));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | cp >> 12));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | cp >> 18));
    out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// kInvalid is above 0xFF, so a malformed sequence also becomes '?'.
char AnsiChar(char32_t cp) { return cp <= 0xFF ? static_cast<char>(cp) : '?'; }

// Compared as unsigned, so bytes from 0x80 sort above ASCII whatever the signedness of char.
int FoldedByte(char c) { return static_cast<unsigned char>(AsciiToLower(c)); }

}  // namespace

size_t U16Length(const char16_t* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

std::u16string U16FromUtf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t cp = DecodeUtf8(utf8, &pos);
    if (cp == kInvalid) cp = kReplacement;
    // For example, U+1F600 leaves 0xF600, which splits into 0x3D and 0x200, giving D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | cp >> 10));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf8FromU16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (IsHighSurrogate(cp) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // The inverse: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) {
      cp = kReplacement;
    }
    AppendUtf8(cp, &out);
  }
  return out;
}

bool IsValidUtf8(std::string_view utf8) {
  size_t pos = 0;
  while (pos < utf8.size()) {
    if (DecodeUtf8(utf8, &pos) == kInvalid) return false;
  }
  return true;
}

std::string AnsiFromU16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t u : text) out.push_back(AnsiChar(u));
  return out;
}

bool AnsiFromU16Exact(std::u16string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (char16_t u : text) {
    if (u > 0xFF) return false;
    out->push_back(static_cast<char>(u));
  }
  return true;
}

std::u16string U16FromAnsi(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  // Goes through unsigned char, so a byte such as 0xE9 becomes U+00E9 and not a sign-extended
  // value.
  for (char c : ansi) out.push_back(static_cast<unsigned char>(c));
  return out;
}

std::string Utf8FromAnsi(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) AppendUtf8(static_cast<unsigned char>(c), &out);
  return out;
}

std::string AnsiFromUtf8(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) out.push_back(AnsiChar(DecodeUtf8(utf8, &pos)));
  return out;
}

std::u16string U16FromLittleEndianBytes(const uint8_t* bytes, size_t units) {
  std::u16string out(units, u'\0');
  for (size_t i = 0; i < units; ++i) out[i] = bytes::Get16(bytes + 2 * i);
  return out;
}

std::u16string U16FromBigEndianBytes(const uint8_t* bytes, size_t units) {
  std::u16string out(units, u'\0');
  for (size_t i = 0; i < units; ++i) out[i] = bytes::Get16Be(bytes + 2 * i);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Sizes are compared first, so strings of unequal length return without a scan.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  // For example, "ab" against "ABc" is equal over two bytes, so the shorter one orders first and
  // the result is -1.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const int d = FoldedByte(a[i]) - FoldedByte(b[i]);
    if (d != 0) return d < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace platform
