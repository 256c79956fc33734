// The toolbox's value translation: default values, keywords and languages,
// and the unit translation over instances of the WMI stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mapper/core/toolbox.h"
#include "platform/com/com_ptr.h"
#include "platform/wmi/locator.h"
#include "platform/wmi/mof_loader.h"
#include "platform/wmi/repository.h"
#include "tests/mapper/core/test_arrays.h"

namespace {

using platform::VARIANT;

// There is one Acme_Disk instance, d0. Its Bytes value of 8589934592 (2^33) does not fit in 32
// bits, and its Label is text that is not a number. Acme_Part p1 is reached only through the
// firstAssociate link.
constexpr char kMof[] = R"(
class Acme_Disk { [key] string Name; uint32 Blocks; sint32 Offset; uint64 Bytes; string Label; };
instance of Acme_Disk { Name = "d0"; Blocks = 4096; Offset = -3; Bytes = 8589934592; Label = "x"; };
class Acme_Part { [key] string Id; uint16 Sectors; };
instance of Acme_Part { Id = "p1"; Sectors = 512; };
)";

// ok is ApplyUnitTranslation's result, and vt is the value's type after the call.
struct Result {
  bool ok;
  platform::VARTYPE vt;
  int64_t number;      // of VT_I2, VT_I4, VT_UI1
  std::u16string text; // of VT_BSTR
};

class UnitTranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = std::make_shared<platform::wmi::Repository>();
    platform::wmi::MofError error;
    ASSERT_EQ(platform::wmi::LoadMofText(*repo_, kMof, "t.mof", u"root\\cimv2", &error),
              platform::S_OK)
        << error.ToString();
    // Every translation runs against disk_ in namespace root\\cimv2.
    ASSERT_EQ(platform::wmi::NewServices(repo_, u"root\\cimv2", services_.Put()), platform::S_OK);
    disk_ = object(u"Acme_Disk.Name=\"d0\"");
    ToolBoxLinks links;
    // Records each class and namespace asked for, and returns p1 only for Acme_Part. Detach passes
    // that reference to the caller.
    links.firstAssociate = [this](platform::IWbemClassObject*, const char16_t* cls,
                                  const CDmiStringValue& ns) -> platform::IWbemClassObject* {
      asked_.push_back(std::u16string(cls) + u"@" + std::u16string(ns.View()));
      if (std::u16string_view(cls) != u"Acme_Part") return nullptr;
      return object(u"Acme_Part.Id=\"p1\"").Detach();
    };
    box_ = std::make_unique<CToolBox>(std::move(links));
    // This is the namespace the box passes to firstAssociate, as the "@root\\cimv2" in asked_
    // shows.
    name_.sourceNamespace.SetAnsi("root\\cimv2");
  }

  platform::ComPtr<platform::IWbemClassObject> object(const char16_t* path) {
    platform::ComPtr<platform::IWbemClassObject> out;
    platform::BSTR p = platform::SysAllocString(path);
    // EXPECT rather than ASSERT, because this helper returns a value.
    EXPECT_EQ(services_->GetObject(p, 0, nullptr, out.Put(), nullptr), platform::S_OK);
    platform::SysFreeString(p);
    return out;
  }

  // Translates the VT_I4 `input` (or the text `textInput` when given).
  Result run(const char* expression, uint32_t target, int32_t input,
             const char16_t* textInput = nullptr) {
    VARIANT v;
    platform::VariantInit(&v);
    if (textInput != nullptr) {
      v.vt = platform::VT_BSTR;
      v.bstrVal = platform::SysAllocString(textInput);
    } else {
      v.vt = platform::VT_I4;
      v.lVal = input;
    }
    CDmiStringValue text;
    text.SetAnsi(expression);
    // The number or text is copied before VariantClear frees a BSTR result.
    Result r{box_->ApplyUnitTranslation(text, disk_.Get(), target, &name_, &v), v.vt, 0, u""};
    switch (v.vt) {
      case platform::VT_I2: r.number = v.iVal; break;
      case platform::VT_I4: r.number = v.lVal; break;
      case platform::VT_UI1: r.number = v.bVal; break;
      case platform::VT_BSTR: r.text = v.bstrVal; break;
      default: break;
    }
    (void)platform::VariantClear(&v);
    return r;
  }

  std::shared_ptr<platform::wmi::Repository> repo_;
  platform::ComPtr<platform::IWbemServices> services_;
  platform::ComPtr<platform::IWbemClassObject> disk_;
  std::unique_ptr<CToolBox> box_;
  ValueInfo name_;
  std::vector<std::u16string> asked_;
};

