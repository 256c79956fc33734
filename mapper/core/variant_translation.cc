// CToolBox's translation of values between WMI and DMI: a VARIANT with its
// CIM type to a DmiAttributeData, and a DMI value to a VARIANT of the
// property's type. Numbers keep their 32-bit meaning where the DMI type is
// 32-bit ("%lu" and "%ld" format 32-bit values).
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "platform/os/text.h"

namespace {

using platform::VARIANT;

// CIM types of the values WMI hands over.
enum : uint32_t {
  // These values are compared with VariantInfo::cimType and AttributeInfo::cimType. kCimDatetime
  // also appears in the VARTYPE switches, because a property whose varType is VT_NULL uses its CIM
  // type number as its vt.
  kCimSint16 = 2,
  kCimSint32 = 3,
  kCimString = 8,
  kCimBoolean = 11,
  kCimSint8 = 16,
  kCimUint8 = 17,
  kCimUint16 = 18,
  kCimUint32 = 19,
  kCimSint64 = 20,
  kCimUint64 = 21,
  kCimKeyDate = 7,  // a date text made from a key
  kCimDatetime = 101,
};
// Characters of a date text that make a DmiTimestamp.
constexpr size_t kDateChars = 25;

// Fetches the DMI library's default memory descriptor. The status it reports is not examined, so
// every allocation and free here uses whatever descriptor it returns.
DmiMemDsc* defaultDsc() {
  uint32_t status = 0;
  return DmiGetDefaultMemDsc(&status);
}

// Widens single-byte text through the platform's ANSI conversion; it is used for the decimal texts
// that snprintf writes.
std::u16string ascii(const char* text) { return platform::U16FromAnsi(text); }

// A 32-bit number as an unsigned text is read: blanks, an optional "-"
// (the number is then negated modulo 2^32), decimal, "0x" hexadecimal or
// leading-0 octal.
std::optional<uint32_t> readUnsigned(std::u16string_view text) {
  // Whitespace before the minus sign is skipped here; everything after the sign, including the
  // choice of base, is left to ToULong.
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  bool negative = i < text.size() && text[i] == u'-';
  CDmiStringValue rest;
  std::u16string_view body = text.substr(negative ? i + 1 : i);
  // An empty body makes SetText fail without that counting as an error, so ToULong then decides
  // whether empty text is a number.
  if (!rest.SetText(body.data(), static_cast<uint32_t>(body.size())) && !body.empty()) {
    return std::nullopt;
  }
  bool ok = false;
  uint32_t n = rest.ToULong(&ok);
  if (!ok) return std::nullopt;
  // The negation wraps in uint32_t: "-1" reads 1 and becomes 0xFFFFFFFF, and "-0" stays 0.
  return negative ? 0U - n : n;
}

// Wraps the status-out ToInt64 in an optional, so callers test for presence instead of checking a
// flag.
std::optional<int64_t> readSigned64(const CDmiStringValue& text) {
  bool ok = false;
  int64_t n = text.ToInt64(&ok);
  if (!ok) return std::nullopt;
  return n;
}

// A '-' anywhere in the text counts, not only a leading one. This keeps text such as "-5" out of
// counter readings, where a signed parse cast to unsigned would otherwise wrap.
bool hasMinus(std::u16string_view text) { return text.find(u'-') != std::u16string_view::npos; }

// The integer a scalar VARIANT holds, signed types sign-extended.
std::optional<int64_t> integerOf(const VARIANT& v) {
  // Reads the member that matches vt. A VT_UI4 of 0xFFFFFFFF gives 4294967295, while a VT_I4 with
  // the same bits gives -1. VT_BOOL gives 0 or 1, and every other vt, BSTR and arrays included,
  // gives no value.
  switch (v.vt) {
    case platform::VT_I1: return v.cVal;
    case platform::VT_UI1: return v.bVal;
    case platform::VT_I2: return v.iVal;
    case platform::VT_UI2: return v.uiVal;
    case platform::VT_I4: return v.lVal;
    case platform::VT_UI4: return v.ulVal;
    case platform::VT_BOOL: return v.boolVal != 0 ? 1 : 0;
    default: return std::nullopt;
  }
}

// The text of a VT_BSTR value, else empty.
std::optional<std::u16string_view> textOf(const VARIANT& v) {
  // A non-BSTR gives no value at all; only a BSTR whose pointer is null reads as empty text.
  if (v.vt != platform::VT_BSTR) return std::nullopt;
  return std::u16string_view(v.bstrVal == nullptr ? u"" : v.bstrVal);
}

// How a value becomes the DMI number of each numeric DMI type.
struct Numeric {
  std::optional<uint64_t> counter;    // counter, gauge (32-bit) and counter64
  // This is the full 64-bit unsigned reading for kDmiTypeCounter64. It is left empty for negative
  // inputs.
  std::optional<uint64_t> counter64;
  std::optional<int32_t> integer;     // before the enumeration step
  // The signed 64-bit reading. For signed CIM integers it holds the sign-extended value, whereas
  // integer holds the masked bits.
  std::optional<int64_t> integer64;
  std::optional<std::u16string> text; // display string
};

// A new DmiString (single-byte) or DmiOctetString holding `text`.
bool setText(DmiDataUnion* u, std::u16string_view text, bool octets) {
  CDmiStringValue s;
  if (!s.SetText(text.data(), static_cast<uint32_t>(text.size())) && !text.empty()) return false;
  if (octets) {
    // Empty octets are built directly with a zero length rather than through ToOctets.
    if (text.empty()) {
      uint32_t status = 0;
      u->value.octetstring = DmiNewOctetString(0, nullptr, defaultDsc(), &status);
      return u->value.octetstring != nullptr;
    }
    // If the conversion fails, the function returns false without setting a pointer in the union.
    if (!s.ToOctets()) return false;
    u->value.octetstring = s.NewDmiOctetString();
    return u->value.octetstring != nullptr;
  }
  // NewDmiString is passed false, which gives the single-byte form named above.
  u->value.str = s.NewDmiString(false);
  return u->value.str != nullptr;
}

}  // namespace

