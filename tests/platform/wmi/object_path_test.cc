/*
 * Tests object paths in three layers. First, ParseObjectPath and FormatRelPath on bare text.
 * Second, Repository::GetInstance, which must map every equivalent spelling of a path to one
 * stored instance and give a distinct error for each kind of failure. Third, reference properties,
 * which the repository stores as the full path of their target, even when the target is stored
 * later. Most tests work on the repository LoadedRepository returns and rely on instances it
 * holds, such as Test_Holder with Id 7, Test_Disk Disk0 and the Lexicon instance in
 * root\DmiNodes\MappedToDmi.
 */
#include "platform/wmi/object_path.h"

#include <gtest/gtest.h>

#include "platform/wmi/mof_loader.h"
#include "tests/platform/wmi/wmi_test_util.h"

namespace platform::wmi {
namespace {

using wmitest::LoadedRepository;

// One parse expectation. When ok is false, canonical and ns are null and unused. ns is the
// namespace part with slashes turned to backslashes and any server dropped.
struct ParseCase {
  const char16_t* text;
  bool ok;
  const char16_t* canonical;  // FormatRelPath of the parse
  const char16_t* ns;
};

TEST(ObjectPath, ParsesEverySpellingAndRefusesMalformedText) {
  const ParseCase cases[] = {
      {u"Test_Element", true, u"Test_Element", u""},
      {u"Test_Element.Name=\"Root\"", true, u"Test_Element.Name=\"Root\"", u""},
      {u"  Test_Element . Name = \"Root\"  ", true, u"Test_Element.Name=\"Root\"", u""},
      {u"Lexicon.TargetLocale=\"t\",GUID=\"g\",SourceLocale=\"s\"", true,
       u"Lexicon.GUID=\"g\",SourceLocale=\"s\",TargetLocale=\"t\"", u""},
      {u"Test_Holder.Id=7", true, u"Test_Holder.Id=7", u""},
      {u"Test_Holder=7", true, u"Test_Holder=7", u""},
      {u"Config=@", true, u"Config=@", u""},
      {u"A.K=\"say \\\"hi\\\" \\\\ bye\"", true, u"A.K=\"say \\\"hi\\\" \\\\ bye\"", u""},
      {u"\\\\HOST\\root\\cimv2:A.K=1", true, u"A.K=1", u"root\\cimv2"},
      {u"//./root/cimv2:A.K=1", true, u"A.K=1", u"root\\cimv2"},
      {u"root/DmiNodes/MappedToDmi:A.K=TRUE", true, u"A.K=TRUE", u"root\\DmiNodes\\MappedToDmi"},
      {u"A.K=\"x:y.z=w\"", true, u"A.K=\"x:y.z=w\"", u""},
      {u"A.K=1,k=2", false, nullptr, nullptr},          // duplicate key, other case
      {u"A.K=1 junk", false, nullptr, nullptr},         // trailing text
      {u"A.K=\"1\"x", false, nullptr, nullptr},
      {u"A=@ x", false, nullptr, nullptr},
      {u"A.K=\"open", false, nullptr, nullptr},
      {u"A.K=", false, nullptr, nullptr},
      {u"A.", false, nullptr, nullptr},
      {u"A.K=1,", false, nullptr, nullptr},
      {u"A.K=12ab", false, nullptr, nullptr},
      {u"", false, nullptr, nullptr},
      {u"\\\\HOST", false, nullptr, nullptr},
      {u"1A.K=1", false, nullptr, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Utf8FromU16(c.text));
    ObjectPath p;
    HRESULT hr = ParseObjectPath(c.text, &p);
    if (!c.ok) {
      EXPECT_EQ(hr, WBEM_E_INVALID_OBJECT_PATH);
      // A refused parse must leave no half-filled class name in the output.
      EXPECT_TRUE(p.className.empty());
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(FormatRelPath(p), c.canonical);
    EXPECT_EQ(p.ns, c.ns);
  }
}

TEST(ObjectPath, InstancesHaveOneCanonicalPath) {
  auto repo = LoadedRepository();
  // Test_Config is a singleton, so its one instance is addressed as Test_Config=@ with no key
  // list.
  ASSERT_EQ(LoadMofText(*repo, "[singleton] class Test_Config { string Mode; };\n"
                               "instance of Test_Config { Mode = \"on\"; };\n",
                        "singleton.mof", u"root\\cimv2", nullptr),
            S_OK);
  struct Case {
    const char16_t* ns;
    const char16_t* lookup;
    const char16_t* relpath;
  };
  const Case cases[] = {
      // A string with the two escapes.
      {u"root\\cimv2", u"Test_Device.Name=\"Nic \\\"0\\\"\"", u"Test_Device.Name=\"Nic \\\"0\\\"\""},
      // A number, bare.
      {u"root\\cimv2", u"Test_Holder.Id=7", u"Test_Holder.Id=7"},
      // Three keys in alphabetical order, whatever order the lookup used.
      {u"root\\DmiNodes\\MappedToDmi",
       u"Lexicon.TargetLocale=\"FR|FR|iso8859-1\",SourceLocale=\"EN|US|iso8859-1\",GUID=\"disk-words\"",
       u"Lexicon.GUID=\"disk-words\",SourceLocale=\"EN|US|iso8859-1\",TargetLocale=\"FR|FR|iso8859-1\""},
      {u"root\\cimv2", u"Test_Config=@", u"Test_Config=@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8FromU16(c.lookup));
    ObjectRef o;
    ASSERT_EQ(repo->GetInstance(c.ns, c.lookup, &o), S_OK);
    EXPECT_EQ(o->RelPath(), c.relpath);
    // Path is the relative path with two backslashes, the server name, the namespace and a colon
    // in front, e.g. \\<server>\root\cimv2:Test_Holder.Id=7.
    EXPECT_EQ(o->Path(), u"\\\\" + repo->ServerName() + u"\\" + c.ns + u":" + c.relpath);
  }
}

TEST(ObjectPath, EquivalentSpellingsFindOneInstance) {
  auto repo = LoadedRepository();
  // The spellings differ in key order, white space, case of the class, key names and string
  // values, and in server and separator style. All of them must find one object, so string key
  // values here match without case.
  const char16_t* lexicon[] = {
      u"Lexicon.GUID=\"disk-words\",SourceLocale=\"EN|US|iso8859-1\",TargetLocale=\"FR|FR|iso8859-1\"",
      u"lexicon.targetlocale = \"FR|FR|iso8859-1\" , guid=\"disk-words\",  SourceLocale=\"EN|US|iso8859-1\"",
      u"Lexicon.GUID=\"DISK-WORDS\",SourceLocale=\"en|us|iso8859-1\",TargetLocale=\"fr|fr|iso8859-1\"",
      u"\\\\.\\root\\DmiNodes\\MappedToDmi:Lexicon.GUID=\"disk-words\",SourceLocale=\"EN|US|iso8859-1\","
      u"TargetLocale=\"FR|FR|iso8859-1\"",
      u"//SOMEHOST/ROOT/dminodes/mappedtodmi:Lexicon.SourceLocale=\"EN|US|iso8859-1\","
      u"TargetLocale=\"FR|FR|iso8859-1\",GUID=\"disk-words\"",
  };
  ObjectRef first;
  ASSERT_EQ(repo->GetInstance(u"root\\DmiNodes\\MappedToDmi", lexicon[0], &first), S_OK);
  for (const char16_t* path : lexicon) {
    SCOPED_TRACE(Utf8FromU16(path));
    ObjectRef o;
    // A path with a namespace finds it from any other namespace too.
    ASSERT_EQ(repo->GetInstance(path[0] == u'L' || path[0] == u'l' ? u"root\\DmiNodes\\MappedToDmi" : u"root\\cimv2",
                                path, &o),
              S_OK);
    EXPECT_EQ(o, first);
  }
  // Hex, a plus sign and a quoted number all convert to the integer key value 7. Class and key
  // names match without case.
  const char16_t* holder[] = {u"Test_Holder.Id=7", u"Test_Holder.Id=0x7", u"Test_Holder.Id=+7",
                              u"Test_Holder.Id=\"7\"", u"Test_Holder=7", u"TEST_HOLDER.ID=7"};
  ObjectRef h;
  ASSERT_EQ(repo->GetInstance(u"root\\cimv2", holder[0], &h), S_OK);
  for (const char16_t* path : holder) {
    SCOPED_TRACE(Utf8FromU16(path));
    ObjectRef o;
    ASSERT_EQ(repo->GetInstance(u"root\\cimv2", path, &o), S_OK);
    EXPECT_EQ(o, h);
  }
  // The key lives on the base class, so a path through it finds the
  // subclass's instance; a path through an unrelated subclass does not.
  ObjectRef disk;
  ASSERT_EQ(repo->GetInstance(u"root\\cimv2", u"Test_Element.Name=\"Disk0\"", &disk), S_OK);
  // The lookup through the base class returns the stored object, whose class is the subclass
  // Test_Disk.
  EXPECT_EQ(disk->cls->name, u"Test_Disk");
  EXPECT_EQ(repo->GetInstance(u"root\\cimv2", u"Test_Disk.Name=\"Root\"", &disk), WBEM_E_NOT_FOUND);
}

TEST(ObjectPath, LookupsRefuseMalformedAndMismatchedPaths) {
  auto repo = LoadedRepository();
  struct Case {
    const char16_t* path;
    HRESULT hr;
  };
  // Bad syntax, an unknown key name, or a value that does not fit the key's type (a negative
  // number or a word for Id) give INVALID_OBJECT_PATH. A well-formed path with no match gives
  // NOT_FOUND. An unknown class gives INVALID_CLASS and an unknown namespace gives
  // INVALID_NAMESPACE.
  const Case cases[] = {
      {u"Test_Holder.Id=7,Id=8", WBEM_E_INVALID_OBJECT_PATH},
      {u"Test_Holder.Id=7 x", WBEM_E_INVALID_OBJECT_PATH},
      {u"Test_Holder.Other=7", WBEM_E_INVALID_OBJECT_PATH},
      {u"Test_Holder.Id=-1", WBEM_E_INVALID_OBJECT_PATH},
      {u"Test_Holder.Id=\"seven\"", WBEM_E_INVALID_OBJECT_PATH},
      {u"Test_Holder.Id=8", WBEM_E_NOT_FOUND},
      {u"No_Such.Id=8", WBEM_E_INVALID_CLASS},
      {u"root\\nowhere:Test_Holder.Id=7", WBEM_E_INVALID_NAMESPACE},
      {u"Lexicon.GUID=\"disk-words\"", WBEM_E_INVALID_CLASS},  // not in this namespace
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8FromU16(c.path));
    ObjectRef o;
    EXPECT_EQ(repo->GetInstance(u"root\\cimv2", c.path, &o), c.hr);
    // Each failure must leave the output reference null.
    EXPECT_EQ(o, nullptr);
  }
}

TEST(ObjectPath, ReferencesHoldTheTargetsFullPath) {
  auto repo = LoadedRepository();
  std::vector<ObjectRef> links;
  ASSERT_EQ(repo->EnumerateInstances(u"root\\cimv2", u"Test_Dependency", false, &links), S_OK);
  ASSERT_EQ(links.size(), 2u);
  ObjectRef disk, root;
  ASSERT_EQ(repo->GetInstance(u"root\\cimv2", u"Test_Disk.Name=\"Disk0\"", &disk), S_OK);
  ASSERT_EQ(repo->GetInstance(u"root\\cimv2", u"Test_Element.Name=\"Root\"", &root), S_OK);
  bool sawDisk = false;
  for (const ObjectRef& link : links) {
    // Given by alias and by a relative path string: both stored as __PATH.
    EXPECT_EQ(std::get<std::u16string>(link->Find(u"Antecedent")->items[0]), root->Path());
    const std::u16string& dependent = std::get<std::u16string>(link->Find(u"Dependent")->items[0]);
    // The link whose Dependent text contains the disk's relative path must hold exactly the disk's
    // full path.
    if (dependent.find(disk->RelPath()) != std::u16string::npos) {
      sawDisk = true;
      EXPECT_EQ(dependent, disk->Path());
    }
  }
  EXPECT_TRUE(sawDisk);
  // The association's own path quotes the reference values.
  ObjectRef link;
  // Reference keys appear as quoted strings inside the association's own path. The Antecedent here
  // is given relative, yet it still matches the full path that was stored.
  std::u16string path = u"Test_Dependency.Antecedent=" + QuotePathString(u"Test_Element.Name=\"Root\"") +
                        u",Dependent=" + QuotePathString(disk->Path());
  ASSERT_EQ(repo->GetInstance(u"root\\cimv2", path, &link), S_OK);
  EXPECT_EQ(std::get<std::u16string>(link->Find(u"Dependent")->items[0]), disk->Path());
}

TEST(ObjectPath, ReferencesToInstancesStoredLaterMatchTheirPath) {
  auto repo = LoadedRepository();
  MofError error;
  // The dependency is loaded before its targets exist. One reference has a server, slashes, odd
  // case and spaces; the other has no namespace and is in upper case.
  ASSERT_EQ(LoadMofText(*repo,
                        "instance of Test_Dependency {\n"
                        "  Antecedent = \"//./ROOT/cimv2:test_element.NAME = \\\"Late\\\"\";\n"
                        "  Dependent = \"TEST_DEVICE.name=\\\"Later\\\"\"; };\n"
                        "instance of Test_Element { Name = \"Late\"; };\n"
                        "instance of Test_Device { Name = \"Later\"; };\n",
                        "late.mof", u"root\\cimv2", &error),
            S_OK)
      << error.ToString();
  std::vector<ObjectRef> found;
  // The query compares Antecedent against a relative path spelled differently from the loaded text
  // and still finds the one link.
  ASSERT_EQ(repo->ExecQuery(u"root\\cimv2",
                            u"SELECT * FROM Test_Dependency WHERE Antecedent = \"Test_Element.Name=\\\"Late\\\"\"", &found),
            S_OK);
  ASSERT_EQ(found.size(), 1u);
  ObjectRef late, later;
  ASSERT_EQ(repo->GetInstance(u"root\\cimv2", u"Test_Element.Name=\"Late\"", &late), S_OK);
  ASSERT_EQ(repo->GetInstance(u"root\\cimv2", u"Test_Device.Name=\"Later\"", &later), S_OK);
  // The stored texts are the paths the targets have now.
  EXPECT_EQ(std::get<std::u16string>(found[0]->Find(u"Antecedent")->items[0]), late->Path());
  EXPECT_EQ(std::get<std::u16string>(found[0]->Find(u"Dependent")->items[0]), later->Path());
}

}  // namespace
}  // namespace platform::wmi
