/*
 * Loads MOF text, single files and folders into a Repository, then checks the classes, qualifiers,
 * instances and errors that result. Most tests start from LoadedRepository, which the tests treat
 * as the fixture folder's contents across root\cimv2 and the mapping namespace. Checks cover
 * derivation order, property order, the passing of qualifiers to subclasses, typed values at the
 * edges of their ranges, and embedded objects. Each failing load must report the file and line,
 * return a specific HRESULT and store nothing of the failing text, while other files in a folder
 * still load.
 */
#include "platform/wmi/mof_loader.h"

#include <gtest/gtest.h>

#include "tests/platform/wmi/wmi_test_util.h"

namespace platform::wmi {
namespace {

using wmitest::FixtureDir;
using wmitest::LoadedRepository;

constexpr char16_t kCimv2[] = u"root\\cimv2";
// The second namespace the fixture folder populates, holding Lexicon and Test_DiskView.
constexpr char16_t kMapping[] = u"root\\DmiNodes\\MappedToDmi";

// A missing class records a failure naming it but still returns the empty ClassRef. Callers
// ASSERT_NE it when they go on to dereference it.
ClassRef MustGetClass(Repository& repo, std::u16string_view ns, std::u16string_view name) {
  ClassRef cls;
  EXPECT_EQ(repo.GetClass(ns, name, &cls), S_OK) << Utf8FromU16(name);
  return cls;
}

// Returns null when either the property or the qualifier is absent. The tests use null to mean the
// qualifier was not passed down.
const Qualifier* PropertyQualifier(const ClassDef& cls, std::u16string_view prop, std::u16string_view q) {
  int p = cls.FindProperty(prop);
  if (p < 0) return nullptr;
  int i = FindQualifier(cls.properties[p].qualifiers, q);
  return i < 0 ? nullptr : &cls.properties[p].qualifiers[i];
}

TEST(MofLoader, FixtureFolderBuildsClassesAcrossTwoNamespaces) {
  auto repo = LoadedRepository();

  // Three levels; the derivation is nearest first, and the inherited
  // properties come first in declaration order.
  ClassRef disk = MustGetClass(*repo, kCimv2, u"test_disk");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->name, u"Test_Disk");
  EXPECT_EQ(disk->derivation, (std::vector<std::u16string>{u"Test_Device", u"Test_Element"}));
  ASSERT_GE(disk->properties.size(), 5u);
  EXPECT_EQ(disk->properties[0].name, u"Name");
  EXPECT_EQ(disk->properties[1].name, u"Caption");
  EXPECT_EQ(disk->properties[2].name, u"Speed");
  EXPECT_EQ(disk->properties[3].name, u"Status");
  EXPECT_EQ(disk->properties[4].name, u"Size");
  EXPECT_EQ(disk->properties[0].origin, u"Test_Element");

  // The key passes down without ToSubclass; it is marked as inherited.
  const Qualifier* key = PropertyQualifier(*disk, u"Name", u"key");
  ASSERT_NE(key, nullptr);
  // The key qualifier arrives without ToSubclass, and the ORIGIN_PROPAGATED bit marks it as
  // inherited. keyRoot names Test_Element, the class that declared the key.
  EXPECT_NE(key->flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED, 0);
  ASSERT_EQ(disk->keys.size(), 1u);
  EXPECT_EQ(disk->keyRoot, u"Test_Element");
  // Other qualifiers pass only with ToSubclass.
  EXPECT_EQ(PropertyQualifier(*disk, u"Name", u"MaxLen"), nullptr);
  EXPECT_NE(PropertyQualifier(*disk, u"Speed", u"Units"), nullptr);
  EXPECT_GE(FindQualifier(disk->qualifiers, u"Description"), 0);
  EXPECT_LT(FindQualifier(disk->qualifiers, u"Version"), 0);
  ClassRef element = MustGetClass(*repo, kCimv2, u"Test_Element");
  EXPECT_GE(FindQualifier(element->qualifiers, u"Version"), 0);
  EXPECT_TRUE(element->derivation.empty());

  ClassRef dep = MustGetClass(*repo, kCimv2, u"Test_Dependency");
  // Both references are keys, so the association has two keys.
  EXPECT_TRUE(dep->association);
  EXPECT_EQ(dep->properties[0].type, CIM_REFERENCE);
  EXPECT_EQ(dep->properties[0].refClass, u"Test_Element");
  EXPECT_EQ(dep->keys.size(), 2u);

