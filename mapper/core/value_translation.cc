// CToolBox's value translation: an attribute's default value, keywords
// through a lexicon, the language of a locale qualifier, and the unit
// translation of a property value by its UnitTranslation expression.
#include <cinttypes>
#include <new>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mapper/core/toolbox.h"
#include "platform/com/com_ptr.h"
#include "platform/com/safearray.h"
#include "platform/com/utf16.h"
#include "platform/os/text.h"

namespace {

using platform::VARIANT;

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
// The scanner accepts only ASCII letters, digits and '_' in names.
bool isNameChar(char16_t c) { return isLetter(c) || isDigit(c) || c == u'_'; }

// An unsigned number at text[*pos]: "0x" hexadecimal, a leading 0 octal,
// else decimal. Empty when it does not fit in 64 bits.
std::optional<uint64_t> readNumber(std::u16string_view text, size_t* pos) {
  // Callers guarantee text[*pos] is a digit, so the index is in range and octal always has its
  // leading 0 as a digit.
  size_t i = *pos;
  uint32_t base = 10;
  if (text[i] == u'0' && i + 1 < text.size() && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
    base = 16;
    i += 2;
  } else if (text[i] == u'0') {
    base = 8;
  }
  uint64_t value = 0;
  size_t start = i;
  for (; i < text.size(); ++i) {
    char16_t c = text[i];
    uint32_t d = 0;
    if (isDigit(c)) {
      d = c - u'0';
    } else if (base == 16 && c >= u'a' && c <= u'f') {
      d = c - u'a' + 10;
    } else if (base == 16 && c >= u'A' && c <= u'F') {
      d = c - u'A' + 10;
    } else {
      break;
    }
    // A digit outside the base ends the number without error: "09" reads 0 in octal and leaves
    // *pos at the '9', which the caller then reads as a second number.
    if (d >= base) break;
    // Overflow fails the whole number instead of wrapping, so 0xFFFFFFFFFFFFFFFF reads but
    // 0x10000000000000000 does not.
    if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, d, &value)) {
      return std::nullopt;
    }
  }
  if (base == 16 && i == start) return std::nullopt;  // "0x" without digits
  *pos = i;
  return value;
}

// The operand value of a VARIANT.
std::optional<int64_t> operandOf(const VARIANT& v) {
  // Only these integer types and decimal texts become operands; VT_NULL, VT_I8, floating types and
  // the rest fail the expression.
  switch (v.vt) {
    case platform::VT_I2: return v.iVal;
    case platform::VT_I4: return v.lVal;
    case platform::VT_UI1: return v.bVal;
    case platform::VT_UI2: return v.uiVal;
    case platform::VT_UI4: return v.ulVal;
    case platform::VT_BSTR: {
      CDmiStringValue text(v.bstrVal);
      bool ok = false;
      int64_t n = text.ToInt64(&ok);
      if (!ok) return std::nullopt;
      return n;
    }
    default: return std::nullopt;
  }
}

std::optional<int64_t> propertyOf(platform::IWbemClassObject* object, const std::u16string& name) {
  if (object == nullptr) return std::nullopt;
  VARIANT v;
  platform::VariantInit(&v);
  // A failed Get, a null object or a property whose value is no operand all give an empty result,
  // which ApplyUnitTranslation turns into false.
  if (platform::FAILED(object->Get(name.c_str(), 0, &v, nullptr, nullptr))) return std::nullopt;
  std::optional<int64_t> n = operandOf(v);
  (void)platform::VariantClear(&v);
  return n;
}

// a op b, empty on a divisor of 0 or an overflow.
std::optional<int64_t> apply(char16_t op, int64_t a, int64_t b) {
  int64_t r = 0;
  switch (op) {
    case u'+':
      if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
      return r;
    case u'-':
      if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
      return r;
    case u'*':
      if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
      return r;
    // The caller passes only '+', '-', '*' or '/', so this branch is division; it truncates toward
    // zero, and INT64_MIN / -1 is rejected as an overflow.
    default:
      if (b == 0 || (a == INT64_MIN && b == -1)) return std::nullopt;
      return a / b;
  }
}

