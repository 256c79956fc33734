/*
 * Tests VARIANT clearing and copying and one-dimensional SAFEARRAY vectors. The ownership rules
 * under test are these: putting a BSTR stores a copy, putting an interface adds a reference,
 * getting returns a copy the caller must free, and clearing or destroying frees or releases every
 * element. bstrArray builds the BSTR arrays that several tests clear or copy.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/com/safearray.h"
#include "tests/platform/com/counted_object.h"

namespace platform {
namespace {

using comtest::CountedThing;

// Fills indices lower through lower+size-1 in order, so bstrArray({u"x", u"y"}, 5) uses indices 5
// and 6.
SAFEARRAY* bstrArray(std::initializer_list<const char16_t*> texts, int32_t lower = 0) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, lower, static_cast<uint32_t>(texts.size()));
  int32_t i = lower;
  for (const char16_t* t : texts) {
    BSTR s = SysAllocString(t);
    EXPECT_EQ(SafeArrayPutElement(psa, &i, s), S_OK);
    SysFreeString(s);  // the array keeps its own copy
    ++i;
  }
  return psa;
}

TEST(Variant, ClearFreesBstrsAndArraysOfBstr) {
  // Leaks here fail the test under ASan.
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"text");
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);

  // Clearing an array of BSTR must free the array and each of its three strings.
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = bstrArray({u"a", u"bb", u"ccc"});
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
}

TEST(Variant, ClearReleasesInterfacesExactlyOnce) {
  std::atomic<int> destroyed{0};
  auto* single = new CountedThing(&destroyed);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = single;  // the VARIANT takes the creator's reference
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(destroyed.load(), 1);

  // An array of three interfaces, one of them put twice.
  auto* a = new CountedThing(&destroyed);
  auto* b = new CountedThing(&destroyed);
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UNKNOWN, 0, 3);
  int32_t idx[] = {0, 1, 2};
  ASSERT_EQ(SafeArrayPutElement(psa, &idx[0], a), S_OK);
  ASSERT_EQ(SafeArrayPutElement(psa, &idx[1], b), S_OK);
  ASSERT_EQ(SafeArrayPutElement(psa, &idx[2], b), S_OK);
  // Refs adds and then drops one reference, returning the current count: a has the creator's and
  // one slot's, while b has the creator's and two slots'.
  EXPECT_EQ(a->Refs(), 2u);
  EXPECT_EQ(b->Refs(), 3u);
  // After the creators' references are dropped, the array holds the only ones. Clearing it must
  // release b twice and a once, which brings destroyed from 1 to 3.
  a->Release();
  b->Release();
  v.vt = VT_ARRAY | VT_UNKNOWN;
  v.parray = psa;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(destroyed.load(), 3);
}

TEST(Variant, CopyIsDeep) {
  std::atomic<int> destroyed{0};
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_ARRAY | VT_BSTR;
  src.parray = bstrArray({u"x", u"y"}, 5);
  VARIANT dst;
  VariantInit(&dst);
  dst.vt = VT_BSTR;
  dst.bstrVal = SysAllocString(u"old");  // freed by the copy
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  ASSERT_EQ(dst.vt, VT_ARRAY | VT_BSTR);
  // A deep copy makes a new array rather than sharing src's.
  ASSERT_NE(dst.parray, src.parray);
  int32_t i = 5;
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(dst.parray, &i, &got), S_OK);
  EXPECT_EQ(std::u16string_view(got), u"x");
  BSTR original;
  SafeArrayGetElement(src.parray, &i, &original);
  // Each get returns its own BSTR copy, so the two pointers differ and both are freed.
  EXPECT_NE(got, original);
  SysFreeString(got);
  SysFreeString(original);
  EXPECT_EQ(VariantClear(&src), S_OK);
  EXPECT_EQ(VariantClear(&dst), S_OK);

  // A BSTR with an odd byte count and a NUL keeps every byte.
  src.vt = VT_BSTR;
  // An odd byte count with an embedded NUL checks that the copy goes by byte length, not by the
  // text up to a NUL.
  src.bstrVal = SysAllocStringByteLen("a\0b", 3);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringByteLen(dst.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dst.bstrVal, "a\0b", 3), 0);
  VariantClear(&src);
  VariantClear(&dst);

  // An interface gains one reference per copy.
  auto* thing = new CountedThing(&destroyed);
  src.vt = VT_UNKNOWN;
  src.punkVal = thing;
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  // src and dst each hold a reference.
  EXPECT_EQ(thing->Refs(), 2u);
  VariantClear(&dst);
  VariantClear(&src);
  EXPECT_EQ(destroyed.load(), 1);

  // Scalars copy by value; copying onto itself changes nothing.
  src.vt = VT_I4;
  src.lVal = -7;
  // Copying a VARIANT onto itself must leave -7 in place.
  ASSERT_EQ(VariantCopy(&src, &src), S_OK);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_EQ(dst.vt, VT_I4);
  EXPECT_EQ(dst.lVal, -7);
}

TEST(Variant, ByRefAndUnknownTypesAreRefused) {
  int32_t target = 3;
  VARIANT v;
  // By-reference values are not handled. Copying is refused and leaves dst empty, and clearing is
  // refused and leaves vt as it was.
  v.vt = VT_BYREF | VT_I4;
  v.ullVal = reinterpret_cast<uintptr_t>(&target);
  VARIANT dst;
  VariantInit(&dst);
  EXPECT_EQ(VariantCopy(&dst, &v), DISP_E_BADVARTYPE);
  EXPECT_EQ(dst.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  EXPECT_EQ(v.vt, VT_BYREF | VT_I4);
  // A type value the code does not know is refused as well.
  v.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  v.vt = VT_VARIANT;  // only as an array element
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
}

TEST(SafeArray, EmptyVectorBounds) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 0);
  ASSERT_NE(psa, nullptr);
  int32_t lo = 99, hi = 99;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 0);
  // An empty vector's upper bound is one below its lower bound: 0 gives -1 here and -3 gives -4
  // below.
  EXPECT_EQ(hi, -1);
  int32_t idx = 0;
  int32_t value = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, &idx, &value), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

  psa = SafeArrayCreateVector(VT_BSTR, -3, 0);
  SafeArrayGetLBound(psa, 1, &lo);
  SafeArrayGetUBound(psa, 1, &hi);
  EXPECT_EQ(lo, -3);
  EXPECT_EQ(hi, -4);
  // The array has only dimension 1.
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &hi), DISP_E_BADINDEX);
  SafeArrayDestroy(psa);

  // The upper bound would be INT32_MAX + 1, which an int32_t cannot hold, so creation fails.
  EXPECT_EQ(SafeArrayCreateVector(VT_I4, INT32_MAX, 2), nullptr);
  // VT_EMPTY is not an element type.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
}

TEST(SafeArray, ElementSizesAndAccessOutsideTheBounds) {
  struct Case {
    VARTYPE vt;
    uint32_t size;
  };
  // BSTR and interface elements are stored as pointers, while VT_VARIANT stores a whole VARIANT.
  const Case cases[] = {{VT_I4, 4}, {VT_UI2, 2}, {VT_UI1, 1}, {VT_I8, 8},
                        {VT_BSTR, sizeof(void*)}, {VT_UNKNOWN, sizeof(void*)},
                        {VT_VARIANT, sizeof(VARIANT)}};
  for (const Case& c : cases) {
    SAFEARRAY* psa = SafeArrayCreateVector(c.vt, 0, 1);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetElemsize(psa), c.size) << c.vt;
    SafeArrayDestroy(psa);
  }

  // The valid indices are 10 through 12, each storing i * 100.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 10, 3);
  for (int32_t i = 10; i < 13; ++i) {
    int32_t v = i * 100;
    ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
  }
  // 9 and 13 lie just outside the bounds. The extremes check that bounds checks do not overflow,
  // and out stays -5 on failure.
  for (int32_t bad : {9, 13, INT32_MIN, INT32_MAX}) {
    int32_t v = 1;
    int32_t out = -5;
    EXPECT_EQ(SafeArrayPutElement(psa, &bad, &v), DISP_E_BADINDEX) << bad;
    EXPECT_EQ(SafeArrayGetElement(psa, &bad, &out), DISP_E_BADINDEX) << bad;
    EXPECT_EQ(out, -5);
  }
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  // Slot 2 holds index 12, so its value is 1200.
  EXPECT_EQ(static_cast<int32_t*>(data)[2], 1200);
  // AccessData locks the array, and destroying it is refused until the lock is released.
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // A second unlock is refused because the array is no longer locked.
  EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, VariantElementsAreCopiedAndFreed) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"inner");
  int32_t i = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
  ASSERT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);  // replaces, frees the first copy
  VariantClear(&v);
  VARIANT out;
  VariantInit(&out);
  // out receives a copy of the stored VARIANT, so it must be cleared afterwards.
  ASSERT_EQ(SafeArrayGetElement(psa, &i, &out), S_OK);
  EXPECT_EQ(std::u16string_view(out.bstrVal), u"inner");
  VariantClear(&out);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  // Destroying the source first shows that the copy keeps its own strings.
  SafeArrayDestroy(psa);
  ASSERT_EQ(SafeArrayGetElement(copy, &i, &out), S_OK);
  EXPECT_EQ(std::u16string_view(out.bstrVal), u"inner");
  VariantClear(&out);
  SafeArrayDestroy(copy);
}

}  // namespace
}  // namespace platform
