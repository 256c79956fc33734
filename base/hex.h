// Hexadecimal digits of text: the value of one digit, and bytes written as
// two upper-case digits each. Header-only, no state, safe on any thread.
#ifndef BASE_HEX_H_
#define BASE_HEX_H_

#include <string>
#include <string_view>

namespace hex {

// The value of the digit `c` (either case), or -1 for any other character.
inline int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte of `bytes` as two upper-case digits.
inline std::string Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The bytes that `text` writes two digits each; false (with *out cut
// short) when it holds an odd number of characters or a non-digit.
inline bool Decode(std::string_view text, std::string* out) {
  out->clear();
  if (text.size() % 2 != 0) return false;
  out->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = DigitValue(text[i]);
    const int lo = DigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

}  // namespace hex

#endif  // BASE_HEX_H_
