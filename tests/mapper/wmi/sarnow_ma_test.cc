// The WMI access object over a small repository of the stand-in: its
// connections, localisation, mapped values with the object cache, the
// count query, the associator query and the component texts.
#include "mapper/wmi/sarnow_ma.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "mapper/core/mapper_timings.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/wmi_text.h"
#include "platform/wmi/wbem_status.h"
#include "tests/mapper/wmi/wmi_side_fixture.h"

namespace {

using mappertest::AnsiDmiString;
using mappertest::Utf8;
using platform::ComPtr;
using platform::IWbemClassObject;
using platform::IWbemServices;

// The nine disks in root\cimv2 each feed a different test. d0 to d7 fill the object cache, and one
// disk has a quote and a backslash in its key so escaping can be checked. Parts name their owner
// disk by path for the count query, and one association links d0 to p1. Lexicon lex1 maps Yes/No
// between en and de. View1 to View3 carry the qualifiers that are read back. root\a and root\b
// test switching connections, and the component view in the mapping namespace feeds
// FillInCompDefinition.
constexpr char kMof[] = R"(
class Acme_Disk { [key] string Name; uint32 SizeMB; string Label; string Note; };
instance of Acme_Disk { Name = "d0"; SizeMB = 100; Label = "system"; };
instance of Acme_Disk { Name = "d1"; SizeMB = 101; Label = "l1"; };
instance of Acme_Disk { Name = "d2"; SizeMB = 102; Label = "l2"; };
instance of Acme_Disk { Name = "d3"; SizeMB = 103; Label = "l3"; };
instance of Acme_Disk { Name = "d4"; SizeMB = 104; Label = "l4"; };
instance of Acme_Disk { Name = "d5"; SizeMB = 105; Label = "l5"; };
instance of Acme_Disk { Name = "d6"; SizeMB = 106; Label = "l6"; };
instance of Acme_Disk { Name = "d7"; SizeMB = 107; Label = "l7"; };
instance of Acme_Disk { Name = "we\"ird\\one"; SizeMB = 7; Label = "odd"; };
class Acme_Part { [key] string Id; string Owner; };
instance of Acme_Part { Id = "p1"; Owner = "Acme_Disk.Name=\"d0\""; };
instance of Acme_Part { Id = "p2"; Owner = "Acme_Disk.Name=\"d0\""; };
instance of Acme_Part { Id = "p3"; Owner = "Acme_Disk.Name=\"we\\\"ird\\\\one\""; };
[Association] class Acme_DiskPart { [key] Acme_Disk ref Antecedent; [key] Acme_Part ref Dependent; };
instance of Acme_DiskPart { Antecedent = "Acme_Disk.Name=\"d0\""; Dependent = "Acme_Part.Id=\"p1\""; };
class Lexicon { [key] string GUID; [key] string SourceLocale; [key] string TargetLocale;
                string Keywords[]; string Translations[]; };
instance of Lexicon { GUID = "lex1"; SourceLocale = "en|US|iso8859-1";
                      TargetLocale = "de|DE|iso8859-1"; Keywords = {"Yes", "No"};
                      Translations = {"Ja", "Nein"}; };
[MappingStrings{"Other.X", "MappedToDmi.DMTF|Disk|001", "MappedToDmi.Y|Z|001"}]
class View1 { [key] string K; };
[MappingString("NoPointHere")] class View2 { [key] string K; };
[DefaultSourceNamespace("root\\a"), lexicon("lexClass"), locale("de|DE|iso8859-1")]
class View3 { [key, lexicon("lexKey")] string K; string L; };
#pragma namespace("\\\\.\\root\\a")
class InA { [key] string K; };
#pragma namespace("\\\\.\\root\\b")
class InB { [key] string K; };
#pragma namespace("\\\\.\\root\\DmiNodes\\MappedToDmi")
class DmiComponentView { [key] string Id; string DmiLanguage; string Name; string Description;
                         string Version; };
instance of DmiComponentView { Id = "c1"; DmiLanguage = "en|US|iso8859-1"; Name = "Disks";
                               Version = "2.0"; };
)";