  // The second namespace: a three-key class and qualifier arrays.
  ClassRef lexicon = MustGetClass(*repo, kMapping, u"Lexicon");
  ASSERT_EQ(lexicon->keys.size(), 3u);
  EXPECT_EQ(lexicon->properties[lexicon->keys[0]].name, u"GUID");
  EXPECT_EQ(lexicon->properties[lexicon->keys[2]].name, u"TargetLocale");
  EXPECT_EQ(lexicon->properties[3].type, CIM_STRING | CIM_FLAG_ARRAY);
  ClassRef view = MustGetClass(*repo, kMapping, u"Test_DiskView");
  int ms = FindQualifier(view->qualifiers, u"MappingStrings");
  ASSERT_GE(ms, 0);
  EXPECT_EQ(view->qualifiers[ms].type, CIM_STRING | CIM_FLAG_ARRAY);
  EXPECT_EQ(view->qualifiers[ms].value.items.size(), 3u);
  int dsn = FindQualifier(view->qualifiers, u"DefaultSourceNamespace");
  ASSERT_GE(dsn, 0);
  // The first item of DefaultSourceNamespace holds the string root\cimv2.
  EXPECT_EQ(std::get<std::u16string>(view->qualifiers[dsn].value.items[0]), kCimv2);
  ClassRef wrong;
  // Lexicon exists only in the mapping namespace, so looking it up in root\cimv2 fails.
  EXPECT_EQ(repo->GetClass(kCimv2, u"Lexicon", &wrong), WBEM_E_INVALID_CLASS);
}

TEST(MofLoader, FixtureFolderStoresTypedValuesEmbeddedObjectsAndArrays) {
  auto repo = LoadedRepository();
  ObjectRef disk;
  ASSERT_EQ(repo->GetInstance(kCimv2, u"Test_Disk.Name=\"Disk0\"", &disk), S_OK);
  // The extremes of uint64 and sint64 come back unchanged. Letter holds the character 'C' as an
  // int64.
  EXPECT_EQ(std::get<uint64_t>(disk->Find(u"Size")->items[0]), UINT64_MAX);
  EXPECT_EQ(std::get<int64_t>(disk->Find(u"Delta")->items[0]), INT64_MIN);
  EXPECT_EQ(std::get<int64_t>(disk->Find(u"Letter")->items[0]), u'C');
  // Caption was not set on the instance, so it takes the class default. Status was not set and has
  // no default, so it is null.
  EXPECT_EQ(std::get<std::u16string>(disk->Find(u"Caption")->items[0]), u"none");  // class default
  EXPECT_TRUE(disk->Find(u"Status")->null);
  ObjectRef nic;
  // The key value itself contains quotes, written as \" inside the path, so the Name is: Nic "0".
  ASSERT_EQ(repo->GetInstance(kCimv2, u"Test_Device.Name=\"Nic \\\"0\\\"\"", &nic), S_OK);
  const CimValue* status = nic->Find(u"Status");
  ASSERT_TRUE(status->array);
  ASSERT_EQ(status->items.size(), 3u);
  EXPECT_EQ(std::get<uint64_t>(status->items[2]), 65535u);

  ObjectRef holder;
  // Primary holds one embedded Test_Setting. Extra is an array of two embedded objects, and the
  // second one's Value is 2.
  ASSERT_EQ(repo->GetInstance(kCimv2, u"Test_Holder.Id=7", &holder), S_OK);
  const CimValue* primary = holder->Find(u"Primary");
  ASSERT_FALSE(primary->null);
  const ObjectRef& setting = std::get<ObjectRef>(primary->items[0]);
  EXPECT_EQ(setting->cls->name, u"Test_Setting");
  EXPECT_EQ(std::get<std::u16string>(setting->Find(u"Label")->items[0]), u"main");
  const CimValue* extra = holder->Find(u"Extra");
  ASSERT_EQ(extra->items.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(std::get<ObjectRef>(extra->items[1])->Find(u"Value")->items[0]), 2);
}

TEST(MofLoader, BrokenFileIsReportedWithItsLineAndLoadsNothing) {
  Repository repo;
  std::vector<MofError> errors;
  EXPECT_EQ(LoadMofFolder(repo, FixtureDir("broken"), &errors), WBEM_E_INVALID_PROPERTY);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].file.find("20_bad.mof"), std::string::npos);
  EXPECT_EQ(errors[0].line, 13u);
  EXPECT_NE(errors[0].message.find("Colour"), std::string::npos);
  // ToString formats the error as file:line: message.
  EXPECT_NE(errors[0].ToString().find("20_bad.mof:13: "), std::string::npos);
  // Nothing of the broken file, not even what came before the error...
  ClassRef bad;
  EXPECT_EQ(repo.GetClass(kCimv2, u"Bad_Thing", &bad), WBEM_E_INVALID_CLASS);
  // ...while the files around it loaded (the .txt is not read).
  std::vector<ObjectRef> good;
  ASSERT_EQ(repo.EnumerateInstances(kCimv2, u"Good_Thing", false, &good), S_OK);
  EXPECT_EQ(good.size(), 2u);
}

