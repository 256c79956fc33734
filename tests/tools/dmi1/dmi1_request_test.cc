// The dmi1 tool's pure part: values and keys from the command line, the
// blocks it builds, and what it prints of confirms, damaged ones included.
#include "tools/dmi1/dmi1_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "tools/dmi1/dmi1_walk.h"
#include "tools/dmi_printer/dmi_printer.h"

namespace {

std::vector<uint8_t> Le32(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(4 * words.size());
  size_t i = 0;
  for (uint32_t w : words) bytes::Put32(out.data() + 4 * i++, w);
  return out;
}

TEST(Dmi1ParseTest, Values) {
  struct Case {
    const char *arg;
    bool ok;
    uint32_t type;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"integer:5", true, 5, Le32({5})},
      {"integer:-1", true, 5, Le32({0xFFFFFFFF})},
      {"integer:0x10", true, 5, Le32({16})},
      {"counter:4294967295", true, 1, Le32({0xFFFFFFFF})},
      {"counter:4294967296", false, 0, {}},
      {"gauge:-1", false, 0, {}},
      {"integer64:-2", true, 6, Le32({0xFFFFFFFE, 0xFFFFFFFF})},
      {"string:ab", true, 8, {2, 0, 0, 0, 'a', 'b'}},
      {"octetstring:", true, 7, {0, 0, 0, 0}},
      {"date:19990102030405.000000+060", true, 11, {}},
      {"date:1999", false, 0, {}},
      {"integer:x", false, 0, {}},
      {"float:1", false, 0, {}},
      {"5", false, 0, {}},
  };
  for (const Case &t : cases) {
    Dmi1Value v;
    std::string error;
    EXPECT_EQ(t.ok, Dmi1ParseValue(t.arg, &v, &error)) << t.arg;
    if (!t.ok) {
      EXPECT_FALSE(error.empty()) << t.arg;
      continue;
    }
    EXPECT_EQ(t.type, v.type) << t.arg;
    if (!t.bytes.empty()) {
      EXPECT_EQ(t.bytes, v.bytes) << t.arg;
    }
  }
  Dmi1Value big;
  std::string error;
  EXPECT_FALSE(Dmi1ParseValue("string:" + std::string(509, 'x'), &big, &error));
  Dmi1Key key;
  ASSERT_TRUE(Dmi1ParseKey("3=string:a=b", &key, &error));
  EXPECT_EQ(3u, key.attribute);
  EXPECT_EQ(7u, key.value.bytes.size());
  EXPECT_FALSE(Dmi1ParseKey("x=integer:1", &key, &error));
  EXPECT_FALSE(Dmi1ParseKey("integer:1", &key, &error));
}

// A string key of a unicode component goes as UCS-2 units; other types
// stay as they are; text that is not UTF-8 of characters up to U+FFFF, or
// that grows past a string's bound, is refused.
TEST(Dmi1ParseTest, TextsWidenedForAUnicodeComponent) {
  struct Case {
    std::string text;
    bool ok;
    std::string wide;
  };
  const Case cases[] = {
      {"AB", true, std::string("A\0B\0", 4)},
      {"", true, ""},
      {"\xC3\xA9", true, std::string("\xE9\0", 2)},        // U+00E9
      {"\xE2\x82\xAC", true, std::string("\xAC\x20", 2)},  // U+20AC
      {"\xF0\x9F\x98\x80", false, ""},                     // past U+FFFF
      {"\xC3", false, ""},                                   // cut short
      {"\xC0\x80", false, ""},                               // overlong
      {"\xED\xA0\x80", false, ""},                           // a surrogate half
      {std::string(255, 'x'), false, ""},                     // 510 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Dmi1Key> keys(2);
    std::string error;
    ASSERT_TRUE(Dmi1ParseKey("1=string:" + c.text, &keys[0], &error) || c.text.size() > 200);
    if (c.text.size() > 200) {
      keys[0].value.type = 8;
      keys[0].value.bytes.resize(4 + c.text.size());
      bytes::Put32(keys[0].value.bytes.data(), static_cast<uint32_t>(c.text.size()));
      std::memcpy(keys[0].value.bytes.data() + 4, c.text.data(), c.text.size());
    }
    ASSERT_TRUE(Dmi1ParseKey("2=octetstring:AB", &keys[1], &error));
    const std::vector<uint8_t> octets = keys[1].value.bytes;
    EXPECT_EQ(Dmi1WidenTexts(&keys, &error), c.ok) << error;
    if (!c.ok) continue;
    const std::vector<uint8_t>& b = keys[0].value.bytes;
    EXPECT_EQ(bytes::Get32(b.data()), c.wide.size());
    EXPECT_EQ(std::string(b.begin() + 4, b.end()), c.wide);
    EXPECT_EQ(keys[1].value.bytes, octets);
  }
  EXPECT_TRUE(Dmi1IsUnicodeLanguage(std::string("en|US|Unicode\0", 14)));
  EXPECT_FALSE(Dmi1IsUnicodeLanguage("en|US|iso8859-1"));
  EXPECT_FALSE(Dmi1IsUnicodeLanguage("unicode"));
}