TEST_F(UnitTranslationTest, ExpressionsEvaluateInPostfixOrder) {
  struct Case {
    const char* expression;
    int32_t input;
    int64_t result;
  };
  // Text before "=" is a label that does not affect the result. C or d is the input value, and
  // names are properties of disk_. In "MB = C 1024 /", 8192 / 1024 = 8. "Offset C +" gives -3 + 10
  // = 7, and "0x10 010 +" gives 16 + 8 = 24. A qualified name of disk_'s own class reads disk_,
  // while another class is fetched through firstAssociate.
  const std::vector<Case> cases = {
      {"MB = C 1024 /", 8192, 8},       // the documented example
      {"x=C 2 *", 21, 42},              // doubling
      {"x=d 3 -", 10, 7},
      {"x=5 -2 +", 0, 3},               // "-" before a digit is a sign
      {"x=0x10 010 +", 0, 24},          // hexadecimal and octal
      {"x=Blocks 2 /", 0, 2048},        // a property of the instance
      {"x=Offset C +", 10, 7},          // sint32 sign-extended
      {"x=Acme_Disk.Blocks 1 +", 0, 4097},  // the instance's own class
      {"x=Acme_Part.Sectors 2 *", 0, 1024}, // an associated instance
      {"x=Bytes 0x100000 /", 0, 8192},  // a uint64 read from its text
      {"x = 7", 0, 7},
  };
  for (const Case& c : cases) {
    Result r = run(c.expression, kUnitInteger, c.input);
    EXPECT_TRUE(r.ok) << c.expression;
    EXPECT_EQ(r.vt, platform::VT_I4) << c.expression;
    EXPECT_EQ(r.number, c.result) << c.expression;
  }
  // Only the Acme_Part operand asks for an associated instance, and it asks once.
  EXPECT_EQ(asked_, std::vector<std::u16string>{u"Acme_Part@root\\cimv2"});
}

TEST_F(UnitTranslationTest, BadTextsOperandsAndArithmeticFailAndLeaveTheValue) {
  const std::vector<const char*> cases = {
      "C 2 *",                                  // no "="
      "x=C 0 /",                                // divisor 0
      "x=C 2",                                  // two values left
      "x=",                                     // none
      "x=+",                                    // too few operands
      "x=C 2 %",                                // unknown character
      "x=Missing",                              // no such property
      "x=Label",                                // a text that is no number
      "x=Acme_Disk. 1",                         // "." without a name
      "x=Acme_Other.Blocks",                    // no associated instance
      "x=-9223372036854775808 -1 /",            // INT64_MIN / -1
      "x=9223372036854775807 1 +",              // overflowing sum
      "x=-9223372036854775807 2 -",             // overflowing difference
      "x=4294967296 4294967296 *",              // overflowing product
      "x=18446744073709551616",                 // a number beyond 64 bits
      "x=0x",
  };
  for (const char* c : cases) {
    // kUnitInteger64 accepts any 64-bit result, so every failure here comes from the expression.
    // The value must still be the VT_I4 input 5. In the overflow cases, 2^32 × 2^32 = 2^64 exceeds
    // int64.
    Result r = run(c, kUnitInteger64, 5);
    EXPECT_FALSE(r.ok) << c;
    EXPECT_EQ(r.vt, platform::VT_I4) << c;
    EXPECT_EQ(r.number, 5) << c;
  }
  // A VT_NULL value is left as it is.
  VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_NULL;
  CDmiStringValue text(u"no equals sign");
  // This succeeds despite the text having no "=", because the expression is never read.
  EXPECT_TRUE(box_->ApplyUnitTranslation(text, disk_.Get(), kUnitInteger, &name_, &v));
  EXPECT_EQ(v.vt, platform::VT_NULL);
}