TEST(MofLoader, MissingFolderLoadsNothing) {
  Repository repo;
  std::vector<MofError> errors;
  EXPECT_EQ(LoadMofFolder(repo, "no-such-folder", &errors), S_OK);
  EXPECT_TRUE(errors.empty());
  MofError error;
  EXPECT_EQ(LoadMofFile(repo, "no-such-file.mof", u"", &error), WBEM_E_NOT_FOUND);
  EXPECT_EQ(error.line, 0u);
}

// One refused MOF text, with the HRESULT and the line its error must report.
struct BadMof {
  const char* text;
  HRESULT hr;
  uint32_t line;
};

TEST(MofLoader, ErrorsGiveTheirLineAndLeaveTheRepositoryAlone) {
  const BadMof cases[] = {
      {"class T_A { [key] string N; }\nclass T_B { };", WBEM_E_INVALID_SYNTAX, 2},
      {"class T_A {\n  string N = \"open;\n};", WBEM_E_INVALID_SYNTAX, 2},
      {"class T_A {\n  [key] string N;\n  string N;\n};", WBEM_E_INVALID_SYNTAX, 3},
      {"class T_A {\n  string S;\n  uint8 B(uint8 x);\n};", WBEM_E_INVALID_SYNTAX, 3},
      {"/* never closed\nclass T_A { };", WBEM_E_INVALID_SYNTAX, 1},
      {"class T_A { [key] string N; };\nclass T_B : T_Missing { };", WBEM_E_INVALID_SUPERCLASS, 2},
      {"class T_A { [key] string N; uint8 B; };\ninstance of T_A {\n N = \"x\";\n B = 256;\n};",
       WBEM_E_VALUE_OUT_OF_RANGE, 4},
      {"class T_A { [key] string N; sint8 B; };\ninstance of T_A { N = \"x\"; B = -129; };",
       WBEM_E_VALUE_OUT_OF_RANGE, 2},
      {"class T_A { [key] string N; };\ninstance of T_A { N = 5; };", WBEM_E_TYPE_MISMATCH, 2},
      {"class T_A { [key] string N; string L[]; };\ninstance of T_A { N = \"x\"; L = \"y\"; };",
       WBEM_E_TYPE_MISMATCH, 2},
      {"class T_A { [key] string N; datetime D; };\ninstance of T_A { N = \"x\"; D = \"2026\"; };",
       WBEM_E_TYPE_MISMATCH, 2},
      {"class T_A { [key] string N; string C; };\ninstance of T_A { C = \"x\"; };", WBEM_E_ILLEGAL_NULL, 2},
      {"class T_A { string C; };\n\ninstance of T_A { C = \"x\"; };", WBEM_E_INVALID_OBJECT, 3},
      {"class T_A { [key] string N; };\ninstance of T_Missing { N = \"x\"; };", WBEM_E_INVALID_CLASS, 2},
      {"class __T_A { string N; };", WBEM_E_INVALID_CLASS, 1},
      {"class T_A { [key] string N; };\nclass T_B : T_A { [key] string M; };", WBEM_E_INVALID_CLASS, 2},
      {"class T_A { [key] string N; T_A ref R; };\ninstance of T_A { N = \"x\"; R = $nobody; };",
       WBEM_E_NOT_FOUND, 2},
      {"class T_A { [key] string N; T_A ref R; };\ninstance of T_A { N = \"x\"; R = \"not a path!\"; };",
       WBEM_E_INVALID_OBJECT_PATH, 2},
      {"class T_A { [key] string N; };\nclass T_B { [key] string N; T_A ref R; };\n"
       "instance of T_B as $b { N = \"b\"; };\ninstance of T_B { N = \"c\"; R = $b; };",
       WBEM_E_TYPE_MISMATCH, 4},
      {"class T_A { [key] real64 N; };", WBEM_E_INVALID_PROPERTY_TYPE, 1},
      {"class T_A { [key(TRUE): DisableOverride ToSubclass, Note(\"n\")] string N; };\n"
       "class T_B : T_A { [key(TRUE)] string N; };", WBEM_E_INVALID_QUALIFIER_TYPE, 2},
      {"class T_A { [key] string N; };\ninstance of T_A as $a { N = \"a\"; };\n"
       "instance of T_A as $a { N = \"b\"; };", WBEM_E_ALREADY_EXISTS, 3},
      {"#pragma namespace(\"\\\\\\\\.\")\nclass T_A { };", WBEM_E_INVALID_SYNTAX, 1},
      {"class T_A { [key] string N; uint8 B = 0x; };", WBEM_E_INVALID_SYNTAX, 1},
      {"class T_A { [key] string N; uint64 B = 18446744073709551616; };", WBEM_E_INVALID_SYNTAX, 1},
      {"class T_A { [key] string N; T_Missing E; };", WBEM_E_INVALID_CLASS, 1},
  };
  for (const BadMof& c : cases) {
    SCOPED_TRACE(c.text);
    auto repo = LoadedRepository();
    MofError error;
    // The file name passed in comes back in error.file unchanged.
    EXPECT_EQ(LoadMofText(*repo, c.text, "case.mof", u"", &error), c.hr) << error.ToString();
    EXPECT_EQ(error.line, c.line) << error.ToString();
    EXPECT_EQ(error.file, "case.mof");
    EXPECT_FALSE(error.message.empty());
    ClassRef cls;
    EXPECT_EQ(repo->GetClass(kCimv2, u"T_A", &cls), WBEM_E_INVALID_CLASS);
  }
}

