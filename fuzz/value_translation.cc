// Values crossing between WMI and DMI, as any WMI provider or DMI
// management application may hand them over. The input's first bytes pick
// a CIM type, a VARIANT type and a DMI type, 8 bytes give a number, and the
// rest is a text (ISO-8859-1). The value is translated to every DMI type and
// a DMI value of the picked type to every property type; nothing may crash
// or leak. For the numeric DMI types, a number written into a property and
// read back from what was written is the number written, wherever both
// directions succeed (small properties: for numbers that are not negative).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/value_list_rules.h"
#include "platform/os/text.h"

using namespace platform;

namespace {

constexpr uint32_t kCimTypes[] = {2, 3, 4, 5, 7, 8, 11, 13, 16, 17, 18, 19, 20, 21, 101, kCimUint16Array};
constexpr uint32_t kDmiTypes[] = {kDmiTypeCounter,      kDmiTypeCounter64,     kDmiTypeGauge,
                                  kDmiTypeInteger,      kDmiTypeInteger64,     kDmiTypeOctetString,
                                  kDmiTypeDisplayString, kDmiTypeDate};
// Property types: the VARIANT type of the current value and the CIM type,
// as WMI reports them together.
struct Property {
  uint32_t vt;
  uint32_t cim;
  bool small;  // 8 or 16 bits
};
constexpr Property kProperties[] = {
    {VT_I2, 2, true},     {VT_I4, 3, false},   {VT_I4, 19, false},   {VT_UI1, 17, true},
    {VT_BSTR, 8, false},  {VT_BSTR, 20, false}, {VT_BSTR, 21, false}, {VT_I1, 16, true},
    {VT_UI2, 18, true},   {VT_UI4, 19, false},  {VT_I8, 20, false},   {VT_UI8, 21, false},
    {VT_BOOL, 11, true},  {VT_NULL, 101, false}, {VT_DATE, 101, false}, {VT_R8, 5, false},
};
constexpr VARTYPE kVarTypes[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_BOOL, VT_BSTR,
                                 VT_R8, VT_NULL, VT_EMPTY, VT_ARRAY | VT_I4};

DmiMemDsc* dsc() {
  uint32_t status = 0;
  return DmiGetDefaultMemDsc(&status);
}

void fillVariant(VARTYPE vt, uint64_t n, const std::u16string& text, VARIANT* v) {
  VariantInit(v);
  v->vt = vt;
  if (vt == VT_BSTR) {
    v->bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  } else if (vt == (VT_ARRAY | VT_I4)) {
    uint32_t count = static_cast<uint32_t>(n % 8);
    v->parray = SafeArrayCreateVector(VT_I4, 0, count);
    for (int32_t i = 0; i < static_cast<int32_t>(count); ++i) {
      int32_t item = static_cast<int32_t>(n >> (i * 4)) & 0xFF;
      SafeArrayPutElement(v->parray, &i, &item);
    }
  } else {
    v->ullVal = n;
  }
}

// A DMI value of `type` from the number or the text (null body never).
DmiAttributeData* dmiValue(uint32_t type, uint64_t n, const std::string& text) {
  uint32_t status = 0;
  DmiAttributeData* d = DmiNewAttributeData(dsc(), &status);
  if (d == nullptr) return nullptr;
  d->data.type = type;
  switch (type) {
    case kDmiTypeCounter:
    case kDmiTypeGauge: d->data.value.counter = static_cast<uint32_t>(n); break;
    case kDmiTypeCounter64: d->data.value.counter64 = n; break;
    case kDmiTypeInteger: d->data.value.integer = static_cast<int32_t>(n); break;
    case kDmiTypeInteger64: d->data.value.integer64 = static_cast<int64_t>(n); break;
    case kDmiTypeOctetString:
      d->data.value.octetstring = DmiNewOctetString(static_cast<uint32_t>(text.size()), text.data(),
                                                    dsc(), &status);
      break;
    case kDmiTypeDisplayString: d->data.value.str = DmiNewString(text.c_str(), dsc(), &status); break;
    case kDmiTypeDate: {
      auto* t = static_cast<DmiTimestamp*>(DmiAlloc(sizeof(DmiTimestamp), dsc(), &status));
      if (t != nullptr) {
        std::memset(t, 0, sizeof *t);
        std::memcpy(t, text.data(), text.size() < sizeof *t ? text.size() : sizeof *t);
      }
      d->data.value.date = t;
      break;
    }
    default: break;
  }
  return d;
}

// The DMI number of a numeric value, widened.
uint64_t numberOf(const DmiDataUnion& u) {
  switch (u.type) {
    case kDmiTypeCounter: return u.value.counter;
    case kDmiTypeGauge: return u.value.gauge;
    case kDmiTypeCounter64: return u.value.counter64;
    case kDmiTypeInteger: return static_cast<uint64_t>(static_cast<int64_t>(u.value.integer));
    default: return static_cast<uint64_t>(u.value.integer64);
  }
}

bool negative(const DmiDataUnion& u) {
  return (u.type == kDmiTypeInteger && u.value.integer < 0) ||
         (u.type == kDmiTypeInteger64 && u.value.integer64 < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  const uint32_t cim = kCimTypes[data[0] % std::size(kCimTypes)];
  const VARTYPE vt = kVarTypes[data[1] % std::size(kVarTypes)];
  const uint32_t dmiType = kDmiTypes[data[2] % std::size(kDmiTypes)];
  uint64_t n = 0;
  std::memcpy(&n, data + 3, 8);
  const std::string text(reinterpret_cast<const char*>(data) + 11, size - 11);
  const std::u16string wide = U16FromAnsi(text);

  CToolBox box{ToolBoxLinks{}};
  AttributeInfo attribute;
  attribute.dmiAid = 1;

  // WMI to DMI, against every DMI type.
  VariantInfo value;
  fillVariant(vt, n, wide, &value.value);
  value.cimType = cim;
  for (uint32_t type : kDmiTypes) {
    attribute.dataType = type;
    DmiAttributeData* out = box.TranslateVariant2DMI(&value, &attribute);
    if (out != nullptr && out->data.type != type) __builtin_trap();
    DmiFreeAttributeData(out, dsc());
  }
  (void)VariantClear(&value.value);

  // DMI to WMI, against every property type, and back for numbers.
  DmiAttributeData* written = dmiValue(dmiType, n, text);
  if (written == nullptr) return 0;
  const bool numeric = dmiType != kDmiTypeOctetString && dmiType != kDmiTypeDisplayString &&
                       dmiType != kDmiTypeDate;
  attribute.dataType = dmiType;
  for (const Property& p : kProperties) {
    attribute.varType = p.vt;
    attribute.cimType = p.cim;
    VARIANT v;
    VariantInit(&v);
    box.TranslateDMI2Variant(written, &attribute, &v);
    if (numeric && v.vt != VT_EMPTY && p.vt != VT_BOOL && (!p.small || !negative(written->data))) {
      VariantInfo back;
      back.value = v;
      back.cimType = p.cim;
      DmiAttributeData* read = box.TranslateVariant2DMI(&back, &attribute);
      back.value.vt = VT_EMPTY;  // still owned by v
      if (read != nullptr && numberOf(read->data) != numberOf(written->data)) __builtin_trap();
      DmiFreeAttributeData(read, dsc());
    }
    (void)VariantClear(&v);
  }
  DmiFreeAttributeData(written, dsc());
  return 0;
}