// Writes nothing unless the translation trace bit is set in the logging level. Otherwise it logs a
// header, a name for each flag and for the base VARTYPE, then `head`, then the DMI type name. The
// ids are string-table entries, and unknown types log no name.
void CToolBox::traceTypes(uint32_t varType, ToolBoxText head, uint32_t dmiType) {
  if ((links_.loggingLevel & kTraceTranslation) == 0) return;
  log(text(ToolBoxText::kVariantType));
  auto name = [this](uint32_t id) { log(text(static_cast<ToolBoxText>(id))); };
  // VT_BYREF|VT_VARIANT gets a name of its own instead of the BYREF flag name plus a base name.
  if (varType == (platform::VT_BYREF | platform::VT_VARIANT)) {
    name(235);
  } else {
    if ((varType & platform::VT_ARRAY) != 0) name(236);
    if ((varType & platform::VT_BYREF) != 0) name(240);
    // The flags are stripped so that the switch sees only the base type; for example, an array of
    // VT_I4 logs the array name and then the VT_I4 name.
    switch (varType & ~(platform::VT_ARRAY | platform::VT_BYREF)) {
      case platform::VT_UNKNOWN: name(237); break;
      case platform::VT_ERROR: name(238); break;
      case platform::VT_CY: name(239); break;
      case platform::VT_DISPATCH: name(241); break;
      case platform::VT_R4: name(242); break;
      case platform::VT_R8: name(243); break;
      case platform::VT_UI1: name(244); break;
      case platform::VT_I2: name(245); break;
      case platform::VT_UI2: name(246); break;
      case platform::VT_I4: name(247); break;
      case platform::VT_UI4: name(248); break;
      case platform::VT_BOOL: name(249); break;
      case platform::VT_I8: name(250); break;
      case platform::VT_UI8: name(251); break;
      case platform::VT_DATE: name(252); break;
      case kCimDatetime: name(253); break;
      case platform::VT_BSTR: name(254); break;
      case platform::VT_I1: name(274); break;
      default: break;
    }
  }
  log(text(head));
  switch (dmiType) {
    case kDmiTypeCounter: name(257); break;
    case kDmiTypeCounter64: name(258); break;
    case kDmiTypeGauge: name(259); break;
    case kDmiTypeInteger: name(260); break;
    case kDmiTypeInteger64: name(261); break;
    case kDmiTypeOctetString: name(262); break;
    case kDmiTypeDisplayString: name(263); break;
    case kDmiTypeDate: name(264); break;
    default: break;
  }
}

