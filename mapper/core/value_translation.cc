// CToolBox's value translation: the unit translation of a property value
// by its UnitTranslation expression.
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "mapper/core/toolbox.h"
#include "platform/com/com_ptr.h"

namespace {

using platform::VARIANT;

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool isLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isNameChar(char16_t c) { return isLetter(c) || isDigit(c) || c == u'_'; }

// An unsigned number at text[*pos]: "0x" hexadecimal, a leading 0 octal,
// else decimal. Empty when it does not fit in 64 bits.
std::optional<uint64_t> readNumber(std::u16string_view text, size_t* pos) {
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
    if (d >= base) break;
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
      if (n > 0xFFFF) return false;
      out->vt = platform::VT_I2;
      out->iVal = static_cast<int16_t>(static_cast<uint16_t>(n));
      return true;
    case kUnitInteger:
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
      std::u16string text(buf, buf + std::char_traits<char>::length(buf));
      platform::BSTR b = platform::SysAllocString(text.c_str());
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
    default:
      return false;
  }
}

}  // namespace

bool CToolBox::ApplyUnitTranslation(const CDmiStringValue& text,
                                    platform::IWbemClassObject* instance, uint32_t target,
                                    const ValueInfo* name, VARIANT* value) {
  if (value->vt == platform::VT_NULL) return true;
  std::u16string_view all = text.View();
  size_t eq = all.find(u'=');
  if (eq == std::u16string_view::npos) return false;
  std::u16string_view expr = all.substr(eq + 1);
  std::vector<int64_t> stack;
  for (size_t i = 0; i < expr.size();) {
    char16_t c = expr[i];
    if (c == u' ' || c == u'\t') {
      ++i;
      continue;
    }
    if (c == u'-' && i + 1 < expr.size() && isDigit(expr[i + 1])) {
      ++i;
      std::optional<uint64_t> n = readNumber(expr, &i);
      if (!n || *n > static_cast<uint64_t>(INT64_MAX) + 1) return false;
      stack.push_back(static_cast<int64_t>(0 - *n));
      continue;
    }
    if (c == u'+' || c == u'-' || c == u'*' || c == u'/') {
      ++i;
      if (stack.size() < 2) return false;
      int64_t b = stack.back();
      stack.pop_back();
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
    if ((c == u'C' || c == u'c' || c == u'D' || c == u'd') &&
        (i + 1 == expr.size() || !(isLetter(expr[i + 1]) || isDigit(expr[i + 1])))) {
      ++i;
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
      bool own = instance != nullptr &&
                 platform::SUCCEEDED(instance->Get(u"__CLASS", 0, &cls, nullptr, nullptr)) &&
                 cls.vt == platform::VT_BSTR && std::u16string_view(cls.bstrVal) == first;
      (void)platform::VariantClear(&cls);
      if (own) {
        n = propertyOf(instance, property);
      } else if (links_.firstAssociate && name != nullptr) {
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
  if (stack.size() != 1) return false;
  VARIANT result;
  platform::VariantInit(&result);
  if (!storeResult(stack.back(), target, &result)) return false;
  (void)platform::VariantClear(value);
  *value = result;
  return true;
}
