/*
 * Formats numbers and pointers as UTF-16 log text, escapes quoted text, and reads integers from
 * VARIANTs. Each formatter prints ASCII with snprintf and widens it.
 */
#include "mapper/wmi/wmi_text.h"

#include <cstdio>

#include "mapper/core/string_value.h"

namespace {

// Each byte becomes one char16_t, which keeps the text intact only for ASCII, as these formats
// give.
std::u16string Widen(const char* text) {
  std::u16string out;
  for (; *text != '\0'; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

}  // namespace

std::u16string DecimalText(uint32_t value) {
  // Sixteen bytes hold the longest value, 4294967295, which is ten digits plus the terminator.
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
    // As an example, a"b\c becomes a\"b\\c.
    if (c == u'\\' || c == u'"') out.push_back(u'\\');
    out.push_back(c);
  }
  return out;
}

uint32_t NumberOfVariant(const platform::VARIANT& v) {
  switch (v.vt) {
    case platform::VT_I4: return static_cast<uint32_t>(v.lVal);
    case platform::VT_UI4: return v.ulVal;
    // The value is sign-extended first: an iVal of -1 gives 0xFFFFFFFF.
    case platform::VT_I2: return static_cast<uint32_t>(static_cast<int32_t>(v.iVal));
    case platform::VT_UI2: return v.uiVal;
    case platform::VT_UI1: return v.bVal;
    case platform::VT_BSTR: {
      CDmiStringValue text(v.bstrVal);
      bool ok = false;
      return text.ToULong(&ok);
    }
    // Any other type, VT_EMPTY among them, gives 0.
    default: return 0;
  }
}