// The default namespace, which the worker reaches with a null name.
constexpr char16_t kCimv2[] = u"root\\cimv2";
constexpr char16_t kD0[] = u"Acme_Disk.Name=\"d0\"";
// Holds the path Acme_Disk.Name="we\"ird\\one", the weird disk's key in its escaped form.
constexpr char16_t kWeird[] = u"Acme_Disk.Name=\"we\\\"ird\\\\one\"";

// SetUp shortens the timings before anything connects, so retries do not stall. The string DLL is
// acquired before the access object is built, and the access object connects for the worker
// thread. TearDown runs in reverse: it ends the environment before destroying the object, releases
// the DLL afterwards and restores the default timings for later tests.
class SarnowMATest : public ::testing::Test {
 protected:
  void SetUp() override {
    MapperTimings fast;
    // A retry delay of 1 ms and no enumeration wait keep failing connects and empty enumerations
    // fast.
    fast.connectRetryMs = 1;
    fast.enumerateWaitMs = 0;
    SetMapperTimingsForTest(fast);
    ToolBoxLinks links;
    links.dlls = ProcessDllMgr();
    links.dllDirectory = scratch_.dir();
    toolbox_ = std::make_unique<CToolBox>(links);
    ASSERT_TRUE(toolbox_->AcquireStringDll());
    ma_ = std::make_unique<CSarnowMA>(WmiAccessLinks{&core_, toolbox_.get(), &translation_, &dmi_});
    ASSERT_TRUE(ma_->InitEnvironment(kWorkerThread));
  }
  void TearDown() override {
    ma_->TermEnvironment(kWorkerThread);
    ma_.reset();
    toolbox_->ReleaseStringDll();
    SetMapperTimingsForTest(MapperTimings{});
  }

  // A value name of a display-string attribute (the caller deletes it).
  std::unique_ptr<ValueInfo> Name(const char16_t* path, const char16_t* property,
                                  AttributeInfo* attribute) {
    // Every name points into root\cimv2 under the group class "Acme|Disk|001". Only the path, the
    // property and the attribute vary between calls.
    auto name = std::make_unique<ValueInfo>();
    (void)name->sourceNamespace.SetText(kCimv2, std::char_traits<char16_t>::length(kCimv2));
    (void)name->relativePath.SetText(path, std::char_traits<char16_t>::length(path));
    (void)name->sourceProperty.SetText(property, std::char_traits<char16_t>::length(property));
    (void)name->groupClass.SetAnsi("Acme|Disk|001");
    name->attribute = attribute;
    return name;
  }
  // The value read, as text ("<null>" for none, "<vt N>" for another type).
  std::string Read(const char16_t* path, const char16_t* property, AttributeInfo* attribute,
                   const DmiString* language = nullptr) {
    auto name = Name(path, property, attribute);
    // The attribute is passed by pointer, so whatever GetValue learns about it, such as the CIM
    // type, stays on the caller's AttributeInfo for the next read.
    VariantInfo* v = ma_->GetValue(name.get(), language);
    std::string out = "<null>";
    if (v != nullptr) {
      if (v->value.vt == platform::VT_BSTR) {
        out = Utf8(v->value.bstrVal);
      } else if (v->value.vt == platform::VT_I4) {
        out = std::to_string(v->value.lVal);
      } else if (v->value.vt == platform::VT_UI2) {
        // Count queries return VT_UI2, so their CIM type is printed alongside the value.
        out = std::to_string(v->value.uiVal) + " cim " + std::to_string(v->cimType);
      } else {
        out = "<vt " + std::to_string(v->value.vt) + ">";
      }
    }
    toolbox_->DeleteVariantInfo(v);
    return out;
  }

  mappertest::ScratchFolder scratch_;
  mappertest::TestWmi wmi_{kMof};
  mappertest::FakeCoreState core_;
  mappertest::FakeTranslation translation_;
  mappertest::FakeDmiMA dmi_;
  std::unique_ptr<CToolBox> toolbox_;
  std::unique_ptr<CSarnowMA> ma_;
  AttributeInfo text_;
};