TEST(MofLoader, NestingDeeperThanTheLimitIsRefused) {
  std::string text = "class T_N { string L; T_N Inner; };\nclass T_H { [key] string N; T_N Top; };\n"
                     "instance of T_H { N = \"x\"; Top = ";
  // 100 nested Inner instances go beyond the loader's nesting limit. Only the word "deeply" in the
  // message is checked.
  for (int i = 0; i < 100; ++i) text += "instance of T_N { Inner = ";
  text += "instance of T_N { L = \"end\"; }";
  for (int i = 0; i < 100; ++i) text += "; }";
  text += "; };";
  Repository repo;
  MofError error;
  EXPECT_EQ(LoadMofText(repo, text, "deep.mof", u"", &error), WBEM_E_INVALID_SYNTAX);
  EXPECT_NE(error.message.find("deeply"), std::string::npos);
}

TEST(MofLoader, ClassesAreReplacedOnlyWhileNothingDependsOnThem) {
  Repository repo;
  ASSERT_EQ(LoadMofText(repo, "class T_A { [key] string N; };", "a.mof", u"", nullptr), S_OK);
  // A class may be redeclared with a new shape while nothing depends on it. Once it has an
  // instance the redeclaration is refused with WBEM_E_CLASS_HAS_INSTANCES, and once it has a
  // subclass with WBEM_E_CLASS_HAS_CHILDREN.
  ASSERT_EQ(LoadMofText(repo, "class T_A { [key] string N; string Extra; };", "a2.mof", u"", nullptr), S_OK);
  ClassRef a = MustGetClass(repo, kCimv2, u"T_A");
  EXPECT_GE(a->FindProperty(u"Extra"), 0);
  ASSERT_EQ(LoadMofText(repo, "instance of T_A { N = \"x\"; };", "i.mof", u"", nullptr), S_OK);
  MofError error;
  EXPECT_EQ(LoadMofText(repo, "class T_A { [key] string N; };", "a3.mof", u"", &error),
            WBEM_E_CLASS_HAS_INSTANCES);
  ASSERT_EQ(LoadMofText(repo, "class T_B { [key] string N; };\nclass T_C : T_B { };", "b.mof", u"", nullptr), S_OK);
  EXPECT_EQ(LoadMofText(repo, "class T_B { [key] string N; };", "b2.mof", u"", &error), WBEM_E_CLASS_HAS_CHILDREN);
}

// The UTF-16 text is written out as bytes below, so the loader has to detect the encoding from the
// byte order mark.
TEST(MofLoader, ReadsUtf16WithByteOrderMarkAndNewNamespaces) {
  std::u16string text = u"#pragma namespace(\"\\\\\\\\.\\\\root\\\\Test\\\\Deep\")\n"
                        u"// comment\nclass T_U { [key] string N; };\ninstance of T_U { N = \"\u00e9t\u00e9\"; };\n";
  // Each char16_t is written little-endian, low byte then high byte, after the FF FE byte order
  // mark.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  Repository repo;
  MofError error;
  ASSERT_EQ(LoadMofText(repo, bytes, "u16.mof", u"", &error), S_OK) << error.ToString();
  EXPECT_TRUE(repo.HasNamespace(u"root\\test"));
  ObjectRef o;
  // The namespace is found with '/' separators and upper case. The key "ÉTÉ" finds the instance
  // stored as "été", while the stored value keeps its original case.
  ASSERT_EQ(repo.GetInstance(u"ROOT/TEST/DEEP", u"T_U.N=\"\u00c9T\u00c9\"", &o), S_OK);
  EXPECT_EQ(std::get<std::u16string>(o->Find(u"N")->items[0]), u"\u00e9t\u00e9");
  // A relative pragma goes below the current namespace.
  ASSERT_EQ(LoadMofText(repo, "#pragma namespace(\"Sub\")\nclass T_S { };", "rel.mof", u"root\\Test", &error), S_OK)
      << error.ToString();
  ClassRef s;
  EXPECT_EQ(repo.GetClass(u"root\\Test\\Sub", u"T_S", &s), S_OK);
}

}  // namespace
}  // namespace platform::wmi