// Sets *out from n by the target code; false when n is out of its range.
bool storeResult(int64_t n, uint32_t target, VARIANT* out) {
  char buf[32];
  switch (target) {
    case kUnitSint16:
      // Only the upper bound is checked; the low 16 bits are kept as signed, so 0xFFFF is stored
      // as -1.
      if (n > 0xFFFF) return false;
      out->vt = platform::VT_I2;
      out->iVal = static_cast<int16_t>(static_cast<uint16_t>(n));
      return true;
    case kUnitInteger:
      // As for 16 bits, 0xFFFFFFFF is stored as VT_I4 -1.
      if (n > 0xFFFFFFFFLL) return false;
      out->vt = platform::VT_I4;
      out->lVal = static_cast<int32_t>(static_cast<uint32_t>(n));
      return true;
    case kUnitCounter:
      if (n < 0 || n > 0xFFFFFFFFLL) return false;
      out->vt = platform::VT_I4;
      out->lVal = static_cast<int32_t>(static_cast<uint32_t>(n));
      return true;
    case kUnitCounter64:
    case kUnitInteger64: {
      if (target == kUnitCounter64 && n < 0) return false;
      if (target == kUnitCounter64) {
        std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(n));
      } else {
        std::snprintf(buf, sizeof buf, "%" PRId64, n);
      }
      // The ASCII digits of `buf` are widened one by one to UTF-16; 32 bytes hold any 64-bit
      // decimal and its sign.
      std::u16string text(buf, buf + std::char_traits<char>::length(buf));
      platform::BSTR b = platform::SysAllocString(text.c_str());
      // `out` is set only after the allocation succeeds, so a failure leaves it untouched.
      if (b == nullptr) return false;
      out->vt = platform::VT_BSTR;
      out->bstrVal = b;
      return true;
    }
    case kUnitUint8:
      if (n < 0 || n > 0xFF) return false;
      out->vt = platform::VT_UI1;
      out->bVal = static_cast<uint8_t>(n);
      return true;
    case kUnitUint16:
      if (n < 0 || n > 0xFFFF) return false;
      out->vt = platform::VT_I2;
      out->iVal = static_cast<int16_t>(static_cast<uint16_t>(n));
      return true;
    // Any target code besides the seven listed fails.
    default:
      return false;
  }
}

}  // namespace

bool CToolBox::ApplyUnitTranslation(const CDmiStringValue& text,
                                    platform::IWbemClassObject* instance, uint32_t target,
                                    const ValueInfo* name, VARIANT* value) {
  // VT_NULL returns true before the text is even parsed, so a malformed expression is not noticed
  // for it.
  if (value->vt == platform::VT_NULL) return true;
  std::u16string_view all = text.View();
  size_t eq = all.find(u'=');
  if (eq == std::u16string_view::npos) return false;
  // Everything up to and including the first "=" is ignored.
  std::u16string_view expr = all.substr(eq + 1);
  std::vector<int64_t> stack;
  for (size_t i = 0; i < expr.size();) {
    char16_t c = expr[i];
    if (c == u' ' || c == u'\t') {
      ++i;
      continue;
    }
    // A "-" directly before a digit is a negative literal, not subtraction, so "=C 2 -1" pushes
    // three values and fails; subtraction needs the "-" followed by a blank or the end, as in "=C
    // 2 -".
    if (c == u'-' && i + 1 < expr.size() && isDigit(expr[i + 1])) {
      ++i;
      std::optional<uint64_t> n = readNumber(expr, &i);
      // Magnitudes up to 2^63 are allowed so INT64_MIN can be written; the negation runs in
      // unsigned arithmetic before the cast.
      if (!n || *n > static_cast<uint64_t>(INT64_MAX) + 1) return false;
      stack.push_back(static_cast<int64_t>(0 - *n));
      continue;
    }
    if (c == u'+' || c == u'-' || c == u'*' || c == u'/') {
      ++i;
      if (stack.size() < 2) return false;
      int64_t b = stack.back();
      stack.pop_back();
      // The top value is the right operand: "=10 3 -" computes 10 - 3 = 7.
      std::optional<int64_t> r = apply(c, stack.back(), b);
      if (!r) return false;
      stack.back() = *r;
      continue;
    }
    if (isDigit(c)) {
      std::optional<uint64_t> n = readNumber(expr, &i);
      if (!n) return false;
      stack.push_back(static_cast<int64_t>(*n));
      continue;
    }
    if (!isLetter(c)) return false;
    // C or D counts as the value only when no letter or digit follows, so "Cap" is read as a
    // property name.
    if ((c == u'C' || c == u'c' || c == u'D' || c == u'd') &&
        (i + 1 == expr.size() || !(isLetter(expr[i + 1]) || isDigit(expr[i + 1])))) {
      ++i;
      // The value itself must be one of operandOf's types, else the expression fails.
      std::optional<int64_t> n = operandOf(*value);
      if (!n) return false;
      stack.push_back(*n);
      continue;
    }
    size_t start = i;
    while (i < expr.size() && isNameChar(expr[i])) ++i;
    std::u16string first(expr.substr(start, i - start));
    std::optional<int64_t> n;
    if (i < expr.size() && expr[i] == u'.') {
      ++i;
      if (i == expr.size() || !(isLetter(expr[i]) || expr[i] == u'_')) return false;
      size_t p = i;
      while (i < expr.size() && isNameChar(expr[i])) ++i;
      std::u16string property(expr.substr(p, i - p));
      VARIANT cls;
      platform::VariantInit(&cls);
      // The class part names the instance itself only when its __CLASS is a text equal to it, case
      // included.
      bool own = instance != nullptr &&
                 platform::SUCCEEDED(instance->Get(u"__CLASS", 0, &cls, nullptr, nullptr)) &&
                 cls.vt == platform::VT_BSTR && std::u16string_view(cls.bstrVal) == first;
      (void)platform::VariantClear(&cls);
      if (own) {
        n = propertyOf(instance, property);
      } else if (links_.firstAssociate && name != nullptr) {
        // firstAssociate returns a new reference, which the ComPtr holds for the lookup.
        platform::ComPtr<platform::IWbemClassObject> other(
            links_.firstAssociate(instance, first.c_str(), name->sourceNamespace));
        n = propertyOf(other.Get(), property);
      }
    } else {
      n = propertyOf(instance, first);
    }
    if (!n) return false;
    stack.push_back(*n);
  }
  // Exactly one value must remain: "=C 2" leaves two and an empty expression leaves none, both
  // false.
  if (stack.size() != 1) return false;
  VARIANT result;
  platform::VariantInit(&result);
  // The old value is cleared only after the result is stored, so every failure leaves `value`
  // unchanged.
  if (!storeResult(stack.back(), target, &result)) return false;
  (void)platform::VariantClear(value);
  *value = result;
  return true;
}