// Works in two passes. The CIM-type switch fills every reading the value admits (counter, integer,
// text, octets, date, array integer). The DMI-type switch then takes the single reading its type
// needs and allocates the result. If that reading is missing, null is returned; otherwise the
// caller owns the record.
DmiAttributeData* CToolBox::TranslateVariant2DMI(const VariantInfo* info,
                                                 const AttributeInfo* attribute) {
  if (info == nullptr || attribute == nullptr) return nullptr;
  const VARIANT& v = info->value;
  const uint32_t dmiType = attribute->dataType;
  traceTypes(v.vt, ToolBoxText::kCimomType, dmiType);
  CEnumList* list = attribute->enumeration.get();
  // An enumerated attribute can only become a DMI integer; any other target type returns null
  // before anything is allocated.
  if (list != nullptr && dmiType != kDmiTypeInteger) return nullptr;

  // E(n): the enumeration step of an integer.
  auto enumerate = [&](int32_t n) -> std::optional<int32_t> {
    // When defaultUsed is set, the lookup is bypassed and the number passes through unchanged.
    if (list == nullptr || attribute->defaultUsed != 0) return n;
    bool found = false;
    // Maps the CIM number to its DMI value. On a miss it falls back to enumDefault when one was
    // read; otherwise the value has no DMI form.
    uint32_t value = EnumValueByNumber(list, n, &found);
    if (found) return static_cast<int32_t>(value);
    if (attribute->enumDefaultPresent != 0) return attribute->enumDefault;
    return std::nullopt;
  };

  Numeric num;
  bool date = false;
  std::optional<uint32_t> arrayInteger;
  std::optional<uint64_t> arrayInteger64;
  std::optional<std::u16string> octets;
  switch (info->cimType) {
    case kCimSint8:
    case kCimSint16:
    case kCimSint32:
    case kCimUint8:
    case kCimUint16:
    case kCimUint32: {
      std::optional<int64_t> raw = integerOf(v);
      // A VT_BOOL that carries a numeric CIM type is refused here even though integerOf can read
      // it. A BSTR yields no reading either.
      if (!raw || v.vt == platform::VT_BOOL) break;
      const uint32_t cim = info->cimType;
      const bool isSigned = cim == kCimSint8 || cim == kCimSint16 || cim == kCimSint32;
      // The width follows the CIM type, not the VARIANT type: a VT_I4 holding 300 with CIM sint8
      // masks to 44.
      const uint32_t mask = (cim == kCimSint8 || cim == kCimUint8)     ? 0xFFU
                            : (cim == kCimSint16 || cim == kCimUint16) ? 0xFFFFU
                                                                       : 0xFFFFFFFFU;
      const uint32_t masked = static_cast<uint32_t>(*raw) & mask;
      int64_t extended = masked;
      if (isSigned) {
        // Signed types are sign-extended from their width, so sint16 bits 0xFFFF give extended -1
        // while masked stays 65535.
        extended = mask == 0xFFU      ? static_cast<int8_t>(masked)
                   : mask == 0xFFFFU  ? static_cast<int16_t>(masked)
                                      : static_cast<int32_t>(masked);
      }
      // Negative signed values get no counter reading, so they can become neither a counter, a
      // gauge nor a counter64.
      if (!isSigned || extended >= 0) num.counter = num.counter64 = masked;
      // integer keeps the raw masked bits, so sint16 -1 becomes integer 65535, while integer64
      // carries -1.
      num.integer = static_cast<int32_t>(masked);
      num.integer64 = isSigned ? extended : static_cast<int64_t>(masked);
      char buf[16];
      // The display text is the unsigned masked value, so sint8 -1 shows as "255".
      std::snprintf(buf, sizeof buf, "%" PRIu32, masked);
      num.text = ascii(buf);
      break;
    }
    case kCimBoolean:
      // Only a VT_BOOL fills the integer reading; a boolean can become neither a counter nor text.
      if (v.vt == platform::VT_BOOL) num.integer = v.boolVal != 0 ? 1 : 0;
      break;
    case kCimString: {
      std::optional<std::u16string_view> t = textOf(v);
      if (!t) break;
      CDmiStringValue s;
      if (!s.SetText(t->data(), static_cast<uint32_t>(t->size())) && !t->empty()) break;
      // Texts containing a minus sign anywhere give no counter readings.
      if (!hasMinus(*t)) {
        bool ok = false;
        uint32_t n = s.ToULong(&ok);
        if (ok) num.counter = n;
        // counter64 takes the ToInt64 reading reinterpreted as unsigned, and stays absent when
        // that parse fails.
        if (std::optional<int64_t> n64 = readSigned64(s)) num.counter64 = static_cast<uint64_t>(*n64);
      }
      // With an enumeration, the text itself is the key and its DMI value comes from
      // EnumValueByText. Without one, the text is read as an unsigned 32-bit number, so "-1"
      // reaches integer -1 through wraparound.
      if (list != nullptr) {
        bool found = false;
        uint32_t value = EnumValueByText(list, &s, &found);
        if (found) {
          num.integer = static_cast<int32_t>(value);
        } else if (attribute->enumDefaultPresent != 0) {
          num.integer = attribute->enumDefault;
        }
      } else if (std::optional<uint32_t> n = readUnsigned(*t)) {
        num.integer = static_cast<int32_t>(*n);
      }
      num.integer64 = readSigned64(s);
      num.text = std::u16string(*t);
      // Only a string supplies an octet string, and the same text feeds both the display and the
      // octet targets.
      octets = std::u16string(*t);
      break;
    }
    case kCimSint64:
    case kCimUint64: {
      std::optional<std::u16string_view> t = textOf(v);
      if (!t) break;
      CDmiStringValue s;
      if (!s.SetText(t->data(), static_cast<uint32_t>(t->size())) && !t->empty()) break;
      // Both 64-bit CIM types arrive as text, and text that fails to parse leaves every reading
      // empty.
      std::optional<int64_t> n = readSigned64(s);
      if (!n) break;
      const bool isUnsigned = info->cimType == kCimUint64;
      // counter needs a value from 0 to 4294967295, and for uint64 the text must also have no
      // minus sign.
      if (*n >= 0 && *n <= 0xFFFFFFFFLL && !(isUnsigned && hasMinus(*t))) num.counter = *n;
      // For uint64 the sign test is made on the text; for sint64 the parsed value decides it.
      if (isUnsigned ? !hasMinus(*t) : *n >= 0) num.counter64 = static_cast<uint64_t>(*n);
      // integer is filled only when the value fits int32, and a uint64 text is checked against the
      // upper bound alone.
      if (*n <= INT32_MAX && (isUnsigned || *n >= INT32_MIN)) {
        num.integer = static_cast<int32_t>(*n);
      }
      num.integer64 = *n;
      num.text = std::u16string(*t);
      break;
    }
    case kCimDatetime:
    case kCimKeyDate:
      // Only a BSTR date is kept. Its text is read later, in the kDmiTypeDate branch.
      date = v.vt == platform::VT_BSTR;
      break;
    // For an array property, the ValueMap rules in valueList are tried first and their 16-bit
    // result wins. The DmiBitMask rules in bitMask give the 32-bit fallback and the 64-bit
    // reading.
    case kCimUint16Array: {
      if (v.vt != (platform::VT_ARRAY | platform::VT_I4) &&
          v.vt != (platform::VT_ARRAY | platform::VT_UI2) &&
          v.vt != (platform::VT_ARRAY | platform::VT_I2)) {
        break;
      }
      bool ok = false;
      // Evaluate is not const, hence the casts on an attribute that the caller passes as const.
      auto& rules = const_cast<AttributeInfo*>(attribute)->valueList;
      uint32_t n = rules.Evaluate(v.parray, info->cimType, &ok) & 0xFFFFU;
      auto& masks = const_cast<AttributeInfo*>(attribute)->bitMask;
      if (!ok) n = masks.Evaluate32(v.parray, info->cimType, &ok);
      if (ok) arrayInteger = n;
      // The 64-bit mask evaluation always runs, whether or not the ValueMap matched.
      uint64_t wide = masks.Evaluate64(v.parray, info->cimType, &ok);
      if (ok) arrayInteger64 = wide;
      break;
    }
    default:
      break;
  }

  uint32_t status = 0;
  // The record is allocated only once the readings are known, and its id and type are set before
  // the union is filled.
  auto* data = DmiNewAttributeData(defaultDsc(), &status);
  if (data == nullptr) return nullptr;
  data->id = attribute->dmiAid;
  data->data.type = dmiType;
  DmiDataUnion& u = data->data;
  bool ok = false;
  switch (dmiType) {
    case kDmiTypeCounter:
    // A gauge is written through the counter member as well.
    case kDmiTypeGauge:
      if (num.counter && *num.counter <= 0xFFFFFFFFULL) {
        u.value.counter = static_cast<uint32_t>(*num.counter);
        ok = true;
      }
      break;
    case kDmiTypeCounter64:
      if (num.counter64) {
        u.value.counter64 = *num.counter64;
        ok = true;
      }
      break;
    case kDmiTypeInteger:
      // An array reading takes precedence over the scalar integer reading.
      if (arrayInteger) {
        u.value.integer = static_cast<int32_t>(*arrayInteger);
        ok = true;
      } else if (num.integer) {
        // A string's enumeration was looked up by its text above.
        std::optional<int32_t> n =
            info->cimType == kCimString ? num.integer : enumerate(*num.integer);
        if (n) {
          u.value.integer = *n;
          ok = true;
        }
      }
      break;
    case kDmiTypeInteger64:
      if (arrayInteger64) {
        u.value.integer64 = static_cast<int64_t>(*arrayInteger64);
        ok = true;
      } else if (num.integer64) {
        u.value.integer64 = *num.integer64;
        ok = true;
      }
      break;
    case kDmiTypeOctetString:
      // Only a string CIM value provides octets, so every other CIM type fails here.
      ok = octets && setText(&u, *octets, true);
      break;
    case kDmiTypeDisplayString:
      ok = num.text && setText(&u, *num.text, false);
      break;
    case kDmiTypeDate:
      if (date) {
        std::u16string_view t(v.bstrVal == nullptr ? u"" : v.bstrVal);
        CDmiStringValue s;
        // A date is built from at most kDateChars characters, and any longer text is cut off.
        t = t.substr(0, kDateChars);
        // Empty text is replaced by a single NUL character, so ToDateBytes has something to
        // convert.
        if ((s.SetText(t.data(), static_cast<uint32_t>(t.size())) || t.empty()) &&
            (t.empty() ? s.SetChar(u'\0') : true) && s.ToDateBytes()) {
          u.value.date = s.NewDmiTimestamp();
          ok = u.value.date != nullptr;
        }
      }
      break;
    default:
      break;
  }
  if (!ok) {
    // Nothing was attached to a failed union: its type names no pointer.
    u.type = kDmiTypeCounter;
    // The record is freed with the same descriptor kind it was allocated from. The caller sees
    // null for any value that cannot be translated.
    DmiFreeAttributeData(data, defaultDsc());
    return nullptr;
  }
  return data;
}

