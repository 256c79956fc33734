// The MIF texts of mapped components: golden texts of a table of views
// over the real string table, every generated text compiled by the
// project's MIF compiler, and WMI texts that need escaping stored as they
// came.
#include "mapper/dmi/mif_text.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mapper/core/toolbox.h"
#include "mapper/dmi/brenthal.h"
#include "platform/os/text.h"
#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/mapper/wmi/wmi_side_fixture.h"

namespace {

std::u16string U(const std::string& s) { return platform::U16FromUtf8(s); }
std::string N(std::u16string_view s) { return platform::Utf8FromU16(s); }

// An empty text clears the value rather than setting zero characters, so an empty view field
// reaches the builder as an unset string.
void Set(CDmiStringValue* v, std::u16string_view text) {
  if (text.empty()) {
    v->Clear();
  } else {
    (void)v->SetText(text.data(), static_cast<uint32_t>(text.size()));
  }
}

struct View {
  std::u16string language = u"en|US|iso8859-1";
  std::u16string name, description, pragma;
  std::u16string idClass = u"Acme|Disks|001";
  std::u16string manufacturer = u"Acme", product = u"D9", version = u"2.0", serial = u"S1";
  std::u16string identifier = u"ID-7";
};

View Named(std::u16string name, std::u16string description, std::u16string pragma) {
  View v;
  v.name = std::move(name);
  v.description = std::move(description);
  v.pragma = std::move(pragma);
  return v;
}

// Copies the view into a definition; the identifier is not part of the definition and is passed to
// the builders separately.
void Fill(const View& v, CompDefinition* d) {
  Set(&d->language, v.language);
  Set(&d->name, v.name);
  Set(&d->description, v.description);
  Set(&d->componentPragma, v.pragma);
  Set(&d->componentIdClassString, v.idClass);
  Set(&d->manufacturerName, v.manufacturer);
  Set(&d->productName, v.product);
  Set(&d->version, v.version);
  Set(&d->serialNumber, v.serial);
}

// The ComponentID group of View's defaults, after the path block.
std::string IdGroup(const std::string& n = "5", const std::string& p = "3", const std::string& v = "4",
                    const std::string& s = "3") {
  // The four arguments are the String sizes of the four string values: with the defaults each is
  // the value's length plus one, e.g. "Acme" 4 -> 5, "D9" 2 -> 3; the unicode test passes 10, 6,
  // 8, 6, twice as many.
  std::string out =
      "Start Group\nName = \"ComponentID Group\"\nID = 1\nClass = \"Acme|Disks|001\"\n"
      "Start Attribute\nName = \"ManufacturerName\"\nID = 1\nType = String (" + n +
      ")\nAccess = Read-Only\nValue = \"Acme\"\nEnd Attribute\n"
      "Start Attribute\nName = \"Product\"\nID = 2\nType = String (" + p +
      ")\nAccess = Read-Only\nValue = \"D9\"\nEnd Attribute\n"
      "Start Attribute\nName = \"Version\"\nID = 3\nType = String (" + v +
      ")\nAccess = Read-Only\nValue = \"2.0\"\nEnd Attribute\n"
      "Start Attribute\nName = \"Serial Number\"\nID = 4\nType = String (" + s +
      ")\nAccess = Read-Only\nValue = \"S1\"\nEnd Attribute\n"
      "Start Attribute\nName = \"Installation\"\nID = 5\nType = Date\nAccess = Read-Only\n"
      "Value = \"\"\nEnd Attribute\n"
      "Start Attribute\nName = \"Verify\"\nID = 6\nAccess = Read-Only\nType = Start Enum\n"
      "0x00 = \"An error occurred; check status code.\"\n"
      "0x01 = \"This component does not exist.\"\n"
      "0x02 = \"Verification is not supported.\"\n"
      "0x03 = \"Reserved.\"\n"
      "0x04 = \"This component exists, but the functionality is untested.\"\n"
      "0x05 = \"This component exists, but the functionality is unknown.\"\n"
      "0x06 = \"This component exists, and is not functioning correctly.\"\n"
      "0x07 = \"This component exists, and is functioning correctly.\"\n"
      "End Enum\nValue = 5\nEnd Attribute\nEnd Group\n";
  return out;
}
// The path block that every component text carries between the component header and its first
// group.
constexpr char kPath[] = "Start Path\nName = \"Quorra\"\nWin32 = direct-interface\nEnd Path\n";

// The dump's form of a stored text (servicelayer/mif/mif_compile.cc).
std::string DumpForm(std::u16string_view text) {
  std::string out = "\"";
  for (char16_t c : text) {
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04" PRIX32 "}", static_cast<uint32_t>(c));
      out += buf;
    }
  }
  return out + "\"";
}