// ---- Connections ----------------------------------------------------------------

TEST_F(SarnowMATest, FindsEachThreadsFixedConnectionsByName) {
  // Namespace names match regardless of case, and a null name means root\cimv2. Each fixed
  // namespace is connected only once per thread.
  ComPtr<IWbemServices> cimv2 = ma_->GetThisHmmServices(u"ROOT\\CIMV2", kWorkerThread);
  ASSERT_TRUE(cimv2);
  EXPECT_EQ(cimv2.Get(), ma_->GetThisHmmServices(nullptr, kWorkerThread).Get());
  ComPtr<IWbemServices> mapping = ma_->GetThisHmmServices(u"ROOT\\DMINODES\\MAPPEDTODMI", kWorkerThread);
  ASSERT_TRUE(mapping);
  EXPECT_NE(cimv2.Get(), mapping.Get());
  EXPECT_EQ(1, wmi_.Connects(u"root\\DmiNodes\\MappedToDmi"));
  EXPECT_EQ(1, wmi_.Connects(kCimv2));

  // The event thread connects once the worker has, over its own set.
  std::thread eventThread([&] {
    // The event thread keeps its own connection set, so it gets a different pointer and makes a
    // second connect to the mapping namespace.
    EXPECT_TRUE(ma_->InitEnvironment(kEventThread));
    EXPECT_NE(mapping.Get(),
              ma_->GetThisHmmServices(u"root\\DmiNodes\\MappedToDmi", kEventThread).Get());
    ma_->TermEnvironment(kEventThread);
  });
  eventThread.join();
  EXPECT_EQ(2, wmi_.Connects(u"root\\DmiNodes\\MappedToDmi"));
}

TEST_F(SarnowMATest, AFurtherNamespaceIsReconnectedOnlyWhenAnotherOneWasAskedFor) {
  ComPtr<IWbemServices> a = ma_->GetThisHmmServices(u"root\\a", kWorkerThread);
  ASSERT_TRUE(a);
  // Asking for root\a again, in other case, reuses the connection.
  EXPECT_EQ(a.Get(), ma_->GetThisHmmServices(u"ROOT\\A", kWorkerThread).Get());
  EXPECT_EQ(1, wmi_.Connects(u"root\\a"));
  ASSERT_TRUE(ma_->GetThisHmmServices(u"root\\b", kWorkerThread));
  // Only one further namespace is held at a time. Asking for root\b displaced root\a, so root\a is
  // connected a second time.
  ASSERT_TRUE(ma_->GetThisHmmServices(u"root\\a", kWorkerThread));
  EXPECT_EQ(2, wmi_.Connects(u"root\\a"));
  EXPECT_EQ(1, wmi_.Connects(u"root\\b"));
  // The first pointer was given up by the object, not by its holder.
  ComPtr<IWbemClassObject> object;
  CBstr cls(u"InA");
  // The ComPtr still holds its own reference, so the displaced connection can still serve calls.
  EXPECT_EQ(platform::S_OK, a->GetObject(cls.get(), 0, nullptr, object.Put(), nullptr));
}

// With the stop event set, the 60 s retry delay never takes effect. All ten attempts run at once,
// each one logged with WMI's failure code.
TEST_F(SarnowMATest, AnUnreachableNamespaceWithTheStopSetGivesNullAfterTenImmediateTries) {
  MapperTimings slow;
  slow.connectRetryMs = 60000;
  SetMapperTimingsForTest(slow);
  core_.stop.Set();
  EXPECT_FALSE(ma_->GetThisHmmServices(u"root\\nowhere", kWorkerThread));
  EXPECT_EQ(10, wmi_.Connects(u"root\\nowhere"));
  EXPECT_EQ(10, scratch_.Count("\n\nFatal Error!!! ConnectServer() failed to root\\nowhere "
                               "namespace. Error Code:  0x8004100E\n"))
      << scratch_.Log();
}

