// The toolbox's translation of values between WMI and DMI, both ways, as
// tables of (CIM or VARIANT type x DMI type) cases; and the core's seam
// form of the translation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/toolbox.h"
#include "mapper/core/toolbox_translation.h"
#include "tests/mapper/core/test_arrays.h"

namespace {

using platform::VARIANT;
using maptest::Array;

DmiMemDsc* dsc() {
  uint32_t status = 0;
  return DmiGetDefaultMemDsc(&status);
}

// A WMI value: one of the VARIANT kinds the cases use.
struct Wmi {
  platform::VARTYPE vt;
  int64_t number = 0;
  const char16_t* text = nullptr;
};

Wmi i4(int32_t n) { return {platform::VT_I4, n}; }
Wmi i2(int16_t n) { return {platform::VT_I2, n}; }
Wmi ui1(uint8_t n) { return {platform::VT_UI1, n}; }
Wmi boolean(bool b) { return {platform::VT_BOOL, b ? -1 : 0}; }
Wmi str(const char16_t* t) { return {platform::VT_BSTR, 0, t}; }
Wmi real() { return {platform::VT_R8}; }

void fill(const Wmi& w, VARIANT* v) {
  platform::VariantInit(v);
  v->vt = w.vt;
  switch (w.vt) {
    case platform::VT_I4: v->lVal = static_cast<int32_t>(w.number); break;
    case platform::VT_I2: v->iVal = static_cast<int16_t>(w.number); break;
    case platform::VT_UI1: v->bVal = static_cast<uint8_t>(w.number); break;
    case platform::VT_BOOL: v->boolVal = static_cast<platform::VARIANT_BOOL>(w.number); break;
    case platform::VT_BSTR: v->bstrVal = platform::SysAllocString(w.text); break;
    case platform::VT_R8: v->dblVal = 1.5; break;
    default: break;
  }
}

// The DMI value as text: the number of a numeric type, the body of a
// string or octet string, the 25 characters of a date.
std::string dmiText(const DmiDataUnion& u) {
  switch (u.type) {
    case kDmiTypeCounter: return std::to_string(u.value.counter);
    case kDmiTypeGauge: return std::to_string(u.value.gauge);
    case kDmiTypeCounter64: return std::to_string(u.value.counter64);
    case kDmiTypeInteger: return std::to_string(u.value.integer);
    case kDmiTypeInteger64: return std::to_string(u.value.integer64);
    case kDmiTypeOctetString:
      return std::string(u.value.octetstring->body, u.value.octetstring->size);
    case kDmiTypeDisplayString:
      return std::string(u.value.str->body, u.value.str->size - 1);
    case kDmiTypeDate:
      return std::string(reinterpret_cast<const char*>(u.value.date), 25);
    default: return "?";
  }
}

class VariantTranslationTest : public ::testing::Test {
 protected:
  // The DMI text of the translation, or "fail".
  std::string toDmi(uint32_t cimType, const Wmi& w, uint32_t dmiType) {
    VariantInfo info;
    fill(w, &info.value);
    info.cimType = cimType;
    attribute_.dataType = dmiType;
    attribute_.dmiAid = 7;
    DmiAttributeData* data = box_.TranslateVariant2DMI(&info, &attribute_);
    (void)platform::VariantClear(&info.value);
    if (data == nullptr) return "fail";
    EXPECT_EQ(data->id, 7U);
    EXPECT_EQ(data->data.type, dmiType);
    std::string text = dmiText(data->data);
    DmiFreeAttributeData(data, dsc());
    return text;
  }