// The text as ISO-8859-1, '?' for what it cannot hold.
std::u16string Latin1(std::u16string_view text) {
  // Matches Compile's narrow path, which writes '?' for each character above 0xFF, so the expected
  // dump of a non-unicode text agrees with what the compiler saw.
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c > 0xFF) c = u'?';
  }
  return out;
}

class MifTextTest : public ::testing::Test {
 protected:
  // The toolbox loads the string DLL from the scratch folder; every builder looks up its fixed
  // texts through texts_, so SetUp fails the test when the DLL cannot be acquired.
  void SetUp() override {
    ToolBoxLinks links;
    links.dlls = ProcessDllMgr();
    links.dllDirectory = scratch_.dir();
    toolbox_ = std::make_unique<CToolBox>(links);
    ASSERT_TRUE(toolbox_->AcquireStringDll());
    // Copies the looked-up view into a std::u16string before the CDmiStringValue goes out of
    // scope.
    texts_ = [](uint32_t id) {
      CDmiStringValue s(ProcessDllMgr(), CToolBox::StringTable(), id);
      return std::u16string(s.View());
    };
  }
  // Releases the DLL acquired in SetUp.
  void TearDown() override { toolbox_->ReleaseStringDll(); }

  // Builds the component text and returns it as UTF-8 so it can be compared with the golden
  // strings.
  std::string Component(const View& v) {
    CompDefinition d;
    Fill(v, &d);
    return N(BuildComponentMif(texts_, d, v.identifier));
  }

  // Compiles `text` as the service provider does with a text handed over
  // (UCS-2 when it starts with the mark, else ISO-8859-1); the model dump,
  // and the severity in *severity.
  std::string Compile(std::u16string_view text, int16_t* severity) {
    std::string bytes;
    // A leading mark selects UCS-2; each character is then written low byte first, the mark
    // included, so the file opens with the mark's bytes.
    const bool wide = !text.empty() && text[0] == kMifByteOrderMark;
    for (char16_t c : text) {
      if (wide) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
      } else {
        // Narrow texts keep one byte per character and lose anything above 0xFF to '?'.
        bytes.push_back(static_cast<char>(c > 0xFF ? '?' : c));
      }
    }
    const std::string source = scratch_.dir() + "/in.mif";
    const std::string tokens = scratch_.dir() + "/in.tok";
    const std::string errors = scratch_.dir() + "/in.err";
    EXPECT_TRUE(platform::WriteWholeFile(source, bytes.data(), bytes.size()));
    // The compiler keeps its model and error file in global state, so the whole compile runs under
    // the global lock and the state is reset before and after, keeping one case's model out of the
    // next.
    OsGlobalLockGuard lock;
    MifCompilerReset();
    EXPECT_EQ(0, MifErrFileOpen(errors.c_str()));
    MifCompileIo io;
    *severity = MifCompile(source.c_str(), tokens.c_str(), &io);
    EXPECT_EQ(MifCompileIo::kOk, io);
    std::string dump = MifModelDump();
    MifErrFileClose();
    MifCompilerReset();
    // Only severities above kMifCompileFailed add a failure here, with the error file and the
    // source text; a caller that must stay at or below kMifCompileFailed checks that itself.
    if (*severity > kMifCompileFailed) {
      std::string err;
      (void)platform::ReadWholeFile(errors, &err);
      ADD_FAILURE() << err << "\n" << N(std::u16string(text));
    }
    return dump;
  }

  mappertest::ScratchFolder scratch_;
  std::unique_ptr<CToolBox> toolbox_;
  MifTextSource texts_;
};