// Class names containing Tessaly in any case, and the property DummyProperty, are answered with
// null without connecting, fetching or querying.
TEST_F(SarnowMATest, APlaceholderClassAsksWmiNothing) {
  EXPECT_EQ(nullptr, ma_->GetLocale(u"root\\a", u"Acme_tessaly_View"));
  EXPECT_EQ(0, wmi_.Connects(u"root\\a"));
  EXPECT_EQ(0, wmi_.GetObjects());
  AttributeInfo attribute;
  EXPECT_EQ("<null>", Read(u"TESSALY.Name=\"x\"", u"Label", &attribute));
  EXPECT_EQ("<null>", Read(kD0, u"DummyProperty", &attribute));
  EXPECT_EQ(0, wmi_.GetObjects());
  ComPtr<IWbemServices> cimv2 = ma_->GetThisHmmServices(nullptr, kWorkerThread);
  ComPtr<IWbemClassObject> disk;
  CBstr path(kD0);
  ASSERT_EQ(platform::S_OK, cimv2->GetObject(path.get(), 0, nullptr, disk.Put(), nullptr));
  EXPECT_EQ(nullptr, ma_->AssociatorQuery(disk.Get(), u"Tessaly", kCimv2));
  EXPECT_TRUE(wmi_.Queries().empty());
}

TEST_F(SarnowMATest, ReadsTheQualifiersOfViewClasses) {
  ComPtr<IWbemServices> cimv2 = ma_->GetThisHmmServices(nullptr, kWorkerThread);
  const auto classQualifier = [&](const char16_t* name, auto read) {
    ComPtr<IWbemClassObject> cls;
    CBstr n(name);
    EXPECT_EQ(platform::S_OK, cimv2->GetObject(n.get(), 0, nullptr, cls.Put(), nullptr));
    ComPtr<platform::IWbemQualifierSet> qualifiers;
    EXPECT_EQ(platform::S_OK, cls->GetQualifierSet(qualifiers.Put()));
    std::unique_ptr<CDmiStringValue> value(read(qualifiers.Get()));
    return value == nullptr ? std::string("<null>") : Utf8(value->View());
  };
  const auto mapping = [&](platform::IWbemQualifierSet* q) { return ma_->GetMappingString(q); };
  const auto space = [&](platform::IWbemQualifierSet* q) { return ma_->GetNameSpace(q); };
  // GetMappingString skips entries without the MappedToDmi prefix and returns the text after it
  // from the first one that has it. A qualifier with no such prefix gives null.
  EXPECT_EQ("DMTF|Disk|001", classQualifier(u"View1", mapping));
  EXPECT_EQ("<null>", classQualifier(u"View2", mapping));
  // GetNameSpace reads DefaultSourceNamespace and gives null when the class lacks it.
  EXPECT_EQ("root\\a", classQualifier(u"View3", space));
  EXPECT_EQ("<null>", classQualifier(u"View1", space));

  EXPECT_TRUE(ma_->IsKeyProperty(kCimv2, u"View3", u"K"));
  EXPECT_FALSE(ma_->IsKeyProperty(kCimv2, u"View3", u"L"));
  // A property's own lexicon qualifier wins over the class's. L has none, so it falls back to
  // lexClass.
  std::unique_ptr<CDmiStringValue> lexicon(ma_->GetLexicon(kCimv2, u"View3", u"K"));
  EXPECT_EQ(u"lexKey", lexicon->View());
  lexicon.reset(ma_->GetLexicon(kCimv2, u"View3", u"L"));
  EXPECT_EQ(u"lexClass", lexicon->View());
  std::unique_ptr<CDmiStringValue> locale(ma_->GetLocale(kCimv2, u"View3"));
  ASSERT_NE(nullptr, locale);
  EXPECT_EQ(u"de|DE|iso8859-1", locale->View());
}