TEST_F(UnitTranslationTest, EachTargetCodeHasItsTypeAndRange) {
  struct Case {
    uint32_t target;
    const char* expression;
    bool ok;
    platform::VARTYPE vt;
    int64_t number;
    std::u16string text;
  };
  // The 16-bit targets accept up to 65535 and store it in VT_I2, where it reads as -1.
  // kUnitInteger likewise turns 4294967295 into -1. Counter targets reject negatives, and the
  // 64-bit targets give decimal BSTR text. Unknown target 3 fails. A failure leaves the VT_I4
  // input 0.
  const std::vector<Case> cases = {
      {kUnitSint16, "x=65535", true, platform::VT_I2, -1, u""},
      {kUnitSint16, "x=-5", true, platform::VT_I2, -5, u""},
      {kUnitSint16, "x=65536", false, platform::VT_I4, 0, u""},
      {kUnitInteger, "x=4294967295", true, platform::VT_I4, -1, u""},
      {kUnitInteger, "x=-1", true, platform::VT_I4, -1, u""},
      {kUnitInteger, "x=4294967296", false, platform::VT_I4, 0, u""},
      {kUnitCounter, "x=4294967295", true, platform::VT_I4, -1, u""},
      {kUnitCounter, "x=-1", false, platform::VT_I4, 0, u""},
      {kUnitCounter64, "x=8589934592", true, platform::VT_BSTR, 0, u"8589934592"},
      {kUnitCounter64, "x=-1", false, platform::VT_I4, 0, u""},
      {kUnitInteger64, "x=-8589934592", true, platform::VT_BSTR, 0, u"-8589934592"},
      {kUnitUint8, "x=255", true, platform::VT_UI1, 255, u""},
      {kUnitUint8, "x=256", false, platform::VT_I4, 0, u""},
      {kUnitUint16, "x=65535", true, platform::VT_I2, -1, u""},
      {kUnitUint16, "x=-1", false, platform::VT_I4, 0, u""},
      {3, "x=1", false, platform::VT_I4, 0, u""},
  };
  for (const Case& c : cases) {
    Result r = run(c.expression, c.target, 0);
    EXPECT_EQ(r.ok, c.ok) << c.target << " " << c.expression;
    EXPECT_EQ(r.vt, c.vt) << c.target << " " << c.expression;
    EXPECT_EQ(r.number, c.number) << c.target << " " << c.expression;
    EXPECT_EQ(r.text, c.text) << c.target << " " << c.expression;
  }
}

TEST_F(UnitTranslationTest, TheValueMayBeAText) {
  // The BSTR input is parsed as a number, 8589934592 / 2 = 4294967296, and the result is written
  // back as text. Text that is not a number fails.
  Result r = run("x=C 2 /", kUnitCounter64, 0, u"8589934592");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, u"4294967296");
  EXPECT_FALSE(run("x=C", kUnitCounter64, 0, u"none").ok);
}

// ---- default values, keywords, languages -------------------------------------

VARIANT arrayOf(std::vector<const char16_t*> items) {
  // Builds a VT_ARRAY | VT_BSTR value that the caller must clear.
  VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_ARRAY | platform::VT_BSTR;
  v.parray = maptest::texts(std::move(items));
  return v;
}

