/*
 * Checks the text conversions among UTF-8, UTF-16 and the single-byte "ANSI" form, which these
 * tests show to be Latin-1 with '?' for any code above 0xFF. Malformed UTF-8 and unpaired
 * surrogates become replacement characters. The file also covers U16Length, decoding UTF-16 stored
 * in either byte order, and ASCII-only case-insensitive comparison.
 */
#include "platform/os/text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// Builds a u16string from raw code units, so tests can write lone surrogates and other units a
// literal cannot hold.
std::u16string Units(std::initializer_list<char16_t> units) { return std::u16string(units); }

TEST(TextTest, U16LengthStopsAtTheTerminator) {
  EXPECT_EQ(0u, U16Length(nullptr));
  EXPECT_EQ(0u, U16Length(u""));
  EXPECT_EQ(3u, U16Length(u"abc"));
  const char16_t embedded[] = {u'a', 0, u'b', 0};
  // Counting stops at the first zero unit, so the array gives 1, not 3.
  EXPECT_EQ(1u, U16Length(embedded));
}

// Well-formed text converts both ways without loss.
TEST(TextTest, Utf8AndU16RoundTrip) {
  struct Case {
    std::string utf8;
    std::u16string u16;
  };
  // Covers the top of the 16-bit range (0xFFFF), a surrogate pair for a four-byte sequence, and
  // 0xDBFF 0xDFFF, the last pair below the range the malformed test rejects.
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"caf\xC3\xA9", Units({u'c', u'a', u'f', 0x00E9})},
      {"\xE2\x82\xAC", Units({0x20AC})},
      {"\xEF\xBF\xBF", Units({0xFFFF})},
      {"\xF0\x9F\x98\x80!", Units({0xD83D, 0xDE00, u'!'})},
      {"\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.u16, U16FromUtf8(c.utf8)) << c.utf8;
    EXPECT_EQ(c.utf8, Utf8FromU16(c.u16)) << c.utf8;
    EXPECT_TRUE(IsValidUtf8(c.utf8)) << c.utf8;
  }
}

TEST(TextTest, MalformedUtf8BecomesReplacementCharacters) {
  constexpr char16_t R = 0xFFFD;
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string u16;
  };
  // Truncated sequences collapse to one replacement: "\xF0\x9F\x98" gives a single R. Overlong,
  // surrogate and out-of-range forms give one R per byte: "\xC0\xAF" gives two.
  const Case cases[] = {
      {"stray continuation", "a\x80z", Units({u'a', R, u'z'})},
      {"truncated at end", "a\xC3", Units({u'a', R})},
      {"truncated before ASCII", "\xE2\x82z", Units({R, u'z'})},
      {"truncated four-byte", "\xF0\x9F\x98", Units({R})},
      {"overlong slash", "\xC0\xAF", Units({R, R})},
      {"overlong three-byte", "\xE0\x80\xAF", Units({R, R, R})},
      {"encoded surrogate", "\xED\xA0\x80", Units({R, R, R})},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Units({R, R, R, R})},
      {"invalid lead", "\xFF" "a", Units({R, u'a'})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.u16, U16FromUtf8(c.utf8)) << c.name;
    EXPECT_FALSE(IsValidUtf8(c.utf8)) << c.name;
  }
}

