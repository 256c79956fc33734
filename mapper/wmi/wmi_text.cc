#include "mapper/wmi/wmi_text.h"

#include <cstdio>

namespace {

std::u16string Widen(const char* text) {
  std::u16string out;
  for (; *text != '\0'; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

}  // namespace

std::u16string DecimalText(uint32_t value) {
  char buffer[16];
  (void)std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(value));
  return Widen(buffer);
}

std::u16string HexText(uint32_t value) {
  char buffer[16];
  (void)std::snprintf(buffer, sizeof buffer, "0x%lX", static_cast<unsigned long>(value));
  return Widen(buffer);
}

std::u16string PointerText(const void* pointer) {
  char buffer[24];
  (void)std::snprintf(buffer, sizeof buffer, "0x%lX",
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer)));
  return Widen(buffer);
}

std::u16string EscapeQuoted(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  return out;
}