TEST(Dmi1BlockTest, GetWithAKey) {
  Dmi1Key k;
  std::string error;
  ASSERT_TRUE(Dmi1ParseKey("1=integer:7", &k, &error));
  std::vector<uint8_t> b = Dmi1Get(9, 2, 3, 4, {k}).Bytes(512);
  ASSERT_GE(b.size(), 96u + 4 + 12);
  EXPECT_EQ(0x444D4931u, bytes::Get32(b.data()));
  EXPECT_EQ(0x300u, bytes::Get32(b.data() + 4));
  EXPECT_EQ(b.size(), bytes::Get32(b.data() + 8));
  EXPECT_EQ(9u, bytes::Get32(b.data() + 12));
  EXPECT_EQ(512u, bytes::Get32(b.data() + 28));
  EXPECT_EQ(1u, bytes::Get32(b.data() + 36));
  EXPECT_EQ(2u, bytes::Get32(b.data() + 64));
  EXPECT_EQ(3u, bytes::Get32(b.data() + 68));
  EXPECT_EQ(1u, bytes::Get32(b.data() + 72));
  EXPECT_EQ(4u, bytes::Get32(b.data() + 80));
  uint32_t list = bytes::Get32(b.data() + 76);
  EXPECT_EQ(1u, bytes::Get32(b.data() + list));
  EXPECT_EQ(5u, bytes::Get32(b.data() + list + 4));
  EXPECT_EQ(7u, bytes::Get32(b.data() + bytes::Get32(b.data() + list + 8)));
}

// A component list confirm as the service layer builds it: entries at the
// front, names and group items from the end.
TEST(Dmi1FormatTest, ComponentsAndDamage) {
  std::vector<uint8_t> c(128, 0);
  auto counted = [&](uint32_t at, const char *text) {
    uint32_t n = static_cast<uint32_t>(std::strlen(text)) + 1;
    bytes::Put32(c.data() + at, n);
    std::memcpy(c.data() + at + 4, text, n);
  };
  bytes::Put32(c.data() + 0, 2);    // id
  bytes::Put32(c.data() + 8, 100);  // name
  bytes::Put32(c.data() + 12, 1);   // one group
  bytes::Put32(c.data() + 16, 80);  // its items
  counted(100, "Fixture");
  bytes::Put32(c.data() + 80, 1);
  bytes::Put32(c.data() + 84, 88);
  counted(88, "ID");
  Dmi1Listing l = Dmi1FormatComponents(c.data(), static_cast<uint32_t>(c.size()), 1);
  EXPECT_EQ("component 2 \"Fixture\"\n  group 1 \"ID\"\n", l.text);
  EXPECT_EQ(2u, l.lastId);
  // A name offset past the end, and a name longer than the buffer.
  bytes::Put32(c.data() + 8, 126);
  EXPECT_EQ("<bad confirm>\n", Dmi1FormatComponents(c.data(), 128, 1).text);
  bytes::Put32(c.data() + 8, 100);
  bytes::Put32(c.data() + 100, 0xFFFFFFF0);
  EXPECT_EQ("<bad confirm>\n", Dmi1FormatComponents(c.data(), 128, 1).text);
  // More entries than the buffer holds.
  EXPECT_NE(std::string::npos, Dmi1FormatComponents(c.data(), 128, 9).text.find("<bad confirm>"));
}

// Strings as their types hold them: an octet string whole, a display
// string without its terminator, UCS-2 text as text.
TEST(Dmi1FormatTest, StringValues) {
  struct Case {
    uint32_t type;
    std::string data;
    const char *shown;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {7, "\x01\0\0"s, "\"\\x01\\x00\\x00\""},
      {7, "\0"s, "\"\\x00\""},
      {8, "abc\0"s, "\"abc\""},
      {8, "ab\0\0"s, "\"ab\""},  // 8-bit: no zero byte before the end
      {8, "abcd"s, "\"abcd\""},
      {8, "A\0b\0\0\0"s, "\"Ab\""},
      {8, "A\0c\0m\0e"s, "\"Acme\""},  // as the compiler stores UCS-2 text
      {8, "\0a\0b"s, "\"\\x00a\\x00b\""},  // a zero low byte: no UCS-2 text
      {8, "A\0\xe9\0\x3a\x04\0\0"s, "\"A\xc3\xa9\xd0\xba\""},
      {8, "\"\0\n\0\0\0"s, "\"\\\"\\u000a\""},
      {8, "\0\0"s, "\"\""},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> v(4 + c.data.size());
    bytes::Put32(v.data(), static_cast<uint32_t>(c.data.size()));
    std::memcpy(v.data() + 4, c.data.data(), c.data.size());
    EXPECT_EQ(c.shown, DmiPrintValue(c.type, v.data(), static_cast<uint32_t>(v.size())))
        << c.type << " " << c.shown;
  }
}