  AttributeInfo attribute_;
  CToolBox box_{ToolBoxLinks{}};
};

constexpr uint32_t kCounter = kDmiTypeCounter, kCounter64 = kDmiTypeCounter64,
                   kGauge = kDmiTypeGauge, kInteger = kDmiTypeInteger,
                   kInteger64 = kDmiTypeInteger64, kOctets = kDmiTypeOctetString,
                   kDisplay = kDmiTypeDisplayString, kDate = kDmiTypeDate;

TEST_F(VariantTranslationTest, EveryCimTypeToEveryDmiType) {
  struct Case {
    uint32_t cim;
    Wmi value;
    uint32_t dmi;
    const char* expected;
  };
  const char16_t* const kDateText = u"20261216014500.000000+060";
  const std::vector<Case> cases = {
      // sint8 and sint16: negative fails unsigned types, masked otherwise.
      {16, i2(-1), kCounter, "fail"},
      {16, i2(5), kCounter, "5"},
      {16, i2(-1), kInteger, "255"},
      {16, i2(-1), kInteger64, "-1"},
      {2, i2(-1), kDisplay, "65535"},
      {2, i2(-2), kCounter64, "fail"},
      {2, i2(300), kGauge, "300"},
      {2, i2(-1), kInteger64, "-1"},
      {2, i2(1), kOctets, "fail"},
      {2, i2(1), kDate, "fail"},
      // sint32.
      {3, i4(-7), kCounter, "fail"},
      {3, i4(-7), kInteger, "-7"},
      {3, i4(-7), kInteger64, "-7"},
      {3, i4(-1), kDisplay, "4294967295"},
      {3, i4(70000), kCounter64, "70000"},
      // uint8, uint16, uint32: masked, never negative.
      {17, ui1(200), kCounter, "200"},
      {18, i4(0x12345), kCounter, "9029"},  // & 0xFFFF
      {18, i4(65535), kInteger64, "65535"},
      {19, i4(-1), kCounter, "4294967295"},
      {19, i4(-1), kCounter64, "4294967295"},
      {19, i4(-1), kInteger, "-1"},
      {19, i4(-1), kInteger64, "4294967295"},
      {19, i4(-1), kDisplay, "4294967295"},
      {19, i4(1), kOctets, "fail"},
      // booleans only to integer.
      {11, boolean(true), kInteger, "1"},
      {11, boolean(false), kInteger, "0"},
      {11, boolean(true), kCounter, "fail"},
      {11, boolean(true), kDisplay, "fail"},
      // strings.
      {8, str(u"-5"), kCounter, "fail"},
      {8, str(u"-5"), kInteger, "-5"},  // 0xFFFFFFFB
      {8, str(u"0x10"), kGauge, "16"},
      {8, str(u"010"), kCounter, "8"},
      {8, str(u"abc"), kCounter, "fail"},
      {8, str(u"4294967296"), kCounter, "fail"},
      {8, str(u"4294967296"), kCounter64, "4294967296"},
      {8, str(u"-4"), kCounter64, "fail"},
      {8, str(u"-4"), kInteger64, "-4"},
      {8, str(u"x"), kInteger64, "fail"},
      {8, str(u"disk"), kOctets, "disk"},
      {8, str(u"disk"), kDisplay, "disk"},
      {8, str(u""), kDisplay, ""},
      {8, str(u"disk"), kDate, "fail"},
      // sint64 and uint64 texts.
      {20, str(u"4294967295"), kCounter, "4294967295"},
      {20, str(u"4294967296"), kCounter, "fail"},
      {20, str(u"-1"), kCounter, "fail"},
      {20, str(u"-1"), kCounter64, "fail"},
      {20, str(u"-2147483648"), kInteger, "-2147483648"},
      {20, str(u"2147483648"), kInteger, "fail"},
      {20, str(u"-9000000000"), kInteger64, "-9000000000"},
      {20, str(u"-3"), kDisplay, "-3"},
      {20, str(u"no"), kInteger64, "fail"},
      {21, str(u"4294967296"), kCounter, "fail"},
      {21, str(u"4294967296"), kCounter64, "4294967296"},
      {21, str(u"-1"), kCounter64, "fail"},
      {21, str(u"2147483647"), kInteger, "2147483647"},
      {21, str(u"2147483648"), kInteger, "fail"},
      {21, str(u"-1"), kInteger, "-1"},  // negative values pass
      {21, str(u"8589934592"), kInteger64, "8589934592"},
      {21, str(u"8589934592"), kDisplay, "8589934592"},
      {21, str(u"1"), kOctets, "fail"},
      // datetimes and the key date code 7: a date only.
      {101, str(kDateText), kDate, "20261216014500.000000+060"},
      {7, str(u"12************.******+***"), kDate, "12************.******+***"},
      {101, str(kDateText), kDisplay, "fail"},
      {101, str(kDateText), kCounter, "fail"},
      // other CIM types fail everywhere.
      {5, real(), kInteger, "fail"},
      {4, real(), kDisplay, "fail"},
      {13, i4(1), kInteger, "fail"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toDmi(c.cim, c.value, c.dmi), c.expected)
        << "CIM " << c.cim << " to DMI " << c.dmi;
  }
}

TEST_F(VariantTranslationTest, EnumerationsMapIntegersThroughTheirTexts) {
  CDmiStringValue one(u"1"), two(u"2"), ok(u"OK"), bad(u"Degraded");
  ASSERT_TRUE(CToolBox::AddEnumEntry(&attribute_.enumeration, 10, &one));
  ASSERT_TRUE(CToolBox::AddEnumEntry(&attribute_.enumeration, 20, &two));
  ASSERT_TRUE(CToolBox::AddEnumEntry(&attribute_.enumeration, 30, &ok));
  ASSERT_TRUE(CToolBox::AddEnumEntry(&attribute_.enumeration, 40, &bad));
  EXPECT_EQ(toDmi(19, i4(2), kInteger), "20");
  EXPECT_EQ(toDmi(8, str(u"degraded"), kInteger), "40");  // without case
  EXPECT_EQ(toDmi(8, str(u"30"), kInteger), "30");        // an entry's value
  EXPECT_EQ(toDmi(19, i4(3), kInteger), "fail");          // no match, no default
  EXPECT_EQ(toDmi(8, str(u"Lost"), kInteger), "fail");
  EXPECT_EQ(toDmi(19, i4(2), kCounter), "fail");          // a list is only for integers
  attribute_.enumDefaultPresent = 1;
  attribute_.enumDefault = 99;
  EXPECT_EQ(toDmi(19, i4(3), kInteger), "99");
  EXPECT_EQ(toDmi(8, str(u"Lost"), kInteger), "99");
  // A DmiDefaultValue is already the DMI number: no enumeration step.
  attribute_.defaultUsed = 1;
  EXPECT_EQ(toDmi(19, i4(3), kInteger), "3");
}

TEST_F(VariantTranslationTest, Uint16ArraysGoThroughValueListsThenBitMasks) {
  Array list(maptest::texts({u"2", u"4", u"5", u".", u"0"}));
  Array masks(maptest::texts({u"3", u".", u"Exists", u"4", u";", u"35", u".", u"Set", u";"}));
  ASSERT_TRUE(attribute_.bitMask.Parse(masks.psa));
  auto run = [&](std::vector<int32_t> items, uint32_t dmiType, uint32_t cimType = kCimUint16Array) {
    VariantInfo info;
    info.value.vt = platform::VT_ARRAY | platform::VT_I4;
    info.value.parray = maptest::numbers(std::move(items));
    info.cimType = cimType;
    attribute_.dataType = dmiType;
    DmiAttributeData* data = box_.TranslateVariant2DMI(&info, &attribute_);
    (void)platform::VariantClear(&info.value);
    std::string text = data == nullptr ? "fail" : dmiText(data->data);
    DmiFreeAttributeData(data, dsc());
    return text;
  };
  // Without value-list rules: the bit masks.
  EXPECT_EQ(run({4, 1}, kInteger), "8");          // the 32-bit mask, bit 3
  EXPECT_EQ(run({4}, kInteger64), "34359738376"); // the 64-bit mask, bits 3 and 35
  EXPECT_EQ(run({4}, kCounter), "fail");
  EXPECT_EQ(run({4}, kInteger, 0x2013), "fail");  // another array type
  // With them: the first value-list rule that matches, else its default.
  ASSERT_TRUE(attribute_.valueList.Parse(list.psa));
  EXPECT_EQ(run({5, 4}, kInteger), "2");
  EXPECT_EQ(run({4, 1}, kInteger), "0");
  EXPECT_EQ(run({4}, kInteger64), "34359738376");  // integer64 keeps the mask
}

// ---- DMI to WMI ----------------------------------------------------------------

struct Dmi {
  uint32_t type;
  int64_t number = 0;
  const char* text = nullptr;
};

Dmi counter(uint32_t n) { return {kDmiTypeCounter, n}; }
Dmi counter64(uint64_t n) { return {kDmiTypeCounter64, static_cast<int64_t>(n)}; }
Dmi integer(int32_t n) { return {kDmiTypeInteger, n}; }
Dmi integer64(int64_t n) { return {kDmiTypeInteger64, n}; }
Dmi display(const char* t) { return {kDmiTypeDisplayString, 0, t}; }
Dmi octets(const char* t) { return {kDmiTypeOctetString, 0, t}; }
Dmi date(const char* t) { return {kDmiTypeDate, 0, t}; }

// A record of the DMI value, freed by the caller.
DmiAttributeData* record(const Dmi& d) {
  uint32_t status = 0;
  DmiAttributeData* data = DmiNewAttributeData(dsc(), &status);
  data->data.type = d.type;
  switch (d.type) {
    case kDmiTypeCounter: data->data.value.counter = static_cast<uint32_t>(d.number); break;
    case kDmiTypeCounter64: data->data.value.counter64 = static_cast<uint64_t>(d.number); break;
    case kDmiTypeInteger: data->data.value.integer = static_cast<int32_t>(d.number); break;
    case kDmiTypeInteger64: data->data.value.integer64 = d.number; break;
    case kDmiTypeDisplayString: data->data.value.str = DmiNewString(d.text, dsc(), &status); break;
    case kDmiTypeOctetString:
      data->data.value.octetstring = DmiNewOctetString(
          static_cast<uint32_t>(std::strlen(d.text)), d.text, dsc(), &status);
      break;
    case kDmiTypeDate: {
      auto* t = static_cast<DmiTimestamp*>(DmiAlloc(sizeof(DmiTimestamp), dsc(), &status));
      std::memset(t, 0, sizeof *t);
      std::memcpy(t, d.text, std::min<size_t>(std::strlen(d.text), 25));
      data->data.value.date = t;
      break;
    }
    default: break;
  }
  return data;
}

// The VARIANT as "type:value", or "empty".
std::string variantText(const VARIANT& v) {
  switch (v.vt) {
    case platform::VT_EMPTY: return "empty";
    case platform::VT_I1: return "I1:" + std::to_string(v.cVal);
    case platform::VT_UI1: return "UI1:" + std::to_string(v.bVal);
    case platform::VT_I2: return "I2:" + std::to_string(v.iVal);
    case platform::VT_I4: return "I4:" + std::to_string(v.lVal);
    case platform::VT_BOOL: return "BOOL:" + std::to_string(v.boolVal);
    case platform::VT_BSTR: {
      std::string out = "BSTR:";
      for (const char16_t* p = v.bstrVal; p != nullptr && *p != 0; ++p) out.push_back(static_cast<char>(*p));
      return out;
    }
    default: return "other";
  }
}

class DmiToVariantTest : public VariantTranslationTest {
 protected:
  std::string toVariant(uint32_t varType, uint32_t cimType, const Dmi& d) {
    attribute_.varType = varType;
    attribute_.cimType = cimType;
    attribute_.dataType = d.type;
    DmiAttributeData* data = record(d);
    VARIANT out;
    platform::VariantInit(&out);
    out.vt = platform::VT_I4;  // replaced
    box_.TranslateDMI2Variant(data, &attribute_, &out);
    DmiFreeAttributeData(data, dsc());
    std::string text = variantText(out);
    (void)platform::VariantClear(&out);
    return text;
  }
};

TEST_F(DmiToVariantTest, EveryDmiTypeToEveryPropertyType) {
  using namespace platform;
  struct Case {
    uint32_t vt;
    uint32_t cim;
    Dmi value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // VT_I2
      {VT_I2, 2, counter(0x7FFF), "I2:32767"},
      {VT_I2, 2, counter(0x8000), "empty"},
      {VT_I2, 2, counter64(0x100000005ULL), "empty"},
      {VT_I2, 2, counter64(5), "I2:5"},
      {VT_I2, 2, integer(-3), "I2:-3"},
      {VT_I2, 2, integer(0x8000), "empty"},
      {VT_I2, 2, integer64(-70000), "I2:-4464"},  // low 16 bits
      {VT_I2, 2, display("0x11"), "I2:17"},
      {VT_I2, 2, display("none"), "empty"},
      {VT_I2, 2, octets("ab"), "empty"},
      // VT_I4
      {VT_I4, 19, counter(0xFFFFFFFFU), "I4:-1"},
      {VT_I4, 3, counter(0xFFFFFFFFU), "empty"},
      {VT_I4, 19, counter64(0x80000000ULL), "I4:-2147483648"},
      {VT_I4, 3, counter64(0x80000000ULL), "empty"},
      {VT_I4, 3, counter64(0x100000000ULL), "empty"},
      {VT_I4, 3, integer(-1), "I4:-1"},
      {VT_I4, 19, integer(-1), "empty"},  // integer -1 to a uint32 property fails
      {VT_I4, 18, integer(0x10000), "empty"},
      {VT_I4, 18, integer(0xFFFF), "I4:65535"},
      {VT_I4, 3, integer64(-2147483648LL), "I4:-2147483648"},
      {VT_I4, 3, integer64(2147483648LL), "empty"},
      {VT_I4, 19, integer64(4294967295LL), "I4:-1"},
      {VT_I4, 19, integer64(4294967296LL), "empty"},
      {VT_I4, 8, integer64(1), "empty"},
      {VT_I4, 3, display("42"), "I4:42"},
      {VT_I4, 3, date("20261216014500.000000+060"), "empty"},
      // VT_BSTR
      {VT_BSTR, 8, counter(7), "BSTR:7"},
      {VT_BSTR, 21, counter64(18446744073709551615ULL), "BSTR:18446744073709551615"},
      {VT_BSTR, 20, counter64(1ULL << 63), "empty"},
      {VT_BSTR, 20, counter64(5), "BSTR:5"},
      {VT_BSTR, 3, counter64(5), "empty"},
      {VT_BSTR, 8, integer(-1), "BSTR:4294967295"},  // to a string property
      {VT_BSTR, 21, integer(-1), "empty"},
      {VT_BSTR, 20, integer(-1), "BSTR:4294967295"},
      {VT_BSTR, 20, integer64(-5), "BSTR:-5"},
      {VT_BSTR, 21, integer64(-5), "empty"},
      {VT_BSTR, 101, octets("ab"), "empty"},
      {VT_BSTR, 8, display("Disk 0"), "BSTR:Disk 0"},
      {VT_BSTR, 101, date("20261216014500.000000+060"), "BSTR:20261216014500.000000+060"},
      // VT_BOOL
      {VT_BOOL, 11, integer(5), "BOOL:1"},
      {VT_BOOL, 11, integer(0), "BOOL:0"},
      {VT_BOOL, 11, counter(1), "empty"},
      // VT_I1 and VT_UI1
      {VT_I1, 16, counter(127), "I1:127"},
      {VT_I1, 16, counter(128), "empty"},
      {VT_I1, 16, integer(-128), "I1:-128"},
      {VT_UI1, 17, counter(255), "UI1:255"},
      {VT_UI1, 17, counter64(256), "empty"},
      {VT_UI1, 17, integer(-1), "UI1:255"},
      {VT_UI1, 17, display("258"), "UI1:2"},
      // VT_UI2 and VT_UI4 are written as VT_I2 and VT_I4.
      {VT_UI2, 18, counter(0xFFFF), "I2:-1"},
      {VT_UI2, 18, counter(0x10000), "empty"},
      {VT_UI2, 18, integer64(-1), "I2:-1"},
      {VT_UI4, 19, counter(0xFFFFFFFFU), "I4:-1"},
      {VT_UI4, 19, counter64(0x100000000ULL), "empty"},
      {VT_UI4, 19, integer(-1), "empty"},
      {VT_UI4, 19, integer64(0x80000000LL), "empty"},
      {VT_UI4, 19, integer64(0x7FFFFFFFLL), "I4:2147483647"},
      // VT_I8 and VT_UI8 are written as text.
      {VT_I8, 20, counter(9), "BSTR:9"},
      {VT_I8, 20, counter64(1ULL << 63), "empty"},
      {VT_I8, 20, integer(-1), "BSTR:4294967295"},
      {VT_I8, 20, integer64(-9), "BSTR:-9"},
      {VT_I8, 20, display("12 units"), "BSTR:12 units"},
      {VT_I8, 20, display("units"), "empty"},
      {VT_UI8, 21, counter64(1ULL << 63), "BSTR:9223372036854775808"},
      {VT_UI8, 21, integer(-1), "empty"},
      {VT_UI8, 21, integer64(-1), "empty"},
      {VT_UI8, 21, integer64(9), "BSTR:9"},
      // a VT_NULL current value: the CIM type is the VARIANT type.
      {VT_NULL, 101, date("20261216014500.000000+060"), "BSTR:20261216014500.000000+060"},
      {VT_NULL, 101, counter(1), "empty"},
      {VT_NULL, 19, counter(3), "I4:3"},
      // other types fail.
      {VT_DATE, 101, date("20261216014500.000000+060"), "empty"},
      {VT_ARRAY | VT_I4, 0x2013, integer(1), "empty"},
      {VT_R8, 5, integer(1), "empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toVariant(c.vt, c.cim, c.value), c.expected)
        << "VARIANT type " << c.vt << " CIM " << c.cim << " from DMI " << c.value.type;
  }
}

TEST_F(DmiToVariantTest, OctetsBecomeTheBytesOfAText) {
  attribute_.varType = platform::VT_BSTR;
  attribute_.cimType = 8;
  attribute_.dataType = kDmiTypeOctetString;
  DmiAttributeData* data = record(octets("abc"));
  VARIANT out;
  platform::VariantInit(&out);
  box_.TranslateDMI2Variant(data, &attribute_, &out);
  DmiFreeAttributeData(data, dsc());
  ASSERT_EQ(out.vt, platform::VT_BSTR);
  ASSERT_EQ(platform::SysStringByteLen(out.bstrVal), 3U);
  EXPECT_EQ(std::memcmp(out.bstrVal, "abc", 3), 0);
  (void)platform::VariantClear(&out);
}

TEST_F(DmiToVariantTest, EnumerationsWriteTheEntryTextOnlyToTexts) {
  CDmiStringValue ok(u"OK");
  ASSERT_TRUE(CToolBox::AddEnumEntry(&attribute_.enumeration, 3, &ok));
  EXPECT_EQ(toVariant(platform::VT_BSTR, 8, integer(3)), "BSTR:OK");
  EXPECT_EQ(toVariant(platform::VT_BSTR, 8, integer(4)), "empty");
  EXPECT_EQ(toVariant(platform::VT_I4, 3, integer(3)), "empty");
  EXPECT_EQ(toVariant(platform::VT_BSTR, 8, counter(3)), "empty");
}

TEST(ToolBoxTranslator, TheSeamTranslatesKeywordsInPlace) {
  CToolBoxTranslator translator{ToolBoxLinks{}};
  Array keywords(maptest::texts({u"Fan", u"Disk"}));
  Array translations(maptest::texts({u"Ventilateur", u"Disque"}));
  VARIANT k, t, v;
  k.vt = t.vt = platform::VT_ARRAY | platform::VT_BSTR;
  k.parray = keywords.psa;
  t.parray = translations.psa;
  fill(str(u"disque"), &v);
  translator.TranslateKeyword(&v, &k, &t);
  EXPECT_EQ(variantText(v), "BSTR:Disk");
  translator.TranslateKeyword(&v, &k, &t);
  EXPECT_EQ(variantText(v), "BSTR:Disque");
  (void)platform::VariantClear(&v);

  VariantInfo info;
  fill(i4(-1), &info.value);
  info.cimType = 19;
  AttributeInfo attribute;
  attribute.dataType = kDmiTypeCounter;
  DmiAttributeData* data = translator.TranslateVariant2DMI(&info, &attribute);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->data.value.counter, 0xFFFFFFFFU);
  VARIANT out;
  platform::VariantInit(&out);
  attribute.varType = platform::VT_BSTR;
  attribute.cimType = 8;
  translator.TranslateDMI2Variant(data, &attribute, &out);
  EXPECT_EQ(variantText(out), "BSTR:4294967295");
  (void)platform::VariantClear(&out);
  DmiFreeAttributeData(data, dsc());
}

}  // namespace