TEST_F(SarnowMATest, AClassWithoutInstancesGivesNoFirstInstanceAndNoEnumerator) {
  platform::IEnumWbemClassObject* enumerator = nullptr;
  // An empty class yields no first instance and leaves the enumerator null rather than returning
  // it open.
  EXPECT_EQ(nullptr, ma_->GetFirstInstance(&enumerator, platform::WBEM_FLAG_SHALLOW, kCimv2,
                                           u"View1", true));
  EXPECT_EQ(nullptr, enumerator);
  IWbemClassObject* first = ma_->GetFirstInstance(&enumerator, 0, kCimv2, u"Acme_Part", true);
  ASSERT_NE(nullptr, first);
  first->Release();
  int more = 0;
  while (IWbemClassObject* next = ma_->GetNextInstance(&enumerator, true)) {
    next->Release();
    ++more;
  }
  // Acme_Part has three instances: the first plus two more. When the enumerator runs out,
  // GetNextInstance releases it and sets it to null.
  EXPECT_EQ(2, more);
  EXPECT_EQ(nullptr, enumerator);
}

// ---- Localisation ---------------------------------------------------------------

TEST_F(SarnowMATest, LocalizeValueTranslatesEitherWayAndLeavesTheRestAlone) {
  // Translation needs all of these: a display string (type 8), an attribute that is not the key
  // (keyAid differs from aid 7), a target language other than the locale, and a lexicon found in
  // either direction. The second row works only because the reverse lookup succeeds.
  const struct {
    const char* value;
    const char* locale;
    const char* language;
    uint32_t dataType;
    uint32_t keyAid;
    const char* expected;
  } kCases[] = {
      {"Yes", "en|US|iso8859-1", "de|DE|iso8859-1", 8, 0, "Ja"},    // the lexicon's way
      {"Nein", "de|DE|iso8859-1", "en|US|iso8859-1", 8, 0, "No"},  // the other way
      {"Yes", "en|US|iso8859-1", "de|DE|iso8859-1", 8, 7, "Yes"},  // a key attribute
      {"Yes", "en|US|iso8859-1", "de|DE|iso8859-1", 5, 0, "Yes"},  // not a display string
      {"Yes", "en|US|iso8859-1", "en|US|iso8859-1", 8, 0, "Yes"},  // already in that language
      {"Yes", "en|US|iso8859-1", "fr|FR|iso8859-1", 8, 0, "Yes"},  // no lexicon either way
  };
  for (const auto& c : kCases) {
    AttributeInfo attribute;
    attribute.dataType = c.dataType;
    attribute.dmiAid = 7;
    (void)attribute.sourceNamespace.SetAnsi("root\\cimv2");
    (void)attribute.locale.SetAnsi(c.locale);
    (void)attribute.lexicon.SetAnsi("lex1");
    // The DMI side reports this aid as the group's key, and row three makes it match aid 7.
    dmi_.keyAid = c.keyAid;
    VariantInfo value;
    platform::VARIANT text;
    platform::VariantInit(&text);
    text.vt = platform::VT_BSTR;
    text.bstrVal = platform::SysAllocString(platform::U16FromUtf8(c.value).c_str());
    (void)value.Replace(&text, platform::CIM_STRING);
    CDmiStringValue groupClass;
    AnsiDmiString language(c.language);
    (void)ma_->LocalizeValue(&value, &attribute, groupClass, &language.str);
    EXPECT_EQ(c.expected, Utf8(value.value.bstrVal)) << c.value << " to " << c.language;
    (void)platform::VariantClear(&value.value);
  }
}