TEST_F(MifTextTest, ComponentTextsOfATableOfViews) {
  const struct Case {
    const char* what;
    View view;
    std::string expected;
  } cases[] = {
      {"Name and ComponentPragma: the identifier gets its group",
       Named(u"Disks", u"Disk drives", u"SNMP:1.2"),
       std::string("Language = \"en|US|iso8859-1\"\nStart Component\nName = \"Disks\"\n"
                   "Description = \"Disk drives\"\nPragma = \"SNMP:1.2\"\n") +
           kPath + IdGroup() +
           "Start Group\nName = \"Unique Component Identification String Group\"\nID = 2\n"
           "Class = \"Quennel|Unique Component Identifier String|001\"\n"
           "Start Attribute\nName = \"Component Identifier String\"\nID = 1\n"
           "Type = OctetString (5)\nAccess = Read-Only\nValue = \"ID-7\"\nEnd Attribute\n"
           "End Group\nEnd Component\n"},
      {"Name without pragma: the identifier is the pragma",
       Named(u"Disks", u"", u""),
       std::string("Language = \"en|US|iso8859-1\"\nStart Component\nName = \"Disks\"\n"
                   "Pragma = \"ID-7\"\n") +
           kPath + IdGroup() + "End Component\n"},
      {"empty Name: the identifier is the name, no pragma, no identifier group", View{},
       std::string("Language = \"en|US|iso8859-1\"\nStart Component\nName = \"ID-7\"\n") + kPath +
           IdGroup() + "End Component\n"},
      {"empty Name with a pragma", Named(u"", u"", u"P"),
       std::string("Language = \"en|US|iso8859-1\"\nStart Component\nName = \"ID-7\"\n"
                   "Pragma = \"P\"\n") +
           kPath + IdGroup() + "End Component\n"},
  };
  // Each generated text is also compiled, so a golden text that the compiler rejects fails through
  // Compile.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = Component(c.view);
    EXPECT_EQ(c.expected, text);
    int16_t severity = 0;
    (void)Compile(U(text), &severity);
  }
}

// A unicode language prefixes the text with the mark and doubles the String sizes of the
// ComponentID group.
TEST_F(MifTextTest, UnicodeLanguageGivesTheMarkAndUcs2Lengths) {
  View v;
  v.language = u"en|US|Unicode";
  CompDefinition d;
  Fill(v, &d);
  const std::u16string text = BuildComponentMif(texts_, d, v.identifier);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(kMifByteOrderMark, text[0]);
  // The mark is stripped before the comparison since the golden text has no mark.
  EXPECT_EQ("Language = \"en|US|Unicode\"\nStart Component\nName = \"ID-7\"\n" + std::string(kPath) +
                IdGroup("10", "6", "8", "6") + "End Component\n",
            N(text.substr(1)));
  int16_t severity = 0;
  const std::string dump = Compile(text, &severity);
  EXPECT_NE(std::string::npos, dump.find("component \"ID-7\"")) << dump;

  // The group install text wraps the given group text in the component header and path, followed
  // by an empty line, with no ComponentID group.
  const std::u16string group = BuildGroupInstallMif(texts_, d, v.identifier, u"G\n");
  EXPECT_EQ(kMifByteOrderMark, group[0]);
  EXPECT_EQ("Language = \"en|US|Unicode\"\nStart Component\nName = \"ID-7\"\n" + std::string(kPath) +
                "G\n\nEnd Component\n",
            N(group.substr(1)));
}

// A group of the mapping database and its generated definition.
struct GroupCase {
  const char* what;
  std::vector<uint32_t> keys;
  struct Attr {
    uint32_t aid;
    // A type of 0 leaves the attribute registered with no AttributeInfo, the case that must yield
    // no text.
    uint32_t type;  // 0: no AttributeInfo
    uint32_t access;
    const char16_t* property;
    std::vector<std::pair<uint32_t, const char16_t*>> enumeration;
  };
  std::vector<Attr> attrs;
  const char* expected;  // null: no text
};

