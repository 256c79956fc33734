/*
 * Compiles small MIF components end to end and checks the model the parser builds. That covers
 * language normalization, integer and date literals, paths, attributes, enumerations, table groups
 * made from templates, and lookups by id, name and class. Compile wraps each body in a language
 * line, a component named C and group 1, writes it in the chosen encoding, opens p.err and runs
 * MifCompile under the global OS lock. Its result is compared with levels such as 0, 2000, 3000
 * and 4000. The built model stays as global compiler state, read through accessors until the next
 * reset, and Errors closes p.err before reading its lines.
 */
#include "servicelayer/mif/mif_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/mif/mif_attribute.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/mif/mif_integer.h"
#include "servicelayer/mif/mif_table.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/mif/mif_test_util.h"

namespace {

using miftest::Encoding;

// Group 1 precedes every body; its attribute 1 is the String(16) that the type-cache test reads.
constexpr const char* kGroupOne = R"(
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "Manufacturer"
      Id = 1
      Type = String(16)
      Value = "x"
    End Attribute
  End Group
)";

// Compiles a component whose body is `body` (behind group 1); the model
// stays until the next Compile or the end of the test.
class MifParserTest : public ::testing::Test {
 protected:
  void SetUp() override { MifCompilerReset(); }
  void TearDown() override { MifCompilerReset(); }

  int16_t Compile(const std::string& body, Encoding enc = Encoding::k8Bit,
                  const std::string& language = "Language = \"en|US|\"\n") {
    // A test may compile several times, so each compile starts from an empty model.
    MifCompilerReset();
    std::string text = language + "Start Component\n  Name = \"C\"\n" + kGroupOne + body + "End Component\n";
    miftest::WriteSource("p.mif", miftest::Encode(text, enc));
    EXPECT_EQ(0, MifErrFileOpen("p.err"));
    MifCompileIo io;
    // MifCompile runs under the OS-wide lock.
    OsGlobalLockGuard lock;
    int16_t rc = MifCompile("p.mif", "p.tok", &io);
    // Any compile that reaches here must have finished its file I/O with kOk, whatever the
    // severity.
    EXPECT_EQ(MifCompileIo::kOk, io);
    return rc;
  }

  std::vector<std::string> Errors() {
    // Close the error file first so every report is in it when the lines are read.
    MifErrFileClose();
    return miftest::ErrLines("p.err");
  }

  // Null shows as "<null>", so a missing value compares as text instead of crashing.
  static std::string Counted(const uint8_t* c) {
    return c == nullptr ? "<null>"
                        : std::string(reinterpret_cast<const char*>(MifCountedBytes(c)), MifCountedLength(c));
  }
};