// A set's value must have the attribute's type, which the exact attribute
// list answers.
TEST(Dmi1SetTest, TheValueTypeMustBeTheAttributes) {
  Dmi1Value gauge, text;
  std::string error;
  ASSERT_TRUE(Dmi1ParseValue("gauge:3", &gauge, &error));
  ASSERT_TRUE(Dmi1ParseValue("string:abc", &text, &error));
  EXPECT_TRUE(Dmi1CheckSetType(3, gauge, &error));
  EXPECT_FALSE(Dmi1CheckSetType(3, text, &error));
  EXPECT_EQ("the attribute is gauge, the value string", error);
  std::vector<uint8_t> c(64, 0);
  bytes::Put32(c.data(), 4);
  bytes::Put32(c.data() + 12, 3);
  uint32_t type = 0;
  EXPECT_TRUE(Dmi1AttributeType(c.data(), 64, 1, 4, &type));
  EXPECT_EQ(3u, type);
  EXPECT_FALSE(Dmi1AttributeType(c.data(), 64, 1, 5, &type));
  EXPECT_FALSE(Dmi1AttributeType(c.data(), 64, 0, 4, &type));
  EXPECT_FALSE(Dmi1AttributeType(c.data(), 20, 1, 4, &type));
}

TEST(Dmi1FormatTest, GetAndRow) {
  std::vector<uint8_t> c(64, 0);
  bytes::Put32(c.data() + 0, 2);
  bytes::Put32(c.data() + 4, 5);
  bytes::Put32(c.data() + 8, 8);  // display string
  bytes::Put32(c.data() + 12, 56);
  bytes::Put32(c.data() + 56, 3);
  std::memcpy(c.data() + 60, "a\"b", 3);
  EXPECT_EQ("group 2 attribute 5 = \"a\\\"b\"\n", Dmi1FormatGet(c.data(), 64, 1));
  bytes::Put32(c.data() + 56, 9);
  EXPECT_EQ("group 2 attribute 5 = <bad confirm>\n", Dmi1FormatGet(c.data(), 64, 1));

  // A row: one key (integer 7) and two values, the second without data.
  std::vector<uint8_t> r(128, 0);
  bytes::Put32(r.data() + 0, 3);
  bytes::Put32(r.data() + 4, 1);
  bytes::Put32(r.data() + 8, 116);
  bytes::Put32(r.data() + 12, 2);
  for (uint32_t v = 0; v < 2; ++v) {
    bytes::Put32(r.data() + 16 + 16 * v, 3);
    bytes::Put32(r.data() + 20 + 16 * v, v + 1);
    bytes::Put32(r.data() + 24 + 16 * v, 5);
  }
  bytes::Put32(r.data() + 28, 108);  // value 1 at 108
  bytes::Put32(r.data() + 108, 7);
  bytes::Put32(r.data() + 116, 1);
  bytes::Put32(r.data() + 120, 5);
  bytes::Put32(r.data() + 124, 112);  // key value at 112
  bytes::Put32(r.data() + 112, 7);
  std::string text;
  std::vector<Dmi1Key> keys;
  ASSERT_TRUE(Dmi1FormatRow(r.data(), 128, &text, &keys));
  EXPECT_EQ("row 1=7 : 1=7 2=-\n", text);
  ASSERT_EQ(1u, keys.size());
  EXPECT_EQ(1u, keys[0].attribute);
  bytes::Put32(r.data() + 8, 120);  // key entries past the end
  EXPECT_FALSE(Dmi1FormatRow(r.data(), 128, &text, &keys));
}

