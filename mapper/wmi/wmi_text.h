// Small helpers of the WMI side: an owned BSTR, the number forms of log
// lines, and the escaping of text spliced into object paths and queries.
#ifndef MAPPER_WMI_WMI_TEXT_H_
#define MAPPER_WMI_WMI_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace platform {
class IWbemClassObject;
}  // namespace platform

// A BSTR that frees itself. Null when the allocation failed.
class CBstr {
 public:
  explicit CBstr(std::u16string_view text)
      : s_(platform::SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {}
  ~CBstr() { platform::SysFreeString(s_); }
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  [[nodiscard]] platform::BSTR get() const { return s_; }

 private:
  platform::BSTR s_;
};

// "%lu" and "0x%lX" of 32-bit values, as log lines show numbers.
std::u16string DecimalText(uint32_t value);
std::u16string HexText(uint32_t value);

// "0x%lX" of a pointer, as the COM object traces show them.
std::u16string PointerText(const void* pointer);

// `text` with a backslash before every backslash and quotation mark, so
// that it stays one quoted string inside a path or a WQL literal.
std::u16string EscapeQuoted(std::u16string_view text);

// A qualifier's number: an integer VARIANT as 32 bits (signed ones
// sign-extended), a text read as CDmiStringValue::ToULong reads it; 0 for
// anything else.
uint32_t NumberOfVariant(const platform::VARIANT& v);

// True when the object's "__CLASS" or an element of its "__DERIVATION"
// is `cls` (without case).
bool IsOfClass(platform::IWbemClassObject* object, std::u16string_view cls);

// The text of a null-terminated wide string (null: empty).
inline std::u16string_view TextOf(const char16_t* text) {
  return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

#endif  // MAPPER_WMI_WMI_TEXT_H_
