/*
 * Checks the system language string, the conversion of a counted UCS-2 block to 8-bit text, and
 * which database version words are accepted.
 */
#include "servicelayer/platform/language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(LanguageTest, EncodingFollowsEveryCall) {
  const char* s = nullptr;
  // With 1 the encoding field is "iso8859-1", and with 2 it is "unicode"; the two-letter fields
  // stay the same.
  ASSERT_EQ(LangGetSystemLanguage(&s, 1), 1);
  std::string first = s;
  ASSERT_EQ(LangGetSystemLanguage(&s, 2), 1);
  std::string second = s;
  ASSERT_EQ(first.size(), 15u) << first;
  EXPECT_EQ(first.substr(2, 1), "|");
  EXPECT_EQ(first.substr(5), "|iso8859-1");
  EXPECT_EQ(second, first.substr(0, 5) + "|unicode");
}

TEST(LanguageTest, CountedUcs2ToAnsi) {
  struct Case {
    std::u16string text;
    std::string ansi;
  };
  // A unit with no 8-bit form, such as U+0100, comes out as '?'.
  for (const Case& c : {Case{u"Caf\u00e9", "Caf\xe9"}, Case{u"a\u0100b", "a?b"}, Case{u"", ""}}) {
    // The block begins with a 4-byte little-endian byte count and then holds UCS-2 units, low byte
    // first.
    std::string block(4, '\0');
    uint32_t size = static_cast<uint32_t>(c.text.size() * 2);
    for (int i = 0; i < 4; ++i) block[i] = static_cast<char>(size >> (8 * i));
    for (char16_t u : c.text) {
      block += static_cast<char>(u & 0xFF);
      block += static_cast<char>(u >> 8);
    }
    char* out = nullptr;
    ASSERT_EQ(DmiStringToAnsi(reinterpret_cast<const uint8_t*>(block.data()), &out), 1);
    EXPECT_EQ(std::string(out), c.ansi);
    // The converted text is allocated by the call and must be freed with free.
    std::free(out);
  }
  char* out = reinterpret_cast<char*>(1);
  // A null block fails and sets the output pointer to null.
  EXPECT_EQ(DmiStringToAnsi(nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(LanguageTest, VersionWords) {
  EXPECT_TRUE(DbVersionOk(0x425C));
  EXPECT_TRUE(DbVersionOk(0x425B));
  EXPECT_FALSE(DbVersionOk(0x4259));
  EXPECT_FALSE(DbVersionOk(0x6969));
}

}  // namespace