// The language is quoted into the lexicon key. Its quotes are escaped, so it can only ever name a
// target locale that does not exist, and the value stays untranslated.
TEST_F(SarnowMATest, ALanguageHoldingAQuoteStaysInsideItsQuotedKey) {
  AttributeInfo attribute;
  attribute.dataType = 8;
  (void)attribute.sourceNamespace.SetAnsi("root\\cimv2");
  (void)attribute.locale.SetAnsi("en|US|iso8859-1");
  (void)attribute.lexicon.SetAnsi("lex1");
  VariantInfo value;
  platform::VARIANT text;
  platform::VariantInit(&text);
  text.vt = platform::VT_BSTR;
  text.bstrVal = platform::SysAllocString(u"Yes");
  (void)value.Replace(&text, platform::CIM_STRING);
  CDmiStringValue groupClass;
  // Unescaped, this would close the key and name the lexicon's target.
  AnsiDmiString language("x\", TargetLocale = \"de|DE|iso8859-1");
  (void)ma_->LocalizeValue(&value, &attribute, groupClass, &language.str);
  EXPECT_EQ("Yes", Utf8(value.value.bstrVal));
  (void)platform::VariantClear(&value.value);
  const auto paths = wmi_.Paths();
  // Two lexicon paths are tried, and the first shows the escaped language: each quote inside it
  // becomes \".
  ASSERT_EQ(2u, paths.size());
  EXPECT_EQ(u"Lexicon.GUID=\"lex1\",SourceLocale = \"en|US|iso8859-1\", TargetLocale = "
            u"\"x\\\", TargetLocale = \\\"de|DE|iso8859-1\"",
            paths[0]);
}

// ---- Mapped values --------------------------------------------------------------

TEST_F(SarnowMATest, TheAttributesOfOneInstanceCostOneGetObject) {
  AttributeInfo name;
  AttributeInfo size;
  AttributeInfo label;
  EXPECT_EQ("d0", Read(kD0, u"Name", &name));
  EXPECT_EQ("100", Read(kD0, u"SizeMB", &size));
  EXPECT_EQ("system", Read(kD0, u"Label", &label));
  EXPECT_EQ(1, wmi_.GetObjects());
  // The CIM type is learned on the first read.
  EXPECT_EQ(static_cast<uint32_t>(platform::CIM_UINT32), size.cimType);
  EXPECT_EQ(static_cast<uint32_t>(platform::VT_I4), size.varType);
}

// The cache holds seven objects. d0 goes in at slot 0, and the eighth, d7, wraps around to slot 0
// and evicts d0. So reading d1 again costs nothing, while d0 needs a ninth GetObject.
TEST_F(SarnowMATest, TheEighthInstanceReplacesTheFirstSlot) {
  core_.loggingLevel = kTraceObjectCache;
  AttributeInfo label;
  for (int i = 0; i < 8; ++i) {
    const std::u16string path = u"Acme_Disk.Name=\"d" + platform::U16FromUtf8(std::to_string(i)) + u"\"";
    EXPECT_NE("<null>", Read(path.c_str(), u"Label", &label));
  }
  EXPECT_EQ(8, wmi_.GetObjects());
  EXPECT_NE(std::string::npos, scratch_.Log().find("Cache Insert: Acme_Disk.Name=\"d0\"\nInsert pt: 0\n"));
  EXPECT_NE(std::string::npos, scratch_.Log().find("Cache Insert: Acme_Disk.Name=\"d7\"\nInsert pt: 0\n"));
  EXPECT_EQ("l1", Read(u"Acme_Disk.Name=\"d1\"", u"Label", &label));
  EXPECT_EQ(8, wmi_.GetObjects());
  EXPECT_EQ("system", Read(kD0, u"Label", &label));
  EXPECT_EQ(9, wmi_.GetObjects());
}

TEST_F(SarnowMATest, AfterASetTheNextReadSeesTheNewValue) {
  AttributeInfo label;
  label.dataType = 8;
  EXPECT_EQ("system", Read(kD0, u"Label", &label));
  auto name = Name(kD0, u"Label", &label);
  AnsiDmiString text("boot");
  DmiAttributeData data{};
  data.data.type = 8;
  data.data.value.str = &text.str;
  EXPECT_EQ(kSetDone, ma_->SetProperty(name.get(), &data));
  EXPECT_EQ("boot", Read(kD0, u"Label", &label));
  // One fetch for the first read, one for the set and one for the read after it. The set therefore
  // leaves no cached copy that the next read would reuse.
  EXPECT_EQ(3, wmi_.GetObjects());
}

