/*
 * Tests BSTR allocation and the UTF-16 helpers. A BSTR's length comes from its stored byte count,
 * not from where a NUL falls, and is always followed by a two-byte zero terminator. The
 * case-insensitive helpers fold only ASCII and Latin-1 letters.
 */
#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/utf16.h"

namespace platform {
namespace {

// Each case allocates by byte count and checks the lengths, the copied bytes and the two zero
// bytes after them, including data that holds or is only NULs.
TEST(Bstr, LengthsFollowThePrefixNotTheTerminator) {
  struct Case {
    const char* name;
    const char* data;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"one byte", "a", 1},
      {"odd with NUL inside", "a\0bcd", 5},
      {"even", "abcd", 4},
      {"only NULs", "\0\0\0", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BSTR s = SysAllocStringByteLen(c.data, c.bytes);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringByteLen(s), c.bytes);
    // The character length is the byte count halved and rounded down: 5 bytes give 2, 1 byte gives
    // 0.
    EXPECT_EQ(SysStringLen(s), c.bytes / 2);
    EXPECT_EQ(std::memcmp(s, c.data, c.bytes), 0);
    // Two zero bytes follow the data, whatever its length.
    const auto* raw = reinterpret_cast<const uint8_t*>(s);
    EXPECT_EQ(raw[c.bytes], 0);
    EXPECT_EQ(raw[c.bytes + 1], 0);
    SysFreeString(s);
  }
}

TEST(Bstr, AllocFromTextAndLength) {
  BSTR a = SysAllocString(u"h\u00e9llo");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SysStringLen(a), 5u);
  EXPECT_EQ(SysStringByteLen(a), 10u);
  EXPECT_EQ(std::u16string_view(a), u"h\u00e9llo");

  const char16_t withNul[] = {u'x', 0, u'y'};
  // An explicit length copies past the embedded NUL, and b[3] is the added terminator.
  BSTR b = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(SysStringLen(b), 3u);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], u'y');
  EXPECT_EQ(b[3], 0);

  // With no source, the string holds four zero units plus the terminator, so the loop checks
  // indices 0 through 4.
  BSTR z = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(SysStringLen(z), 4u);
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(z[i], 0);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  // The largest byte count is refused with null instead of being allocated.
  EXPECT_EQ(SysAllocStringByteLen("x", 0xFFFFFFFFu), nullptr);
  SysFreeString(nullptr);
  SysFreeString(a);
  SysFreeString(b);
  SysFreeString(z);
}

TEST(Utf16, FoldingCoversAsciiAndLatin1Only) {
  EXPECT_EQ(U16ToLower(u"ABC\u00c9\u00d7\u00de\u0100z"), u"abc\u00e9\u00d7\u00fe\u0100z");
  EXPECT_TRUE(U16EqualsNoCase(u"Caf\u00c9", u"cAF\u00e9"));
  EXPECT_FALSE(U16EqualsNoCase(u"abc", u"abcd"));
  EXPECT_LT(U16CompareNoCase(u"abc", u"ABD"), 0);
  EXPECT_GT(U16CompareNoCase(u"abcd", u"ABC"), 0);
  EXPECT_EQ(U16CompareNoCase(u"", u""), 0);
  // Offset 5 is just past the four letters of "root" and the backslash.
  EXPECT_EQ(U16FindNoCase(u"root\\CIMV2", u"cimv2"), 5u);
  EXPECT_EQ(U16FindNoCase(u"ab", u"abc"), std::u16string_view::npos);
  // U16Find matches case exactly, and an empty needle is found at 0.
  EXPECT_EQ(U16Find(u"root\\CIMV2", u"cimv2"), std::u16string_view::npos);
  EXPECT_EQ(U16Find(u"abc", u""), 0u);
}

}  // namespace
}  // namespace platform
