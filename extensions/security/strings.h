// Text helpers over the DMI string records.
#ifndef EXTENSIONS_SECURITY_STRINGS_H_
#define EXTENSIONS_SECURITY_STRINGS_H_

#include <string>
#include <string_view>

#include "datatypes/dmi_types.h"

namespace varnel {

// The text of `s` without its terminator (a size counts it); "" for null.
inline std::string Text(const DmiString* s) {
  if (s == nullptr || s->body == nullptr || s->size == 0) return {};
  uint32_t n = s->size;
  if (s->body[n - 1] == '\0') --n;
  return std::string(s->body, n);
}

// The bytes of an octet string over its whole size; "" for null.
inline std::string Bytes(const DmiOctetString* s) {
  if (s == nullptr || s->body == nullptr) return {};
  return std::string(s->body, s->size);
}

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equality with ASCII letters folded.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_STRINGS_H_