TEST_F(SarnowMATest, ANullPropertyOrAVanishedInstanceReadsAsTheDefault) {
  AttributeInfo note;
  // A null property reads as null until the attribute has a default, and then as that default.
  EXPECT_EQ("<null>", Read(kD0, u"Note", &note));
  (void)note.defaultValue.SetAnsi("none");
  EXPECT_EQ("none", Read(kD0, u"Note", &note));
  // A missing instance also reads as the default, and the failed GetObject is logged with its
  // path.
  EXPECT_EQ("none", Read(u"Acme_Disk.Name=\"gone\"", u"Label", &note));
  EXPECT_NE(std::string::npos,
            scratch_.Log().find("GetObject() failed within GetValue() function.\n Object path: "
                                "Acme_Disk.Name=\"gone\"\n  Error Code:  "))
      << scratch_.Log();
}

// The count query appends the instance path, quoted, to the attribute's text and counts the rows
// in the result. It answers as a VT_UI2 of CIM type 18 and needs no GetObject.
TEST_F(SarnowMATest, ACountQueryCountsTheAssociatedObjects) {
  AttributeInfo count;
  count.dataType = 3;
  (void)count.countAssociations.SetAnsi("Acme_Part where Owner=");
  EXPECT_EQ("2 cim 18", Read(kD0, u"Parts", &count));
  EXPECT_EQ("1 cim 18", Read(kWeird, u"Parts", &count));
  EXPECT_EQ("0 cim 18", Read(u"Acme_Disk.Name=\"gone\"", u"Parts", &count));
  EXPECT_EQ(0, wmi_.GetObjects());
  const auto queries = wmi_.Queries();
  ASSERT_EQ(3u, queries.size());
  // The path's quotes and backslashes are escaped once more inside the quoted value:
  // Name="we\"ird\\one" becomes Name=\"we\\\"ird\\\\one\".
  EXPECT_EQ(u"Select * from Acme_Part where Owner=\"Acme_Disk.Name=\\\"we\\\\\\\"ird\\\\\\\\one\\\"\"",
            queries[1]);
}

// The unit expression "x*2" applies to a counter, so 100 reads as 200. It is skipped for a display
// string, which makes one translation in all.
TEST_F(SarnowMATest, AReadingUnitTranslationAppliesByDmiType) {
  AttributeInfo size;
  (void)size.unitRead.SetAnsi("x*2");
  size.dataType = 1;  // counter
  EXPECT_EQ("200", Read(kD0, u"SizeMB", &size));
  size.dataType = 8;  // display string: no translation
  EXPECT_EQ("100", Read(kD0, u"SizeMB", &size));
  EXPECT_EQ(1, translation_.unitTranslations.load());
}