namespace {

// A new BSTR of ASCII `text` into *out.
bool putText(VARIANT* out, const char* text) {
  // Returns false without touching *out when allocation fails. On success, the BSTR belongs to the
  // VARIANT.
  std::u16string wide = platform::U16FromAnsi(text);
  platform::BSTR b = platform::SysAllocString(wide.c_str());
  if (b == nullptr) return false;
  out->vt = platform::VT_BSTR;
  out->bstrVal = b;
  return true;
}

// A 16-byte buffer holds the 10 digits of 4294967295 plus the terminator.
bool putU32(VARIANT* out, uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%" PRIu32, n);
  return putText(out, buf);
}
// 24 bytes hold the 20 digits of UINT64_MAX plus the terminator.
bool putU64(VARIANT* out, uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRIu64, n);
  return putText(out, buf);
}
// 24 bytes hold the 19 digits of INT64_MIN with its minus sign and the terminator.
bool putI64(VARIANT* out, int64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%" PRId64, n);
  return putText(out, buf);
}

// A small integer result of `vt`.
bool putSmall(VARIANT* out, platform::VARTYPE vt, int64_t n) {
  // Never fails; callers check the range first. The value is truncated to the width of vt through
  // the unsigned type, so 200 as VT_I1 gives -56. VT_I4 and every other vt write lVal.
  out->vt = vt;
  switch (vt) {
    case platform::VT_I1: out->cVal = static_cast<int8_t>(static_cast<uint8_t>(n)); break;
    case platform::VT_UI1: out->bVal = static_cast<uint8_t>(n); break;
    case platform::VT_I2: out->iVal = static_cast<int16_t>(static_cast<uint16_t>(n)); break;
    default: out->lVal = static_cast<int32_t>(static_cast<uint32_t>(n)); break;
  }
  return true;
}

}  // namespace