// The walk guard over a service layer that comes back to what it gave: a
// row met again after another, a list page that goes back, and the bound.
TEST(Dmi1WalkTest, StopsWhereTheServiceLayerDoesNotMoveOn) {
  auto key = [](uint32_t v) {
    Dmi1Key k;
    k.attribute = 1;
    k.value.type = 5;
    k.value.bytes = {static_cast<uint8_t>(v), 0, 0, 0};
    return std::vector<Dmi1Key>{k};
  };
  std::string why;
  Dmi1Walk rows;
  EXPECT_TRUE(rows.Row(key(1), &why));
  EXPECT_TRUE(rows.Row(key(2), &why));
  EXPECT_FALSE(rows.Row(key(1), &why));
  EXPECT_EQ("the service layer answered the row 1=1 again; the walk stops", why);

  Dmi1Walk list;
  EXPECT_TRUE(list.ListPage(5, 3, &why));
  EXPECT_TRUE(list.ListPage(9, 2, &why));
  EXPECT_FALSE(list.ListPage(7, 2, &why));
  EXPECT_EQ("the service layer answered id 7 after id 9; the walk stops", why);

  Dmi1Walk bounded;
  EXPECT_TRUE(bounded.ListPage(1, static_cast<uint32_t>(kDmi1WalkLimit), &why));
  EXPECT_FALSE(bounded.ListPage(2, 1, &why));
  EXPECT_EQ("the walk stops after 1048576 entries", why);
}

}  // namespace

namespace installs {

// The install block carries its file entries inline from +72, each with
// the offset of its counted path or text; uninstalls name their target.
TEST(Dmi1InstallTest, Blocks) {
  std::vector<Dmi1File> files = {{kDmi1FileName, "/a/b.mif"}, {kDmi1FileText, "Start Component"},
                                 {kDmi1FileName, "c"},        {kDmi1FileName, "d"},
                                 {kDmi1FileName, "e"}};
  std::vector<uint8_t> b = Dmi1Install(0x50A, 0, files).Bytes(16384);
  EXPECT_EQ(0x50Au, bytes::Get32(b.data() + 4));
  EXPECT_EQ(b.size(), bytes::Get32(b.data() + 8));
  EXPECT_EQ(0u, bytes::Get32(b.data() + 12));
  EXPECT_EQ(5u, bytes::Get32(b.data() + 68));
  for (uint32_t i = 0; i < files.size(); ++i) {
    uint32_t entry = 72 + 8 * i;
    EXPECT_EQ(files[i].type, bytes::Get32(b.data() + entry));
    uint32_t at = bytes::Get32(b.data() + entry + 4);
    ASSERT_GE(at, 72 + 8 * files.size()) << i;  // after the whole array
    ASSERT_LE(at + 4 + files[i].bytes.size(), b.size());
    EXPECT_EQ(files[i].bytes.size(), bytes::Get32(b.data() + at));
    EXPECT_EQ(files[i].bytes,
              std::string(reinterpret_cast<const char *>(b.data() + at + 4), files[i].bytes.size()));
  }
  std::vector<uint8_t> g = Dmi1Uninstall(0x505, 4, 7, "").Bytes(512);
  EXPECT_EQ(4u, bytes::Get32(g.data() + 64));
  EXPECT_EQ(7u, bytes::Get32(g.data() + 68));
  std::vector<uint8_t> l = Dmi1Uninstall(0x503, 4, 0, "en|US|iso8859-1").Bytes(512);
  uint32_t at = bytes::Get32(l.data() + 68);
  ASSERT_LE(at + 4 + 15, l.size());
  EXPECT_EQ(15u, bytes::Get32(l.data() + at));
}

// An install confirm: the new id, then the compiler's messages; damaged
// message offsets print "<bad confirm>".
TEST(Dmi1InstallTest, ConfirmAndMessages) {
  std::vector<uint8_t> c(64, 0);
  bytes::Put32(c.data(), 5);        // the new component
  bytes::Put32(c.data() + 4, 1);    // one message
  bytes::Put32(c.data() + 8, 12);   // at 12
  bytes::Put32(c.data() + 12, 7);
  std::memcpy(c.data() + 16, "line 3\n", 7);
  EXPECT_EQ("component 5\nmif: line 3\n", Dmi1FormatInstall(0x50A, true, c.data(), 64, 1));
  EXPECT_EQ("mif: line 3\n", Dmi1FormatInstall(0x50A, false, c.data(), 64, 1));
  EXPECT_EQ("", Dmi1FormatInstall(0x50A, false, c.data(), 64, 0));
  bytes::Put32(c.data() + 8, 62);
  EXPECT_EQ("component 5\n<bad confirm>\n", Dmi1FormatInstall(0x50A, true, c.data(), 64, 1));
  bytes::Put32(c.data() + 4, 0x40000000);
  EXPECT_EQ("component 5\n<bad confirm>\n", Dmi1FormatInstall(0x50A, true, c.data(), 64, 1));
}

}  // namespace installs
