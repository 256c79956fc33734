// Wendle loaded as the mapper loads it, through its one export.
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "datatypes/dmi_types.h"
#include "mapper/mapping_plugin.h"
#include "platform/os/module.h"
#include "platform/os/text.h"

// The pairs operations 2 and 5 write are what callers pass as DmiString and
// DmiAttributeIds.
static_assert(sizeof(MifCountedText) == sizeof(DmiString) &&
              offsetof(MifCountedText, text) == offsetof(DmiString, body));
static_assert(sizeof(MifIdList) == sizeof(DmiAttributeIds) &&
              offsetof(MifIdList, ids) == offsetof(DmiAttributeIds, list));

namespace {

// Valid text ids run from 0 to 352: each must be served, and 353 must be refused.
constexpr int32_t kTextCount = 353;
// The one id whose text is not in the committed file; its text must equal the WENDLE_LIBRARY_DIR
// the test was built with.
constexpr int32_t kLibraryDirId = 54;

class WendleTest : public ::testing::Test {
 protected:
  // SetUp loads the plug-in from the test program's own folder and looks up its entry by name. It
  // then fetches the record at index 0, which the other tests compare their results against.
  void SetUp() override {
    module_ = platform::Module::Load(platform::ProgramDirectory() + "/libWendle" +
                                     kMappingPluginSuffix);
    ASSERT_TRUE(module_.loaded()) << platform::Module::LastLoadError();
    execute_ = module_.SymbolAs<MifExecuteFn>(kMappingPluginEntry);
    ASSERT_NE(nullptr, execute_);
    int32_t index = 0;
    ASSERT_EQ(S_OK, execute_(MifOpGetGroupByIndex, &index, nullptr, &record_));
  }

  // The id goes in the second argument and the text comes back through the third. A failure is
  // reported, but the test goes on with the pointer as it was left, null if the call did not write
  // it.
  const char16_t* Text(int32_t id) {
    const char16_t* text = nullptr;
    EXPECT_EQ(S_OK, execute_(MifOpGetStringDefinition, nullptr, &id, &text)) << id;
    return text;
  }

  platform::Module module_;
  MifExecuteFn execute_ = nullptr;
  MifGroupRecord* record_ = nullptr;
};

// The committed table's escapes: \n, \" and \\.
std::string Unescape(const std::string& s) {
  // A backslash takes the next character as it is, except that n becomes a line feed; for example
  // a\"b gives a"b. A backslash at the very end of the string is kept.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out += s[i] == 'n' ? '\n' : s[i];
    } else {
      out += s[i];
    }
  }
  return out;
}

TEST_F(WendleTest, ServesEveryTextOfTheTableByItsNumber) {
  // DMI_SOURCE_DIR is fixed at build time, so the table is read from the source tree wherever the
  // test runs.
  std::ifstream table(DMI_SOURCE_DIR "/tests/mapper/plugin/string_table_texts.txt");
  ASSERT_TRUE(table.good());
  std::vector<bool> seen(kTextCount, false);
  std::string line;
  while (std::getline(table, line)) {
    // Blank lines and lines starting with # are skipped. Every other line is an id, a tab, then
    // the escaped text.
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(std::string::npos, tab) << line;
    const int32_t id = std::stoi(line.substr(0, tab));
    // An id out of range or given twice fails the test, so each entry of seen is set at most once
    // by the file.
    ASSERT_TRUE(id >= 0 && id < kTextCount && !seen[id]) << line;
    seen[id] = true;
    const char16_t* text = Text(id);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(Unescape(line.substr(tab + 1)), platform::Utf8FromU16(text)) << "id " << id;
  }
  // The library directory is compared separately and then marked seen by hand, so the final loop
  // requires every id from 0 to 352.
  EXPECT_EQ(std::u16string(platform::U16FromUtf8(WENDLE_LIBRARY_DIR)), Text(kLibraryDirId));
  seen[kLibraryDirId] = true;
  for (int32_t id = 0; id < kTextCount; ++id) EXPECT_TRUE(seen[id]) << "no text for id " << id;

  // Duplicates keep their own ids and the component-ID class has its fixed GUID.
  EXPECT_EQ(std::u16string(Text(83)), Text(284));
  EXPECT_EQ(std::u16string(u"Quennel|Tessaly Component Id 0C5F14FD-ABAC-4313-8073-F3F8BFE1989F|001"),
            Text(47));
}