// Clears *out first, so every failure leaves it empty; on success *out receives the new VARIANT
// and owns any BSTR in it. The property type chooses the branch, and the DMI type chooses the
// reading within it.
void CToolBox::TranslateDMI2Variant(const DmiAttributeData* data, const AttributeInfo* attribute,
                                    VARIANT* out) {
  (void)platform::VariantClear(out);
  if (data == nullptr || attribute == nullptr) return;
  // A VT_NULL varType falls back to the CIM type number, which is how kCimDatetime reaches its
  // case below.
  const uint32_t vt = attribute->varType == platform::VT_NULL ? attribute->cimType : attribute->varType;
  const uint32_t cim = attribute->cimType;
  const DmiDataUnion& d = data->data;
  traceTypes(vt, ToolBoxText::kDmiType, d.type);
  CEnumList* list = attribute->enumeration.get();
  // An enumerated attribute translates only DMI integers into text properties; anything else
  // leaves *out empty.
  if (list != nullptr && (d.type != kDmiTypeInteger || vt != platform::VT_BSTR)) return;

  // The DMI value in each reading the table needs.
  uint64_t u64 = 0;  // counter, gauge, counter64 unsigned
  int64_t s64 = 0;   // integer, integer64 signed
  const bool isCounter = d.type == kDmiTypeCounter || d.type == kDmiTypeGauge;
  const bool isCounter64 = d.type == kDmiTypeCounter64;
  const bool isInteger = d.type == kDmiTypeInteger;
  const bool isInteger64 = d.type == kDmiTypeInteger64;
  // u64 and s64 stay 0 for types that do not use them, so every branch tests the is* flags rather
  // than the values.
  if (isCounter) u64 = d.type == kDmiTypeCounter ? d.value.counter : d.value.gauge;
  if (isCounter64) u64 = d.value.counter64;
  if (isInteger) s64 = d.value.integer;
  if (isInteger64) s64 = d.value.integer64;
  // high is nonzero only for counter64 values wider than 32 bits, and that rejects them from
  // 32-bit properties.
  const uint32_t high = static_cast<uint32_t>(u64 >> 32);
  const uint32_t low = static_cast<uint32_t>(u64);

  // The text of a display string and its number.
  std::optional<std::u16string> text;
  if (d.type == kDmiTypeDisplayString && d.value.str != nullptr) {
    CDmiStringValue s;
    // A display string that SetDmiString rejects leaves text empty, so the text-based branches
    // skip it.
    if (s.SetDmiString(d.value.str, false)) text = std::u16string(s.View());
  }
  auto textNumber = [&]() -> std::optional<uint32_t> {
    // The display text is read as an unsigned 32-bit number, so "-1" gives 4294967295.
    return text ? readUnsigned(*text) : std::nullopt;
  };

  VARIANT r;
  platform::VariantInit(&r);
  bool ok = false;
  // The 25-character text of a date.
  auto putDate = [&](VARIANT* target) {
    CDmiStringValue s;
    // Used for date properties and as the last BSTR fallback; any DMI value that is not a date
    // fails it.
    if (d.type != kDmiTypeDate || d.value.date == nullptr || !s.SetTimestamp(d.value.date)) {
      return false;
    }
    target->bstrVal = s.ToBstr();
    if (target->bstrVal == nullptr) return false;
    target->vt = platform::VT_BSTR;
    return true;
  };
  // The rows of small integer properties: the upper limit `top` and the
  // result type.
  auto small = [&](uint32_t top, platform::VARTYPE resultVt) {
    // A counter is checked against top only. A text number goes straight to putSmall, which
    // truncates it to the result width.
    if (isCounter) {
      ok = low <= top && putSmall(&r, resultVt, low);
    } else if (isCounter64) {
      // A counter64 needs empty high bits and a low half within top, so 0x100000005 is refused for
      // VT_UI1.
      ok = high == 0 && low <= top && putSmall(&r, resultVt, low);
    } else if (isInteger || isInteger64) {
      ok = s64 <= static_cast<int64_t>(top) && putSmall(&r, resultVt, s64);
    } else if (std::optional<uint32_t> n = textNumber()) {
      ok = putSmall(&r, resultVt, *n);
    }
  };
  switch (vt) {
    case platform::VT_I2: small(0x7FFF, platform::VT_I2); break;
    case platform::VT_I1: small(127, platform::VT_I1); break;
    case platform::VT_UI1: small(255, platform::VT_UI1); break;
    // A UI2 property is returned as VT_I2 holding the 16-bit pattern, so 65535 arrives as -1.
    case platform::VT_UI2: small(0xFFFF, platform::VT_I2); break;
    case platform::VT_I4:
      if (isCounter) {
        // The low half, read as signed, must be non-negative unless the CIM type is uint32. Thus
        // 0x80000000 fits a uint32 property but not a sint32 one, and it is stored as the I4 bit
        // pattern.
        ok = (cim == kCimUint32 || static_cast<int32_t>(low) >= 0) && putSmall(&r, platform::VT_I4, low);
      } else if (isCounter64) {
        ok = high == 0 && (cim == kCimUint32 || static_cast<int32_t>(low) >= 0) &&
             putSmall(&r, platform::VT_I4, low);
      } else if (isInteger || isInteger64) {
        // The range depends on the CIM type. Any other CIM type leaves fits false, and the value
        // is refused.
        bool fits = false;
        if (cim == kCimSint32) fits = s64 >= INT32_MIN && s64 <= INT32_MAX;
        if (cim == kCimUint16) fits = s64 >= 0 && s64 <= 0xFFFF;
        if (cim == kCimUint32) fits = s64 >= 0 && s64 <= 0xFFFFFFFFLL;
        ok = fits && putSmall(&r, platform::VT_I4, s64);
      } else if (std::optional<uint32_t> n = textNumber()) {
        ok = putSmall(&r, platform::VT_I4, *n);
      }
      break;
    case platform::VT_UI4:
      if (isCounter) {
        // VT_UI4 results are VT_I4 with the same bits, so 4294967295 is stored as -1.
        ok = putSmall(&r, platform::VT_I4, low);
      } else if (isCounter64) {
        ok = high == 0 && putSmall(&r, platform::VT_I4, low);
      } else if (isInteger) {
        ok = s64 >= 0 && putSmall(&r, platform::VT_I4, s64);
      } else if (isInteger64) {
        // A 64-bit integer must also fit INT32_MAX, whereas a 32-bit one only needs to be
        // non-negative.
        ok = s64 >= 0 && s64 <= INT32_MAX && putSmall(&r, platform::VT_I4, s64);
      } else if (std::optional<uint32_t> n = textNumber()) {
        ok = putSmall(&r, platform::VT_I4, *n);
      }
      break;
    case platform::VT_BOOL:
      if (isInteger) {
        r.vt = platform::VT_BOOL;
        // Only a DMI integer converts to a boolean, and any nonzero value becomes 1.
        r.boolVal = s64 != 0 ? 1 : 0;
        ok = true;
      }
      break;
    case platform::VT_BSTR:
      if (isCounter) {
        ok = putU32(&r, low);
      } else if (isCounter64) {
        // For a sint64 property the value must stay below 2^63 so that it reads back as
        // non-negative.
        ok = (cim == kCimUint64 || cim == kCimString ||
              (cim == kCimSint64 && u64 < (1ULL << 63))) &&
             putU64(&r, u64);
      } else if (isInteger && list != nullptr) {
        // An integer becomes text through the enumeration. The returned entry is freed by the
        // unique_ptr, and a value with no entry gives no result.
        std::unique_ptr<CDmiStringValue> entry(EnumTextByValue(list, static_cast<uint32_t>(s64)));
        ok = entry != nullptr && (r.bstrVal = entry->ToBstr()) != nullptr;
        if (ok) r.vt = platform::VT_BSTR;
      } else if (isInteger || isInteger64) {
        // Plain numbers become text only for sint64, string and non-negative uint64 properties. A
        // 32-bit integer is printed unsigned, so -1 shows as "4294967295".
        ok = cim == kCimSint64 || cim == kCimString || (cim == kCimUint64 && s64 >= 0);
        if (ok) {
          ok = isInteger ? putU32(&r, static_cast<uint32_t>(s64)) : putI64(&r, s64);
        }
      } else if (d.type == kDmiTypeOctetString) {
        CDmiStringValue s;
        if (cim == kCimString && d.value.octetstring != nullptr &&
            s.SetOctetString(d.value.octetstring)) {
          r.bstrVal = s.ToBstr();
          // An empty octet string for which ToBstr gives null becomes an empty BSTR rather than a
          // failure.
          if (r.bstrVal == nullptr && d.value.octetstring->size == 0) {
            r.bstrVal = platform::SysAllocString(u"");
          }
          ok = r.bstrVal != nullptr;
          if (ok) r.vt = platform::VT_BSTR;
        }
      } else if (text) {
        r.bstrVal = platform::SysAllocString(text->c_str());
        ok = r.bstrVal != nullptr;
        if (ok) r.vt = platform::VT_BSTR;
      } else {
        // This is the last fallback: a DMI date becomes its text, and any other type fails.
        ok = putDate(&r);
      }
      break;
    case kCimDatetime:
      ok = putDate(&r);
      break;
    case platform::VT_I8:
    case platform::VT_UI8: {
      const bool unsignedProperty = vt == platform::VT_UI8;
      if (isCounter) {
        ok = putU32(&r, low);
      } else if (isCounter64) {
        // Signed properties refuse counter64 values that have the top bit set.
        ok = (unsignedProperty || static_cast<int64_t>(u64) >= 0) && putU64(&r, u64);
      } else if (isInteger) {
        // A DMI integer is printed as unsigned 32-bit text, so it reaches a UI8 property only when
        // it is non-negative.
        ok = (!unsignedProperty || s64 >= 0) && putU32(&r, static_cast<uint32_t>(s64));
      } else if (isInteger64) {
        ok = unsignedProperty ? s64 >= 0 && putU64(&r, static_cast<uint64_t>(s64)) : putI64(&r, s64);
      } else if (text) {
        // The display text is passed on unchanged, but only when it parses as a signed 64-bit
        // number.
        CDmiStringValue s(text->c_str());
        ok = readSigned64(s).has_value();
        if (ok) {
          r.bstrVal = platform::SysAllocString(text->c_str());
          ok = r.bstrVal != nullptr;
          if (ok) r.vt = platform::VT_BSTR;
        }
      }
      break;
    }
    default:
      break;
  }
  // A failed branch may already have allocated into r, so r is cleared, and *out stays as it was
  // cleared at entry.
  if (!ok) {
    (void)platform::VariantClear(&r);
    return;
  }
  *out = r;
}