TEST_F(MifParserTest, NormalizeLanguage) {
  struct Case {
    const char* in;
    uint16_t rc;
    const char* out;
  };
  // Empty fields become en, US and iso8859-1, while written fields keep their case. Language and
  // country must be two letters each, and there must be three fields. Any character set other than
  // unicode or iso8859-1, or a fourth field, is a bad charset.
  const Case cases[] = {
      {"||", 0, "en|US|iso8859-1"},         {"|US|unicode", 0, "en|US|unicode"},
      {"EN|us|UNICODE", 0, "EN|us|UNICODE"}, {"fr|FR|ISO8859-1", 0, "fr|FR|ISO8859-1"},
      {"en|USA|", kMifLangMalformed, ""},   {"eng|US|", kMifLangMalformed, ""},
      {"en|US", kMifLangMalformed, ""},     {"", kMifLangMalformed, ""},
      {"en|US|iso8859-15", kMifLangMalformed, ""},  // 16 characters
      {"en|US|utf-8", kMifLangBadCharset, ""}, {"en|US|a|b", kMifLangBadCharset, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[kMifLanguageSize] = {};
    EXPECT_EQ(c.rc, MifNormalizeLanguage(out, c.in, static_cast<uint32_t>(std::strlen(c.in))));
    if (c.rc == 0) {
      EXPECT_STREQ(c.out, out);
    }
  }
}

TEST_F(MifParserTest, LanguageTakesTheSourceCharacterSet) {
  // An 8-bit source that declares unicode is given iso8859-1 instead, with no report.
  EXPECT_EQ(0, Compile("", Encoding::k8Bit, "\"|US|unicode\"\n"));
  EXPECT_EQ("en|US|iso8859-1", Counted(MifComponentGetLanguage()));
  // A UCS-2 source without a language line gets en|US|unicode plus warning 2647 at (0, 0), so the
  // result is 2000.
  EXPECT_EQ(2000, Compile("", Encoding::kUcs2Le, ""));
  EXPECT_EQ("en|US|unicode", Counted(MifComponentGetLanguage()));
  EXPECT_EQ(std::vector<std::string>({"WARNING: 2647 (0, 0) "}), Errors());
}

TEST_F(MifParserTest, IntegerLiterals) {
  // 0x means hex and a leading 0 means octal. The unchecked parse wraps 2^32 to 0, while the
  // checked forms reject any overflow.
  EXPECT_EQ(16u, MifParseInteger("0x10"));
  EXPECT_EQ(8u, MifParseInteger("010"));
  EXPECT_EQ(0u, MifParseInteger("0"));
  EXPECT_EQ(0u, MifParseInteger("4294967296"));  // wraps
  uint32_t v;
  EXPECT_TRUE(MifParseIntegerChecked("4294967295", &v));
  EXPECT_EQ(0xFFFFFFFFu, v);
  EXPECT_FALSE(MifParseIntegerChecked("4294967296", &v));
  EXPECT_FALSE(MifParseIntegerChecked("0x100000000", &v));
  uint64_t w;
  EXPECT_TRUE(MifParseInteger64Checked("18446744073709551615", &w));
  EXPECT_FALSE(MifParseInteger64Checked("18446744073709551616", &w));
  const uint8_t* five = MifInt64FromText("5");
  uint8_t copy[8];
  std::memcpy(copy, five, 8);
  // The bytes from MifInt64FromText are copied into a local array and negated there; -5 is stored
  // as two's complement.
  EXPECT_EQ(0xFFFFFFFFFFFFFFFBull, bytes::Get64(MifInt64Negate(copy)));
  // Incrementing all ones wraps to 0.
  EXPECT_EQ(0ull, bytes::Get64(MifInt64Increment(MifInt64FromText("0xFFFFFFFFFFFFFFFF"))));
  uint8_t a[8], b[8];
  bytes::Put64(a, 0xFFFF);
  bytes::Put64(b, 1);
  EXPECT_EQ(0x10000ull, bytes::Get64(MifInt64Add(a, b)));
}

TEST_F(MifParserTest, FailedMergeDropsOnlyWhatItAdded) {
  // The second "P" adds a Unix file and then fails on Dos = "" with 3803, so that merge is undone
  // and P keeps only its Win32 file. "R" fails on Win32 = 5 with 3819 and is dropped whole, which
  // leaves two paths.
  EXPECT_EQ(3000, Compile(R"(
  Start Path
    Name = "P"
    Win32 = "p32.dll"
  End Path
  Start Path
    Name = "Q"
    Unix = "q.so"
  End Path
  Start Path
    Name = "P"
    Unix = "p.so"
    Dos = ""
  End Path
  Start Path
    Name = "R"
    Unix = "r.so"
    Win32 = 5
  End Path
)"));
  EXPECT_EQ(std::vector<std::string>({"ERROR: 3803 (28, 11) ", "ERROR: 3819 (33, 13) "}), Errors());
  ASSERT_EQ(2u, MifPathCount());
  EXPECT_EQ("P", Counted(MifPathGetName(1)));
  ASSERT_EQ(1u, MifPathOsCount(1));
  EXPECT_EQ(6u, MifPathGetOs(1, 1));
  EXPECT_EQ("p32.dll", Counted(MifPathGetFile(1, 1)));
  EXPECT_EQ("Q", Counted(MifPathGetName(2)));
  EXPECT_EQ(1u, MifPathOsCount(2));
}

TEST_F(MifParserTest, UcsPathFileNamesAreEightBit) {
  // In a UCS-2 source, path file names are narrowed to 8 bits, while the path's name stays
  // two-byte, "P\0". Direct-interface records an OS entry with no file.
  EXPECT_EQ(0, Compile("  Start Path\n    Name = \"P\"\n    Unix = \"lib\xE9.so\"\n    Win32 = Direct-interface\n  End Path\n",
                       Encoding::kUcs2Le, "\"en|US|unicode\"\n"));
  EXPECT_EQ("lib\xE9.so", Counted(MifPathGetFile(1, 1)));
  EXPECT_EQ(nullptr, MifPathGetFile(1, 2));
  EXPECT_EQ(6u, MifPathGetOs(1, 2));
  std::string wideName("P\0", 2);
  EXPECT_EQ(wideName, Counted(MifPathGetName(1)));
}

TEST_F(MifParserTest, InstallDateOfGroupOneIsNow) {
  // This test compiles without the helper and with no error file open.
  OsGlobalLockGuard lock;
  MifCompilerReset();
  std::string text = R"(Language = "en|US|"
Start Component
  Name = "C"
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    Id = 1
    Start Attribute
      Name = "Installation"
      Id = 5
      Type = Date
      Value = ""
    End Attribute
    Start Attribute
      Name = "Other date"
      Id = 6
      Type = Date
      Value = ""
    End Attribute
  End Group
End Component
)";
  miftest::WriteSource("d.mif", text);
  MifCompileIo io;
  ASSERT_EQ(0, MifCompile("d.mif", "d.tok", &io));
  MifGroup* g = MifGroupFind(1);
  ASSERT_NE(nullptr, g);
  uint32_t size = 0;
  // Attribute 5 of group 1, a Date with an empty value, receives the current time.
  const uint8_t* now = MifAttrGetValue(g, 5, &size);
  ASSERT_EQ(kMifDateSize, size);
  char year[5] = {};
  std::memcpy(year, now, 4);
  // The year is compared in UTC within 1, so a year change during the test still passes.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  EXPECT_NEAR(1900 + tm.tm_year, std::atoi(year), 1);
  EXPECT_EQ(1, MifCheckDate(std::string(reinterpret_cast<const char*>(now), kMifDateChars).c_str()));
  // Attribute 6 has the same type and an empty value but keeps the all-zero date.
  EXPECT_EQ(0, std::memcmp("00000000000000.000000+000", MifAttrGetValue(g, 6, &size), kMifDateChars));
}

TEST_F(MifParserTest, CheckDate) {
  // A date has 25 characters. The year may be all asterisks but not partly. The fraction needs
  // '.', and the offset needs a sign and three digits, so a longer string and an empty one both
  // fail.
  EXPECT_EQ(1, MifCheckDate("19991231235959.999999-300"));
  EXPECT_EQ(1, MifCheckDate("****1231235959.999999+000"));
  EXPECT_EQ(0, MifCheckDate("19**1231235959.999999+000"));
  EXPECT_EQ(0, MifCheckDate("19991231235959,999999+000"));
  EXPECT_EQ(0, MifCheckDate("19991231235959.999999*000"));
  EXPECT_EQ(0, MifCheckDate("19991231235959.999999+0000"));
  EXPECT_EQ(0, MifCheckDate(""));
}

TEST_F(MifParserTest, AttributeSizesAndValues) {
  ASSERT_EQ(0, Compile(R"(
  Start Path
    Name = "P"
    Unix = "p.so"
  End Path
  Start Group
    Name = "G"
    Class = "A|B|C"
    Id = 2
    Start Attribute
      Name = "Short"
      Id = 1
      Type = String
      Value = "abc"
    End Attribute
    Start Attribute
      Name = "Path"
      Id = 2
      Type = String
      Value = *"P"
    End Attribute
    Start Attribute
      Name = "Big"
      Id = 3
      Type = String(1000)
      Value = "x"
    End Attribute
    Start Attribute
      Name = "Wide"
      Id = 4
      Type = Int64
      Value = -5
    End Attribute
  End Group
)"));
  MifGroup* g = MifGroupFind(2);
  ASSERT_NE(nullptr, g);
  // With no declared size, the maximum is the value length plus 4: 3 + 4 = 7. A declared size
  // works the same way, 1000 + 4 = 1004. A path-valued attribute gets 508 and value flag 1.
  EXPECT_EQ(7u, MifAttrGetMaxSize(g, 1));
  EXPECT_EQ(508u, MifAttrGetMaxSize(g, 2));
  EXPECT_EQ(1u, MifAttrGetValueFlag(g, 2));
  EXPECT_EQ(1004u, MifAttrGetMaxSize(g, 3));
  uint32_t size;
  // Int64 -5 is stored as 8 bytes of two's complement.
  EXPECT_EQ(0xFFFFFFFFFFFFFFFBull, bytes::Get64(MifAttrGetValue(g, 4, &size)));
  EXPECT_EQ(8u, size);
  EXPECT_EQ(kMifTypeInteger64, MifAttrGetType(g, 4));
  EXPECT_EQ(kMifStorageSpecific, static_cast<int32_t>(MifAttrGetStorage(g, 4)));
  // An unknown attribute id gives storage 0xFFFF.
  EXPECT_EQ(0xFFFFu, MifAttrGetStorage(g, 99));
  EXPECT_EQ(2u, MifAttrNextId(g, 1));
  // The next id after the group's last attribute is 0.
  EXPECT_EQ(0u, MifAttrNextId(g, 4));
}

TEST_F(MifParserTest, TemplatesBecomeTableGroups) {
  // A group with Key and no Id is a template for its class. Each table of that class becomes a
  // group with the table's name and id.
  ASSERT_EQ(0, Compile(R"(
  Start Enumeration
    Name = "E"
    1 = "one"
    2 = "two"
  End Enumeration
  Start Group
    Name = "T"
    Class = "A|T|1"
    Key = 1
    Start Attribute
      Name = "K"
      Id = 1
      Type = "E"
    End Attribute
    Start Attribute
      Name = "V"
      Id = 2
      Type = Int
      Value = 7
    End Attribute
  End Group
  Start Table
    Name = "First"
    Class = "A|T|1"
    Id = 3
    {"one", 1}
    {"two", }
  End Table
  Start Table
    Name = "Second"
    Class = "A|T|1"
    Id = 4
    {"two", 9}
  End Table
)"));
  // The groups are 1, 3 and 4, and no template remains after the tables are built.
  EXPECT_EQ(3u, MifGroupCount());
  EXPECT_EQ(0u, MifTemplateCount());
  MifGroup* first = MifGroupFind(3);
  MifGroup* second = MifGroupFind(4);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  // The second table's group points back at the first one through tmpl.
  EXPECT_EQ(first, second->tmpl);
  EXPECT_EQ(2u, MifGroupGetAttrCount(second));
  EXPECT_EQ(kMifTypeInteger, MifAttrGetType(second, 2));
  EXPECT_EQ("First", Counted(first->name));
  EXPECT_EQ("Second", Counted(second->name));
  EXPECT_EQ(1u, MifGroupNextKey(second, 0));
  EXPECT_EQ(0u, MifGroupNextKey(second, 1));
  // Four cells: two rows times two attributes.
  EXPECT_EQ(4u, MifTableCellCount(3));
  const MifCell* cursor = nullptr;
  uint32_t attr, kind;
  const uint8_t* value;
  // The first call yields attribute 1 with enumeration "two", which is 2. The row's missing value
  // then takes the template's default 7, and a third call returns 0.
  ASSERT_EQ(1, MifTableNextValue(3, 3, &cursor, &attr, &kind, &value));
  EXPECT_EQ(1u, attr);
  EXPECT_EQ(2u, bytes::Get32(value));  // "two"
  ASSERT_EQ(1, MifTableNextValue(3, 0, &cursor, &attr, &kind, &value));
  EXPECT_EQ(2u, attr);
  EXPECT_EQ(7u, bytes::Get32(value));  // the default
  EXPECT_EQ(0, MifTableNextValue(3, 0, &cursor, &attr, &kind, &value));
  // A null group gives the lowest id, 1. After 1 comes 3, and after the last group comes 0.
  EXPECT_EQ(1u, MifGroupNextId(nullptr));
  EXPECT_EQ(3u, MifGroupNextId(MifGroupFind(1)));
  EXPECT_EQ(0u, MifGroupNextId(second));
}

TEST_F(MifParserTest, TypeCacheForgetsDroppedGroups) {
  // Key written after an attribute fails group 2, and the group is dropped, so the result is 3000.
  ASSERT_EQ(3000, Compile(R"(
  Start Group
    Name = "Dropped"
    Class = "A|B|C"
    Id = 2
    Start Attribute
      Name = "a"
      Id = 1
      Type = Int
      Value = 1
    End Attribute
    Key = 9
  End Group
)"));
  EXPECT_EQ(nullptr, MifGroupFind(2));
  MifGroup* one = MifGroupFind(1);
  EXPECT_EQ(kMifTypeDisplayString, MifAttrGetType(one, 1));
  // Reading group 1's attribute type fills its cache slot.
  EXPECT_TRUE(MifCtx().parse.typeCache[1].valid);
  MifGroupDropLast();  // group 1 goes: no cached type may outlive it
  EXPECT_FALSE(MifCtx().parse.typeCache[1].valid);
  EXPECT_EQ(nullptr, MifGroupFind(1));
}

TEST_F(MifParserTest, TooManyKeysSetsTheFlag) {
  std::string keys;
  for (int i = 1; i <= 128; ++i) keys += (i > 1 ? ", " : "") + std::to_string(i);
  // 128 keys are fatal (4000) and set the flag; only the reset clears it.
  EXPECT_EQ(4000, Compile("  Start Group\n    Name = \"K\"\n    Class = \"A|B|C\"\n    Id = 2\n    Key = " +
                          keys + "\n  End Group\n"));
  EXPECT_TRUE(MifTooManyKeysGet());
  MifTooManyKeysReset();
  EXPECT_FALSE(MifTooManyKeysGet());
}

TEST_F(MifParserTest, ResetKeepsTheTokenCounterAndLastError) {
  Compile("  x\n");
  uint32_t counter = MifCtx().tokenCounter;
  // A code of 3999 leaves 999 as the last code.
  MifErrReport(kMifNoPos, kMifNoPos, 3999);
  MifCompilerReset();
  // A reset keeps the token counter and the last code but empties the groups and paths.
  EXPECT_EQ(counter, MifCtx().tokenCounter);
  EXPECT_EQ(999, MifErrGetLast());
  EXPECT_EQ(nullptr, MifGroupFirst());
  EXPECT_EQ(0u, MifPathCount());
}

}  // namespace

namespace {

// Whether any report line carries `code`.
bool HasCode(const std::vector<std::string>& lines, const std::string& code) {
  // Spaces on both sides keep a code from matching inside a longer number.
  for (const std::string& l : lines)
    if (l.find(" " + code + " ") != std::string::npos) return true;
  return false;
}

// Id 0 makes a template: "Key = 1" is written in place of an Id line.
std::string Group(int id, const std::string& klass, const std::string& attrs) {
  return "Start Group\nName = \"G" + std::to_string(id) + "\"\nClass = \"" + klass + "\"\n" +
         (id != 0 ? "Id = " + std::to_string(id) + "\n" : "Key = 1\n") + attrs + "End Group\n";
}

// An Integer attribute with value 1 and the given id and name.
std::string Attr(int id) {
  return "Start Attribute\nName = \"A" + std::to_string(id) + "\"\nId = " + std::to_string(id) +
         "\nType = Integer\nValue = 1\nEnd Attribute\n";
}

}  // namespace

// The lookups by id and name see each item appended since their last use,
// forget what an error dropped, and find the first of equal items, as a
// walk of the lists would.
TEST_F(MifParserTest, LookupsFollowAppendsAndDrops) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> present;  // report codes
    std::vector<std::string> absent;
  };
  // A group with no attributes reports 3727 and is dropped, so a later group with its id is no
  // duplicate (3728). An empty enumeration (3571) frees its name the same way (3578).
  const Case cases[] = {
      {"a dropped group's id is free again",
       Group(5, "X|A|1", "") + Group(5, "X|B|1", Attr(1)), {"3727"}, {"3728"}},
      {"a kept group's id is taken", Group(5, "X|A|1", Attr(1)) + Group(5, "X|B|1", Attr(1)), {"3728"}, {}},
      {"a second template of a class is reported once per earlier one",
       Group(0, "X|T|1", Attr(1)) + Group(0, "X|T|1", Attr(1)) + Group(0, "X|T|1", Attr(1)), {"3878"}, {}},
      {"a dropped enumeration's name is free again",
       "Start Enumeration\nName = \"E\"\nEnd Enumeration\n"
       "Start Enumeration\nName = \"E\"\n0 = \"off\"\nEnd Enumeration\n",
       {"3571"}, {"3578"}},
      {"a kept enumeration's name is taken",
       "Start Enumeration\nName = \"E\"\n0 = \"off\"\nEnd Enumeration\n"
       "Start Enumeration\nName = \"E\"\n0 = \"off\"\nEnd Enumeration\n",
       {"3578"}, {}},
      {"an attribute id twice in a group", Group(5, "X|A|1", Attr(1) + Attr(2) + Attr(1)), {"3528"}, {}},
      {"one attribute id in two groups", Group(5, "X|A|1", Attr(1)) + Group(6, "X|B|1", Attr(1)), {}, {"3528"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)Compile(c.body);
    std::vector<std::string> lines = Errors();
    for (const std::string& code : c.present) EXPECT_TRUE(HasCode(lines, code)) << code;
    for (const std::string& code : c.absent) EXPECT_FALSE(HasCode(lines, code)) << code;
  }

  // Three templates of one class: two reports for the third, one for the second.
  (void)Compile(Group(0, "X|T|1", Attr(1)) + Group(0, "X|T|1", Attr(1)) + Group(0, "X|T|1", Attr(1)));
  int reports = 0;
  for (const std::string& l : Errors()) reports += l.find(" 3878 ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(3, reports);

  // A dropped group no longer answers to its id; the group after it does,
  // and the ids come in ascending order whatever the order written.
  (void)Compile(Group(9, "X|A|1", Attr(1)) + Group(5, "X|B|1", "") + Group(5, "X|C|1", Attr(1) + Attr(3)) +
                Group(7, "X|D|1", Attr(2)));
  ASSERT_NE(nullptr, MifGroupFind(5));
  EXPECT_EQ("X|C|1", Counted(MifGroupFind(5)->klass));
  EXPECT_EQ(nullptr, MifGroupFind(6));
  std::vector<uint32_t> ids;
  // Walking NextId from null visits the ids in ascending order, whatever order they were written
  // in.
  for (uint32_t id = MifGroupNextId(nullptr); id != 0; id = MifGroupNextId(MifGroupFind(id))) ids.push_back(id);
  EXPECT_EQ(std::vector<uint32_t>({1, 5, 7, 9}), ids);
  // Group 5 has attributes 1 and 3, so the next id after 1 skips to 3.
  EXPECT_EQ(3u, MifAttrNextId(MifGroupFind(5), 1));
  EXPECT_EQ(0u, MifAttrNextId(MifGroupFind(5), 3));
  // A lookup by class finds the same group as the lookup by id.
  EXPECT_EQ(MifGroupFind(7), MifGroupFindByClass(MifGroupFind(7)->klass));
}