TEST_F(WendleTest, RefusesTextNumbersAndOperationsOutOfRange) {
  // 0x7FFFFFFF is the largest int32_t. Each refused id leaves the out pointer as it was.
  for (int32_t id : {-1, kTextCount, 0x7FFFFFFF}) {
    const char16_t* text = u"untouched";
    EXPECT_EQ(E_FAIL, execute_(MifOpGetStringDefinition, nullptr, &id, &text)) << id;
    EXPECT_EQ(std::u16string(u"untouched"), text);
  }
  EXPECT_NE(nullptr, Text(0));
  EXPECT_NE(nullptr, Text(kTextCount - 1));
  int32_t count = -7;
  // static_cast<uint32_t>(-1) is the largest operation number and kMifOperationCount is one past
  // the last. Both fail without writing count.
  for (uint32_t op : {static_cast<uint32_t>(-1), kMifOperationCount}) {
    EXPECT_EQ(E_FAIL, execute_(op, nullptr, nullptr, &count)) << op;
  }
  EXPECT_EQ(-7, count);
  // Null id and out pointers give E_FAIL.
  EXPECT_EQ(E_FAIL, execute_(MifOpGetStringDefinition, nullptr, nullptr, nullptr));
}

TEST_F(WendleTest, HoldsOneRecordForItsStringTableClass) {
  int32_t count = 0;
  EXPECT_EQ(S_OK, execute_(MifOpGetGroupCount, nullptr, nullptr, &count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(std::u16string(u"en|US|iso8859-1"), record_->language);
  EXPECT_EQ(std::u16string(u"TessalyStringResource"), record_->name);
  // 42 is the length in bytes of the 21 UTF-16 characters of TessalyStringResource; the
  // definition's length below is counted the same way.
  EXPECT_EQ(42u, record_->nameLength);

  MifCountedText definition{};
  EXPECT_EQ(S_OK, execute_(MifOpGetGroupDefinition, record_, nullptr, &definition));
  EXPECT_EQ(42u, definition.length);
  EXPECT_EQ(std::u16string(u"TessalyStringResource"), definition.text);
  // The count starts at 7 and attributes at -1, so the checks show that each operation actually
  // wrote 0.
  MifIdList keys{7, nullptr};
  EXPECT_EQ(S_OK, execute_(MifOpGetKeyIds, record_, nullptr, &keys));
  EXPECT_EQ(0u, keys.count);
  int32_t attributes = -1;
  EXPECT_EQ(S_OK, execute_(MifOpGetAttributeCount, record_, nullptr, &attributes));
  EXPECT_EQ(0, attributes);

  // Without keys or attributes every attribute operation fails.
  uint32_t id = 1;
  uint32_t value = 0;
  char16_t line[] = u"Value = 1";
  for (uint32_t op : {MifOpIsKey, MifOpGetAttributeDataType, MifOpGetAttributeAccess,
                      MifOpPromoteAccess, MifOpChangeValue}) {
    // Only MifOpChangeValue reads a text line from out; the other operations are given a uint32_t
    // to write to.
    void* out = op == MifOpChangeValue ? static_cast<void*>(line) : &value;
    EXPECT_EQ(E_FAIL, execute_(op, record_, &id, out)) << op;
  }

  // The export is also ordinal 1.
  EXPECT_EQ(reinterpret_cast<void*>(execute_), module_.Ordinal(kMappingPluginEntryOrdinal));
}

// A class matches when it starts with TessalyStringResource, compared with case. The language may
// be null, empty, or equal to the record's without regard to case. On failure the out pointer is
// set to null, which the sentinel 1 makes visible.
TEST_F(WendleTest, KnownClassMatchesTheNameAsAPrefixAndTheLanguageWithoutCase) {
  const struct {
    const char16_t* cls;
    const char16_t* language;
    bool found;
  } kCases[] = {
      {u"TessalyStringResource", nullptr, true},
      {u"TessalyStringResource", u"", true},
      {u"TessalyStringResource", u"en|US|iso8859-1", true},
      {u"TessalyStringResource", u"EN|us|ISO8859-1", true},
      {u"TessalyStringResource", u"fr|FR|iso8859-1", false},
      {u"TessalyStringResourceAndMore", nullptr, true},
      {u"TessalyStringResourc", nullptr, false},
      {u"tessalyStringResource", nullptr, false},
      {u"", nullptr, false},
  };
  for (const auto& c : kCases) {
    MifGroupRecord* found = reinterpret_cast<MifGroupRecord*>(1);
    const int32_t rc = execute_(MifOpKnownClass, const_cast<char16_t*>(c.cls),
                                const_cast<char16_t*>(c.language), &found);
    EXPECT_EQ(c.found ? S_OK : E_FAIL, rc) << platform::Utf8FromU16(c.cls);
    EXPECT_EQ(c.found ? record_ : nullptr, found) << platform::Utf8FromU16(c.cls);
  }
  MifGroupRecord* found = nullptr;
  EXPECT_EQ(E_FAIL, execute_(MifOpKnownClass, nullptr, nullptr, &found));
}

// MifOpGetGroupByIndex reads the index from the first argument and MifOpCheckIndex from the
// second, and only 0 is valid. A failed lookup writes null, while a failed check leaves checked at
// -5.
TEST_F(WendleTest, IndexOperationsTakeTheIndexFromDifferentArguments) {
  for (int32_t index : {-1, 0, 1}) {
    const bool valid = index == 0;
    MifGroupRecord* byIndex = nullptr;
    EXPECT_EQ(valid ? S_OK : E_FAIL, execute_(MifOpGetGroupByIndex, &index, nullptr, &byIndex));
    EXPECT_EQ(valid ? record_ : nullptr, byIndex);
    int32_t checked = -5;
    EXPECT_EQ(valid ? S_OK : E_FAIL, execute_(MifOpCheckIndex, nullptr, &index, &checked));
    EXPECT_EQ(valid ? 0 : -5, checked);
    // Each takes its index from its own argument only.
    EXPECT_EQ(E_FAIL, execute_(MifOpGetGroupByIndex, nullptr, &index, &byIndex));
    EXPECT_EQ(E_FAIL, execute_(MifOpCheckIndex, &index, nullptr, &checked));
  }
}

// Ownership is judged by address alone: a pointer 4 bytes in, null, or a copy of the record with
// the same contents all fail.
TEST_F(WendleTest, OwnsOnlyTheAddressOfItsRecord) {
  EXPECT_EQ(S_OK, execute_(MifOpOwnsGroup, record_, nullptr, nullptr));
  EXPECT_EQ(E_FAIL, execute_(MifOpOwnsGroup, reinterpret_cast<char*>(record_) + 4, nullptr,
                             nullptr));
  EXPECT_EQ(E_FAIL, execute_(MifOpOwnsGroup, nullptr, nullptr, nullptr));
  MifGroupRecord copy = *record_;
  EXPECT_EQ(E_FAIL, execute_(MifOpOwnsGroup, &copy, nullptr, nullptr));
}

// A record of the test's own, whose attribute text operations 9 and 10
// rewrite in place.
class AttributeTextTest : public WendleTest {
 protected:
  // textLength is in bytes, twice the character count. The attribute points into text_'s buffer,
  // so the plug-in's in-place edits show up in text_, and this record, which hides the fixture's,
  // is what the operations receive.
  void Use(const std::u16string& text) {
    text_ = text;
    attribute_ = {kId, kDmiTypeInteger, 1,
                  static_cast<uint32_t>(text_.size() * sizeof(char16_t)), text_.data()};
    record_ = {u"en|US|iso8859-1", 0, u"", 0, u"", 0, nullptr, 1, &attribute_};
  }
  int32_t Promote() {
    uint32_t id = kId;
    // The out argument is null, because promotion uses only the record and the id.
    return execute_(MifOpPromoteAccess, &record_, &id, nullptr);
  }
  int32_t Change(const std::u16string& line) {
    // The plug-in gets a writable copy of the line, so the caller's string is never touched.
    std::u16string copy = line;
    uint32_t id = kId;
    return execute_(MifOpChangeValue, &record_, &id, copy.data());
  }

  static constexpr uint32_t kId = 3;
  std::u16string text_;
  MifAttributeEntry attribute_{};
  MifGroupRecord record_{};
};

// Promotion rewrites Read-Only, 9 characters, as Read-Write, 10, in place without changing
// textLength. "Read-Only\n" is one character short, so it fails and leaves text and access as they
// were. One blank fits exactly, and with three blanks one is used and two remain.
TEST_F(AttributeTextTest, PromoteAccessNeedsRoomForTheReadWriteLine) {
  const std::u16string exact = u"Name = \"x\"\nAccess = Read-Only\nValue = 1\n";
  Use(exact);
  EXPECT_EQ(E_FAIL, Promote());
  EXPECT_EQ(exact, text_);
  EXPECT_EQ(1u, attribute_.access);

  Use(u"Name = \"x\"\nAccess = Read-Only \nValue = 1\n");
  const uint32_t length = attribute_.textLength;
  EXPECT_EQ(S_OK, Promote());
  EXPECT_EQ(u"Name = \"x\"\nAccess = Read-Write\nValue = 1\n", text_);
  EXPECT_EQ(2u, attribute_.access);
  EXPECT_EQ(length, attribute_.textLength);

  Use(u"Access = Read-Only   \nValue = 1\n");
  EXPECT_EQ(S_OK, Promote());
  EXPECT_EQ(u"Access = Read-Write  \nValue = 1\n", text_);

  // No line feed after it, no access line, an unknown id.
  for (const char16_t* text : {u"Access = Read-Only   ", u"Value = 1\n"}) {
    // A Read-Only line that is not followed by a line feed fails even with room, as does a text
    // with no Access line at all.
    Use(text);
    EXPECT_EQ(E_FAIL, Promote());
    EXPECT_EQ(text, text_);
  }
  uint32_t other = kId + 1;
  EXPECT_EQ(E_FAIL, execute_(MifOpPromoteAccess, &record_, &other, nullptr));
}

TEST_F(AttributeTextTest, PromoteAccessIgnoresALineBeyondTheTextLength) {
  Use(u"Value = 1\nAccess = Read-Only  \n");
  // "Value = 1\n" is 10 characters, so only the first line lies within textLength, and the Access
  // line after it is never found.
  attribute_.textLength = 10 * sizeof(char16_t);  // ends after the first line
  EXPECT_EQ(E_FAIL, Promote());
  EXPECT_EQ(1u, attribute_.access);
}

// The line whose name matches is replaced and padded with blanks to its old length. "Value = 7"
// takes the place of "Value = 12345" plus four blanks, so textLength, access and type stay as they
// were.
TEST_F(AttributeTextTest, ChangeValueReplacesTheLineOfTheSameNameAndPadsIt) {
  const std::u16string before = u"Access = Read-Only\nValue = 12345\nEnd\n";
  Use(before);
  EXPECT_EQ(S_OK, Change(u"Value = 7"));
  EXPECT_EQ(u"Access = Read-Only\nValue = 7    \nEnd\n", text_);
  EXPECT_EQ(before.size() * sizeof(char16_t), attribute_.textLength);
  EXPECT_EQ(1u, attribute_.access);
  EXPECT_EQ(static_cast<uint32_t>(kDmiTypeInteger), attribute_.type);

  EXPECT_EQ(S_OK, Change(u"Value = 12345"));
  EXPECT_EQ(before, text_);
  // Each of these lines fails and leaves the text as it was: a value longer than the old one, a
  // line without "=", a name that no line has, and a 257-character name.
  const std::u16string cases[] = {
      u"Value = 123456",                     // one character too long
      u"Value 7",                            // no "="
      u"Other = 1",                          // no such line
      std::u16string(257, u'V') + u" = 1",   // name too long for the pattern
  };
  for (const auto& line : cases) {
    EXPECT_EQ(E_FAIL, Change(line)) << platform::Utf8FromU16(line);
    EXPECT_EQ(before, text_);
  }
  uint32_t id = kId;
  // A null line gives E_FAIL.
  EXPECT_EQ(E_FAIL, execute_(MifOpChangeValue, &record_, &id, nullptr));
}

}  // namespace