// ---- default values, keywords, languages -------------------------------------

namespace {

// CIM types of the default values.
constexpr uint32_t kCimSint32 = 3;
constexpr uint32_t kCimString = 8;
constexpr uint32_t kCimUint32 = 19;
constexpr uint32_t kCimSint64 = 20;
constexpr uint32_t kCimUint64 = 21;
constexpr uint32_t kCimDatetime = 101;

// The BSTR elements of a text array, or empty when `v` is none.
bool textArray(const VARIANT* v, std::vector<platform::BSTR>* out) {
  // The element count comes from dimension 1's bounds only, and the BSTRs are appended as pointers
  // still owned by the array.
  if (v == nullptr || v->vt != (platform::VT_ARRAY | platform::VT_BSTR) || v->parray == nullptr) {
    return false;
  }
  int32_t lo = 0, hi = -1;
  if (platform::FAILED(platform::SafeArrayGetLBound(v->parray, 1, &lo)) ||
      platform::FAILED(platform::SafeArrayGetUBound(v->parray, 1, &hi))) {
    return false;
  }
  void* data = nullptr;
  if (platform::FAILED(platform::SafeArrayAccessData(v->parray, &data))) return false;
  auto* texts = static_cast<platform::BSTR*>(data);
  // Bounds lo 0 and hi -1 give no elements; the 64-bit difference cannot overflow.
  for (int64_t i = 0; i <= static_cast<int64_t>(hi) - lo; ++i) out->push_back(texts[i]);
  (void)platform::SafeArrayUnaccessData(v->parray);
  return true;
}

bool equalNoCase(platform::BSTR a, platform::BSTR b) {
  // A null BSTR compares as "", and the comparison ignores case.
  return platform::U16ToLower(a == nullptr ? u"" : a) == platform::U16ToLower(b == nullptr ? u"" : b);
}

}  // namespace