// Each failure maps to a result. A missing instance gives kSetNotFound. A value that cannot be
// translated, a type WMI refuses, a failed PutInstance and an unreachable namespace each give
// kSetFailed, and the Put and PutInstance failures are logged.
TEST_F(SarnowMATest, ASetReportsWhatWentWrong) {
  AttributeInfo label;
  label.dataType = 8;
  AnsiDmiString text("x");
  DmiAttributeData display{};
  display.data.type = 8;
  display.data.value.str = &text.str;
  DmiAttributeData date{};
  // Type 11 cannot be converted, so the Put below is logged with error code 0.
  date.data.type = 11;  // the fake cannot translate it

  auto missing = Name(u"Acme_Disk.Name=\"gone\"", u"Label", &label);
  EXPECT_EQ(kSetNotFound, ma_->SetProperty(missing.get(), &display));
  auto untranslatable = Name(kD0, u"Label", &label);
  EXPECT_EQ(kSetFailed, ma_->SetProperty(untranslatable.get(), &date));
  EXPECT_NE(std::string::npos,
            scratch_.Log().find("Put() failed within the SetProperty() function.\n Object Path: "
                                "Acme_Disk.Name=\"d0\"\nProperty Name: Label\n  Error Code:  0\n"))
      << scratch_.Log();
  // A text into a number: WMI refuses the put.
  AttributeInfo size;
  size.dataType = 8;
  auto mismatch = Name(kD0, u"SizeMB", &size);
  EXPECT_EQ(kSetFailed, ma_->SetProperty(mismatch.get(), &display));

  // A display string is never unit-translated.
  (void)label.unitWrite.SetAnsi("x/2");
  auto written = Name(kD0, u"Label", &label);
  EXPECT_EQ(kSetDone, ma_->SetProperty(written.get(), &display));
  EXPECT_EQ(0, translation_.unitTranslations.load());

  // WMI refuses to store the instance.
  wmi_.FailPutInstance(platform::WBEM_E_ACCESS_DENIED);
  auto refused = Name(kD0, u"Label", &label);
  EXPECT_EQ(kSetFailed, ma_->SetProperty(refused.get(), &display));
  EXPECT_NE(std::string::npos,
            scratch_.Log().find("PutInstance() failed within the SetProperty() function.\n Object "
                                "Path: Acme_Disk.Name=\"d0\"\n  Error Code:  2147749891\n"))
      << scratch_.Log();

  // Without services nothing is written, and that is no success.
  core_.stop.Set();
  auto nowhere = Name(kD0, u"Label", &label);
  (void)nowhere->sourceNamespace.SetAnsi("root\\nowhere");
  EXPECT_EQ(kSetFailed, ma_->SetProperty(nowhere.get(), &display));
}

// ---- Queries ----------------------------------------------------------------------

TEST_F(SarnowMATest, AssociatorQueryAsksForTheResultClassOfTheInstance) {
  ComPtr<IWbemServices> cimv2 = ma_->GetThisHmmServices(nullptr, kWorkerThread);
  ComPtr<IWbemClassObject> disk;
  CBstr path(kD0);
  ASSERT_EQ(platform::S_OK, cimv2->GetObject(path.get(), 0, nullptr, disk.Put(), nullptr));
  // The query asks WMI for objects associated with the instance, filtered to the given result
  // class.
  platform::IEnumWbemClassObject* results = ma_->AssociatorQuery(disk.Get(), u"Acme_Part", kCimv2);
  ASSERT_NE(nullptr, results);
  // With an enumerator already in hand, the namespace and class may be null: the results are read
  // from it.
  IWbemClassObject* part = ma_->GetFirstInstance(&results, 0, nullptr, nullptr, true);
  ASSERT_NE(nullptr, part);
  std::unique_ptr<CDmiStringValue> rel(ma_->GetRelativePath(part));
  EXPECT_EQ(u"Acme_Part.Id=\"p1\"", rel->View());
  part->Release();
  // Only p1 is associated with d0. Running out releases the enumerator and sets it to null.
  EXPECT_EQ(nullptr, ma_->GetNextInstance(&results, true));
  EXPECT_EQ(nullptr, results);
  EXPECT_EQ(u"Associators of {Acme_Disk.Name=\"d0\"} where ResultClass=Acme_Part", wmi_.Queries()[0]);
}

TEST_F(SarnowMATest, FillInCompDefinitionTakesTheViewsTexts) {
  CDmiStringValue path(u"DmiComponentView.Id=\"c1\"");
  // The texts come from the component view instance at that path. Properties the instance leaves
  // unset stay empty, and an unknown path yields null.
  CompDefinition* def = ma_->FillInCompDefinition(path);
  ASSERT_NE(nullptr, def);
  EXPECT_EQ(u"en|US|iso8859-1", def->language.View());
  EXPECT_EQ(u"Disks", def->name.View());
  EXPECT_EQ(u"2.0", def->version.View());
  EXPECT_TRUE(def->description.IsEmpty());
  EXPECT_TRUE(def->serialNumber.IsEmpty());
  toolbox_->DeleteCompDefinition(def);
  CDmiStringValue gone(u"DmiComponentView.Id=\"c9\"");
  EXPECT_EQ(nullptr, ma_->FillInCompDefinition(gone));
}

}  // namespace