TEST(ValueTranslationTest, GetDefaultValueByDmiType) {
  CToolBox box{ToolBoxLinks{}};
  struct Case {
    uint32_t type;
    const char16_t* text;
    uint32_t cimType;  // 0: no value
    platform::VARTYPE vt;
    int32_t number;
  };
  // The DMI type picks the CIM type and the variant. Type 1 "0x10" becomes VT_I4 16 with CIM type
  // 19, and type 5 "4294967295" becomes VT_I4 -1 with CIM type 3. The other listed types keep
  // their text as a BSTR. An unparsable text, or type 4, gives null with defaultUsed 0, while a
  // missing default gives null with defaultUsed 1.
  const std::vector<Case> cases = {
      {1, u"0x10", 19, platform::VT_I4, 16},   {3, u"7", 19, platform::VT_I4, 7},
      {5, u"4294967295", 3, platform::VT_I4, -1}, {2, u"123", 21, platform::VT_BSTR, 0},
      {6, u"-5", 20, platform::VT_BSTR, 0},    {7, u"ab", 8, platform::VT_BSTR, 0},
      {8, u"text", 8, platform::VT_BSTR, 0},   {11, u"20200101", 101, platform::VT_BSTR, 0},
      {1, u"none", 0, 0, 0},                   {4, u"1", 0, 0, 0},
      {1, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    AttributeInfo* a = box.NewAttributeInfo();
    a->dataType = c.type;
    if (c.text != nullptr) a->defaultValue.SetText(c.text, std::char_traits<char16_t>::length(c.text));
    VariantInfo* v = box.GetDefaultValue(a);
    if (c.cimType == 0) {
      EXPECT_EQ(v, nullptr) << c.type;
      EXPECT_EQ(a->defaultUsed, c.text == nullptr ? 1 : 0) << c.type;
    } else {
      ASSERT_NE(v, nullptr) << c.type;
      EXPECT_EQ(a->defaultUsed, 1);
      EXPECT_EQ(v->cimType, c.cimType);
      EXPECT_EQ(v->value.vt, c.vt);
      if (c.vt == platform::VT_I4) {
        EXPECT_EQ(v->value.lVal, c.number);
      } else {
        EXPECT_EQ(std::u16string(v->value.bstrVal), c.text);
      }
    }
    // A null result is passed here too, which DeleteVariantInfo accepts.
    box.DeleteVariantInfo(v);
    box.DeleteAttributeInfo(a);
  }
}

TEST(ValueTranslationTest, TranslateKeywordWorksBothWaysWithEqualBoundsOnly) {
  CToolBox box{ToolBoxLinks{}};
  VARIANT keys = arrayOf({u"Yes", u"No"});
  VARIANT texts = arrayOf({u"Ja", u"Nein"});
  VARIANT shorter = arrayOf({u"Ja"});
  struct Case {
    const char16_t* in;
    const VARIANT* translations;
    const char16_t* out;
    uint32_t cimType;
  };
  // Keywords and translations are matched by index and without case, in either direction. A match
  // sets cimType to 8. No match, or arrays with unequal bounds, leave both the text and cimType 1.
  const std::vector<Case> cases = {
      {u"no", &texts, u"Nein", 8},   // keyword to translation, without case
      {u"JA", &texts, u"Yes", 8},    // translation to keyword
      {u"Maybe", &texts, u"Maybe", 1},
      {u"No", &shorter, u"No", 1},   // unequal bounds: nothing
  };
  for (const Case& c : cases) {
    VariantInfo* v = box.NewVariantInfo();
    VARIANT in;
    platform::VariantInit(&in);
    in.vt = platform::VT_BSTR;
    in.bstrVal = platform::SysAllocString(c.in);
    ASSERT_EQ(v->Replace(&in, 1), platform::S_OK);
    CToolBox::TranslateKeyword(v, &keys, c.translations);
    EXPECT_EQ(std::u16string(v->value.bstrVal), c.out) << std::u16string(c.in).size();
    EXPECT_EQ(v->cimType, c.cimType);
    box.DeleteVariantInfo(v);
  }
  for (VARIANT* v : {&keys, &texts, &shorter}) (void)platform::VariantClear(v);
}

TEST(ValueTranslationTest, GetLanguageOfATextOrAnArray) {
  VARIANT text;
  platform::VariantInit(&text);
  text.vt = platform::VT_BSTR;
  text.bstrVal = platform::SysAllocString(u"de|DE|iso8859-1");
  // A text value is returned as a new CDmiStringValue that the caller deletes.
  CDmiStringValue* language = CToolBox::GetLanguage(&text);
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->View(), u"de|DE|iso8859-1");
  delete language;
  (void)platform::VariantClear(&text);
  VARIANT list = arrayOf({u"German", u"en|US|unicode", u"fr|FR|iso8859-1"});
  // In an array, "German" is skipped and the first later entry is returned. An array with no such
  // entry, or a value that is not text, gives null.
  language = CToolBox::GetLanguage(&list);
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->View(), u"en|US|unicode");
  delete language;
  (void)platform::VariantClear(&list);
  VARIANT none = arrayOf({u"German"});
  EXPECT_EQ(CToolBox::GetLanguage(&none), nullptr);
  (void)platform::VariantClear(&none);
  VARIANT number;
  platform::VariantInit(&number);
  number.vt = platform::VT_I4;
  EXPECT_EQ(CToolBox::GetLanguage(&number), nullptr);
}

}  // namespace
