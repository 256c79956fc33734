/*
 * Tests CSafeArrayCursor over vectors from the platform SAFEARRAY API. Open takes a lock on the
 * array, visible as cLocks, and that lock is given back by a reopen, by Open with null, or when
 * the cursor is destroyed. First and Next either return values with a found flag or return element
 * pointers, with null at the end. The cases cover empty arrays, non-zero and negative lower
 * bounds, unsigned 16-bit widening and BSTR elements.
 */
#include "mapper/core/safearray_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform;

TEST(SafeArrayCursor, EmptyArrayOpensNothing) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 0);
  CSafeArrayCursor cursor;
  EXPECT_FALSE(cursor.Open(psa, VT_I4));
  EXPECT_FALSE(cursor.IsOpen());
  // A refused Open leaves no lock behind.
  EXPECT_EQ(psa->cLocks, 0u);
  EXPECT_EQ(cursor.First(), nullptr);
  uint8_t found = 1;
  cursor.Next(&found);
  EXPECT_EQ(found, 0);
  EXPECT_FALSE(cursor.Open(nullptr, VT_I4));
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayCursor, WalksIntegersFromANonZeroLowerBound) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 3, 4);
  for (int32_t i = 3; i < 7; ++i) {
    // Indexes 3 to 6 get -5, 5, 15 and 25.
    int32_t v = (i - 3) * 10 - 5;
    SafeArrayPutElement(psa, &i, &v);
  }
  std::vector<int32_t> seen;
  {
    CSafeArrayCursor cursor;
    ASSERT_TRUE(cursor.Open(psa, 0x2012));
    // VarType reports the type given to Open, not the array's own VT_I4.
    EXPECT_EQ(cursor.VarType(), 0x2012u);
    EXPECT_EQ(cursor.LowerBound(), 3);
    EXPECT_EQ(cursor.UpperBound(), 6);
    EXPECT_EQ(psa->cLocks, 1u);
    uint8_t found = 0;
    for (int32_t v = cursor.First(&found); found; v = cursor.Next(&found)) seen.push_back(v);
    // Past the end, Next returns null.
    EXPECT_EQ(cursor.Next(), nullptr);
    // Reopening releases the first access.
    ASSERT_TRUE(cursor.Open(psa, VT_I4));
    // The reopen gave back the first lock before taking a new one, so the count is still 1.
    EXPECT_EQ(psa->cLocks, 1u);
  }
  EXPECT_EQ(psa->cLocks, 0u);
  EXPECT_EQ(seen, (std::vector<int32_t>{-5, 5, 15, 25}));
  SafeArrayDestroy(psa);

  // 16-bit unsigned elements are widened without sign.
  psa = SafeArrayCreateVector(VT_UI2, 0, 2);
  int32_t i = 1;
  uint16_t big = 65535;
  SafeArrayPutElement(psa, &i, &big);
  CSafeArrayCursor cursor;
  ASSERT_TRUE(cursor.Open(psa, VT_UI2));
  uint8_t found = 0;
  EXPECT_EQ(cursor.First(&found), 0);
  // 65535 comes back as itself rather than -1.
  EXPECT_EQ(cursor.Next(&found), 65535);
  EXPECT_TRUE(found);
  // The array can be destroyed only once no lock is held on it.
  cursor.Open(nullptr, 0);  // releases, so the array can go
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArrayCursor, StepsOverBstrsByPointerSize) {
  // With lower bound -1, the indexes run from -1 to 1.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, -1, 3);
  const char16_t* texts[] = {u"one", u"two", u"three"};
  for (int32_t i = -1; i < 2; ++i) {
    BSTR s = SysAllocString(texts[i + 1]);
    SafeArrayPutElement(psa, &i, s);
    // PutElement stores its own copy of the string, so the local one is freed here.
    SysFreeString(s);
  }
  CSafeArrayCursor cursor;
  ASSERT_TRUE(cursor.Open(psa, VT_BSTR));
  std::vector<std::u16string> seen;
  for (void* e = cursor.First(); e != nullptr; e = cursor.Next()) {
    seen.emplace_back(*static_cast<BSTR*>(e));
    EXPECT_EQ(cursor.CurrentBstr(), *static_cast<BSTR*>(e));
  }
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"one", u"two", u"three"}));
  cursor.Open(nullptr, 0);
  SafeArrayDestroy(psa);
}

}  // namespace