TEST(TextTest, LoneSurrogatesBecomeReplacementInUtf8) {
  const std::string kR = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::u16string u16;
    std::string utf8;
  };
  // Each unpaired surrogate becomes one kR. In "high before high" only the first high is unpaired,
  // and the second joins the low to form a four-byte sequence.
  const Case cases[] = {
      {"high alone", Units({0xD800}), kR},
      {"low alone", Units({u'a', 0xDC00, u'b'}), "a" + kR + "b"},
      {"high at end", Units({u'a', 0xD83D}), "a" + kR},
      {"reversed pair", Units({0xDE00, 0xD83D}), kR + kR},
      {"high before high", Units({0xD83D, 0xD83D, 0xDE00}), kR + "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.utf8, Utf8FromU16(c.u16)) << c.name;
}

TEST(TextTest, AnsiIsLatin1WithQuestionMarksAboveByteRange) {
  struct Case {
    const char* name;
    std::u16string u16;
    std::string ansi;
    bool exact;
  };
  // Mapping is per code unit, so a surrogate pair gives two '?' characters.
  const Case cases[] = {
      {"ascii", u"Abc", "Abc", true},
      {"latin-1 top", Units({0x00E9, 0x00FF}), "\xE9\xFF", true},
      {"first above", Units({u'x', 0x0100, u'y'}), "x?y", false},
      {"euro", Units({0x20AC}), "?", false},
      {"surrogate pair", Units({0xD83D, 0xDE00}), "??", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ansi, AnsiFromU16(c.u16)) << c.name;
    // Seeding the output with "stale" shows a successful exact conversion replaces it rather than
    // appending to it.
    std::string exact = "stale";
    EXPECT_EQ(c.exact, AnsiFromU16Exact(c.u16, &exact)) << c.name;
    if (c.exact) {
      EXPECT_EQ(c.ansi, exact) << c.name;
      EXPECT_EQ(c.u16, U16FromAnsi(c.ansi)) << c.name;
    }
  }
  std::string prefix;
  EXPECT_FALSE(AnsiFromU16Exact(Units({u'o', u'k', 0x0100, u'z'}), &prefix));
  // On failure the exact conversion still returns the part before the first unit it cannot map.
  EXPECT_EQ("ok", prefix);
}

TEST(TextTest, HighAnsiBytesAreNotSignExtended) {
  // Bytes from 0x80 to 0xFF become the units with the same values, not negative char values
  // widened.
  EXPECT_EQ(Units({0x0080, 0x00E9, 0x00FF}), U16FromAnsi("\x80\xE9\xFF"));
  EXPECT_EQ("\xC2\x80\xC3\xA9\xC3\xBF", Utf8FromAnsi("\x80\xE9\xFF"));
}

TEST(TextTest, AnsiFromUtf8MarksEachUnmappableCharacterOnce) {
  struct Case {
    std::string utf8;
    std::string ansi;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xC3\xBF", "\xFF"},
      {"\xC4\x80", "?"},
      {"1\xE2\x82\xAC", "1?"},
      {"\xF0\x9F\x98\x80", "?"},
      {"a\xC3", "a?"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ansi, AnsiFromUtf8(c.utf8)) << c.utf8;
}

TEST(TextTest, U16FromStoredBytesInBothOrders) {
  const uint8_t little[] = {0x41, 0x00, 0xAC, 0x20, 0x3D, 0xD8};
  const uint8_t big[] = {0x00, 0x41, 0x20, 0xAC, 0xD8, 0x3D};
  const std::u16string expected = Units({u'A', 0x20AC, 0xD83D});
  // The count is in 16-bit units, not bytes: six bytes hold three units.
  EXPECT_EQ(expected, U16FromLittleEndianBytes(little, 3));
  EXPECT_EQ(expected, U16FromBigEndianBytes(big, 3));
  EXPECT_EQ(u"", U16FromLittleEndianBytes(nullptr, 0));
  EXPECT_EQ(u"", U16FromBigEndianBytes(nullptr, 0));
}

TEST(TextTest, NoCaseComparisonFoldsAsciiOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int order;
  };
  const Case cases[] = {
      {"", "", 0},
      {"Kestrin", "kESTRIN", 0},
      {"abc", "abd", -1},
      {"ABD", "abc", 1},
      {"ab", "abc", -1},
      {"abc", "AB", 1},
      // Folding goes to lower case: '[' (0x5B) sorts before 'a' (0x61).
      {"[", "A", -1},
      // Bytes above 127 compare unsigned and are not folded.
      {"a", "\xE9", -1},
      {"\xE9", "\xC9", 1},
  };
  for (const Case& c : cases) {
    // Results must be exactly -1, 0 or 1, and swapping the arguments must negate the result.
    EXPECT_EQ(c.order, CompareNoCase(c.a, c.b)) << c.a << " / " << c.b;
    EXPECT_EQ(-c.order, CompareNoCase(c.b, c.a)) << c.a << " / " << c.b;
    EXPECT_EQ(c.order == 0, EqualsNoCase(c.a, c.b)) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace platform