// The cases map data types 1, 2, 3, 5, 6, 7, 8 and 11 to MIF types and access 1, 2, 3 to
// Read-Only, Read-Write, Write-Only; type 4 is unknown, and access 9 falls back to Read-Only.
TEST_F(MifTextTest, GroupDefinitionsOfATableOfGroups) {
  const GroupCase cases[] = {
      {"keyless: no Key line, an empty line after Id = 2",
       {},
       {{1, 8, 1, u"Caption", {}}},
       "Start Group\nName = \"Acme_DiskView\"\nClass = \"Acme|Disk|001\"\nId = 2\n\n"
       "Start Attribute\nName = \"Caption\"\nId = 1\nAccess = Read-Only\nType = DisplayString(100)\n"
       "Value = *\"Quorra\"\nEnd Attribute\nEnd Group\n"},
      {"two keys",
       {1, 3},
       {{1, 1, 1, u"Index", {}}, {3, 8, 2, u"Name", {}}},
       "Start Group\nName = \"Acme_DiskView\"\nClass = \"Acme|Disk|001\"\nId = 2\n\nKey = 1,3\n"
       "Start Attribute\nName = \"Index\"\nId = 1\nAccess = Read-Only\nType = Counter\n"
       "Value = *\"Quorra\"\nEnd Attribute\n"
       "Start Attribute\nName = \"Name\"\nId = 3\nAccess = Read-Write\nType = DisplayString(100)\n"
       "Value = *\"Quorra\"\nEnd Attribute\nEnd Group\n"},
      {"an enumeration",
       {},
       {{2, 5, 3, u"State", {{1, u"Up"}, {2, u"Down"}}}},
       "Start Group\nName = \"Acme_DiskView\"\nClass = \"Acme|Disk|001\"\nId = 2\n\n"
       "Start Attribute\nName = \"State\"\nId = 2\nAccess = Write-Only\nType = Start Enum\n"
       "1= \"Up\"\n2= \"Down\"\nEnd Enum\nValue = *\"Quorra\"\nEnd Attribute\nEnd Group\n"},
      {"every DMI type; an unknown access reads as read-only",
       {},
       {{1, 1, 9, u"A", {}},
        {2, 2, 1, u"B", {}},
        {3, 3, 1, u"C", {}},
        {5, 5, 1, u"D", {}},
        {6, 6, 1, u"E", {}},
        {7, 7, 1, u"F", {}},
        {8, 8, 1, u"G", {}},
        {11, 11, 1, u"H", {}}},
       "Start Group\nName = \"Acme_DiskView\"\nClass = \"Acme|Disk|001\"\nId = 2\n\n"
       "Start Attribute\nName = \"A\"\nId = 1\nAccess = Read-Only\nType = Counter\nValue = *\"Quorra\"\nEnd Attribute\n"
       "Start Attribute\nName = \"B\"\nId = 2\nAccess = Read-Only\nType = Counter64\nValue = *\"Quorra\"\nEnd Attribute\n"
       "Start Attribute\nName = \"C\"\nId = 3\nAccess = Read-Only\nType = Gauge\nValue = *\"Quorra\"\nEnd Attribute\n"
       "Start Attribute\nName = \"D\"\nId = 5\nAccess = Read-Only\nType = Integer\nValue = *\"Quorra\"\nEnd Attribute\n"
       "Start Attribute\nName = \"E\"\nId = 6\nAccess = Read-Only\nType = Integer64\nValue = *\"Quorra\"\nEnd Attribute\n"
       "Start Attribute\nName = \"F\"\nId = 7\nAccess = Read-Only\nType = OctetString(100)\nValue = *\"Quorra\"\nEnd Attribute\n"
       "Start Attribute\nName = \"G\"\nId = 8\nAccess = Read-Only\nType = DisplayString(100)\nValue = *\"Quorra\"\nEnd Attribute\n"
       "Start Attribute\nName = \"H\"\nId = 11\nAccess = Read-Only\nType = Date\nValue = *\"Quorra\"\nEnd Attribute\n"
       "End Group\n"},
      {"an unknown type: no text", {}, {{1, 8, 1, u"A", {}}, {2, 4, 1, u"B", {}}}, nullptr},
      {"an attribute without AttributeInfo: no text", {}, {{1, 0, 1, u"A", {}}}, nullptr},
  };
  // One core state is shared by every case, while each case builds its own database below so
  // groups and attributes do not carry over.
  mappertest::FakeCoreState core;
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    BrenthalLinks links;
    links.toolbox = toolbox_.get();
    links.core = &core;
    CBrenthal db(links);
    // Arbitrary component and group keys; every call of the case uses the same pair.
    constexpr uint32_t kC = 0x10000000u, kG = 4;
    // The GroupInfo is sized to the key count and its key list filled in order, giving "Key = 1,3"
    // for the two-key case.
    GroupInfo* info = toolbox_->NewGroupInfo(static_cast<uint32_t>(c.keys.size()));
    for (size_t i = 0; i < c.keys.size(); ++i) info->keyIds->list[i] = c.keys[i];
    (void)info->groupClass.SetAnsi("Acme|Disk|001");
    (void)info->groupViewClass.SetAnsi("Acme_DiskView");
    db.SetGroupInfo(kC, kG, info);
    for (const GroupCase::Attr& a : c.attrs) {
      db.AddAttribute(kC, kG, a.aid);
      // The attribute is added without info, so BuildGroupMif must return null for this group.
      if (a.type == 0) continue;
      AttributeInfo* ai = toolbox_->NewAttributeInfo();
      ai->dmiAid = a.aid;
      ai->dataType = a.type;
      ai->access = a.access;
      Set(&ai->sourceProperty, a.property);
      // Enumeration entries are appended in table order, which is the order of the "1= ..." lines
      // in the expected text.
      if (!a.enumeration.empty()) {
        ai->enumeration = std::make_shared<CEnumList>();
        for (const auto& [value, name] : a.enumeration) {
          auto* e = new EnumEntry;
          e->value = value;
          Set(&e->text, name);
          (void)ai->enumeration->Append(value, e);
        }
      }
      db.SetAttributeInfo(kC, kG, a.aid, ai);
    }
    // The built text is held by unique_ptr; a null pointer is the "no text" answer.
    std::unique_ptr<CDmiStringValue> text(db.BuildGroupMif(kC, kG));
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, text);
      continue;
    }
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(c.expected, N(std::u16string(text->View())));
    // Installed as the mapper installs it: inside a component text.
    CompDefinition d;
    Fill(View{}, &d);
    int16_t severity = 0;
    // The group text is compiled inside a component built from the default view, as the mapper
    // installs a group; the dump must name the group's class.
    const std::string dump = Compile(BuildGroupInstallMif(texts_, d, u"ID-7", text->View()), &severity);
    EXPECT_NE(std::string::npos, dump.find("class \"Acme|Disk|001\"")) << dump;
  }
  // No GroupInfo: an empty text.
  BrenthalLinks links;
  links.toolbox = toolbox_.get();
  links.core = &core;
  CBrenthal db(links);
  // A component and group without GroupInfo yield a non-null text of length zero, unlike the null
  // of an unknown type.
  std::unique_ptr<CDmiStringValue> none(db.BuildGroupMif(1, 1));
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0u, none->Length());
}