VariantInfo* CToolBox::GetDefaultValue(AttributeInfo* attribute) {
  const bool trace = (links_.loggingLevel & kTraceDefaultValue) != 0;
  if (trace) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "\nRetrieving DmiDefaultValue for Aid %" PRId32 ": ",
                  static_cast<int32_t>(attribute->dmiAid));
    log(platform::U16FromAnsi(buf));
    // The trace logs the default text, or "No Default Defined" when there is none.
    log(attribute->defaultValue.IsEmpty() ? u"No Default Defined"
                                          : std::u16string(attribute->defaultValue.View()));
    log(u"\n");
  }
  if (attribute->defaultValue.IsEmpty()) {
    attribute->defaultUsed = 1;
    return nullptr;
  }
  VARIANT v;
  platform::VariantInit(&v);
  uint32_t cimType = 0;
  const char16_t* line = nullptr;
  bool number = false;
  // Types 1, 3 and 5 are read as numbers into VT_I4; 2, 6, 7, 8 and 11 are kept as text under
  // their CIM type; any other type gives cimType 0, so null and defaultUsed 0.
  switch (attribute->dataType) {
    case 1:
    case 3: cimType = kCimUint32; number = true; line = u"DMI Data Type: Unsigned 32 bit\n"; break;
    case 2: cimType = kCimUint64; line = u"DMI Data Type: Unsigned 64 bit\n"; break;
    case 5: cimType = kCimSint32; number = true; line = u"DMI Data Type: Signed 32 bit\n"; break;
    case 6: cimType = kCimSint64; line = u"DMI Data Type: Signed 64 bit\n"; break;
    case 7:
      if (trace) log(u"DMI Data Type: Octet String\n");
      [[fallthrough]];
    case 8: cimType = kCimString; line = u"DMI Data Type: Octet or Display string\n"; break;
    case 11: cimType = kCimDatetime; line = u"DMI Data Type: Date\n"; break;
    default: break;
  }
  if (line != nullptr && trace) log(line);
  bool ok = cimType != 0;
  if (ok && number) {
    v.vt = platform::VT_I4;
    // The text is read unsigned and cast, so "4294967295" is stored as -1; a text that does not
    // read makes `ok` false.
    v.lVal = static_cast<int32_t>(attribute->defaultValue.ToULong(&ok));
  } else if (ok) {
    v.vt = platform::VT_BSTR;
    v.bstrVal = attribute->defaultValue.ToBstr();
    ok = v.bstrVal != nullptr;
  }
  VariantInfo* info = ok ? NewVariantInfo() : nullptr;
  // On any failure the VARIANT is cleared and the record freed; DeleteVariantInfo accepts null.
  if (info == nullptr || platform::FAILED(info->Replace(&v, cimType))) {
    (void)platform::VariantClear(&v);
    DeleteVariantInfo(info);
    info = nullptr;
  }
  attribute->defaultUsed = info != nullptr ? 1 : 0;
  return info;
}

void CToolBox::TranslateKeyword(VariantInfo* value, const VARIANT* keywords,
                                const VARIANT* translations) {
  std::vector<platform::BSTR> keys, texts;
  // Both arrays must be text arrays with the same element count and dimension count before any
  // lookup.
  if (value == nullptr || value->value.vt != platform::VT_BSTR || !textArray(keywords, &keys) ||
      !textArray(translations, &texts) || keys.size() != texts.size() ||
      platform::SafeArrayGetDim(keywords->parray) != platform::SafeArrayGetDim(translations->parray)) {
    return;
  }
  int32_t kl = 0, tl = 0;
  (void)platform::SafeArrayGetLBound(keywords->parray, 1, &kl);
  (void)platform::SafeArrayGetLBound(translations->parray, 1, &tl);
  if (kl != tl) return;
  for (size_t i = 0; i < keys.size(); ++i) {
    platform::BSTR other = nullptr;
    // Translations are tested before keywords at each index, and the first matching index ends the
    // loop.
    if (equalNoCase(value->value.bstrVal, texts[i])) {
      other = keys[i];
    } else if (equalNoCase(value->value.bstrVal, keys[i])) {
      other = texts[i];
    } else {
      continue;
    }
    VARIANT replacement;
    platform::VariantInit(&replacement);
    replacement.vt = platform::VT_BSTR;
    // A null element is written as an empty text.
    replacement.bstrVal = platform::SysAllocString(other == nullptr ? u"" : other);
    // If allocation fails the loop still returns, leaving the value unchanged; Replace's result is
    // not checked.
    if (replacement.bstrVal != nullptr) (void)value->Replace(&replacement, kCimString);
    return;
  }
}

CDmiStringValue* CToolBox::GetLanguage(const VARIANT* value) {
  std::vector<platform::BSTR> candidates;
  if (value != nullptr && value->vt == platform::VT_BSTR) {
    candidates.push_back(value->bstrVal);
  } else if (!textArray(value, &candidates)) {
    return nullptr;
  }
  // The first element that is a language string comes back as a new copy the caller owns; a failed
  // allocation returns null even when later elements remain.
  for (platform::BSTR text : candidates) {
    auto* language = new (std::nothrow) CDmiStringValue(text);
    if (language == nullptr) return nullptr;
    if (language->IsLanguageString()) return language;
    delete language;
  }
  return nullptr;
}