TEST_F(MifTextTest, WmiTextsAreStoredAsTheyCame) {
  // 600 letters cycling a to z, with nothing that needs escaping, so only the length is under
  // test.
  const std::u16string longText = [] {
    std::u16string s;
    for (int i = 0; i < 600; ++i) s.push_back(static_cast<char16_t>(u'a' + i % 26));
    return s;
  }();
  const struct Case {
    const char* what;
    std::u16string text;
    const char16_t* language;
  } cases[] = {
      {"a quote that would end the literal", u"Say \"hi\"\nEnd Component\n", u"en|US|iso8859-1"},
      {"backslashes", u"C:\\Windows\\n\\x41\\", u"en|US|iso8859-1"},
      {"tab and line feed", u"a\tb\nc\rd", u"en|US|iso8859-1"},
      {"a control before a digit", u"x\x01" u"7\x02" u"a\x7f" u"9", u"en|US|iso8859-1"},
      {"600 bytes", longText, u"en|US|iso8859-1"},
      {"600 characters of UCS-2", longText, u"en|US|unicode"},
      {"non-Latin-1 under unicode", u"\u00e9\u4e2d\u6587\u0416\"\\", u"en|US|unicode"},
      {"non-Latin-1 without unicode", u"\u00e9\u4e2d", u"en|US|iso8859-1"},
      {"a split at an escape", longText.substr(0, 499) + u"\x01" u"5", u"en|US|iso8859-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    View v;
    v.language = c.language;
    // Names hold at most 256 characters (the compiler's clause limit).
    const bool nameFits = c.text.size() <= 256;
    v.name = nameFits ? c.text : u"Long";
    v.pragma = u"P";
    // The same text goes into manufacturer, identifier and description as well, so each place a
    // value is written out is compiled and checked.
    v.manufacturer = c.text;
    v.identifier = c.text;
    v.description = c.text;
    CompDefinition d;
    Fill(v, &d);
    const std::u16string text = BuildComponentMif(texts_, d, v.identifier);
    int16_t severity = 0;
    const std::string dump = Compile(text, &severity);
    EXPECT_LE(severity, kMifCompileFailed);
    // The language decides the expected stored form: whole UCS-2 characters under unicode, the
    // Latin1 form otherwise.
    const bool unicode = IsUnicodeLanguage(d.language);
    std::string stored = DumpForm(unicode ? c.text : Latin1(c.text));
    // The database keeps 507 bytes of a string: a longer text arrives whole
    // at the compiler and is stored with its first part.
    const size_t kept = unicode ? kMifLiteralUcs2Chars : kMifLiteralBytes;
    const bool cut = c.text.size() > kept;
    // For a cut text the expected dump is the opening quote plus the first kept characters, with
    // no closing quote or newline, since the stored value continues past the prefix in the dump.
    if (cut) stored = DumpForm((unicode ? c.text : Latin1(c.text)).substr(0, kept)).substr(0, kept + 1);
    // Only a whole text is followed by the newline in the dump, which makes the match exact rather
    // than a prefix.
    const std::string end = cut ? "" : "\n";
    if (nameFits) {
      EXPECT_NE(std::string::npos, dump.find("component " + stored + end)) << dump;
    }
    EXPECT_NE(std::string::npos, dump.find("description " + stored + end)) << dump;
    EXPECT_NE(std::string::npos, dump.find("value " + stored + end)) << dump;
    // String(n) counts the original text.
    const std::string size = std::to_string(MifStringLength(static_cast<uint32_t>(c.text.size()), unicode));
    EXPECT_NE(std::string::npos, N(text).find("Type = String (" + size + ")"));
  }
}

// Each case is one escaping or splitting rule: quote, backslash and C escapes; a control becomes
// three octal digits, and a following digit is split off with "" so it is not read into the
// escape, e.g. \x01 then '1' -> \001""1.
TEST(MifLiteralTest, EscapesAndSplits) {
  const struct Case {
    std::u16string in;
    bool unicode;
    std::u16string out;
  } cases[] = {
      {u"plain", false, u"plain"},
      {u"\"\\", false, u"\\\"\\\\"},
      {u"\a\b\t\n\v\f\r", false, u"\\a\\b\\t\\n\\v\\f\\r"},
      {u"\x01" u"1", false, u"\\001\"\"1"},
      {u"\x1f" u"x\x7f", false, u"\\037x\\177"},
      {std::u16string(501, u'a'), false, std::u16string(500, u'a') + u"\"\"a"},
      {std::u16string(251, u'a'), true, std::u16string(250, u'a') + u"\"\"a"},
      {std::u16string(250, u'a'), true, std::u16string(250, u'a')},
  };
  // Each case starts from an empty output, so the whole appended literal is compared.
  for (const Case& c : cases) {
    std::u16string out;
    AppendMifLiteral(&out, c.in, c.unicode);
    EXPECT_EQ(N(c.out), N(out));
  }
}

}  // namespace
