// SAFEARRAYs for the mapper tests: arrays of texts, and arrays of numbers
// the way WMI delivers a uint16 array (32-bit integers), with a guard that
// destroys them.
#ifndef TESTS_MAPPER_CORE_TEST_ARRAYS_H_
#define TESTS_MAPPER_CORE_TEST_ARRAYS_H_

#include <vector>

#include "platform/com/safearray.h"

namespace maptest {

inline platform::SAFEARRAY* texts(std::vector<const char16_t*> items) {
  using namespace platform;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(items.size()));
  for (int32_t i = 0; i < static_cast<int32_t>(items.size()); ++i) {
    BSTR s = SysAllocString(items[i]);
    SafeArrayPutElement(psa, &i, s);
    SysFreeString(s);
  }
  return psa;
}

inline platform::SAFEARRAY* numbers(std::vector<int32_t> items) {
  using namespace platform;
  SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<uint32_t>(items.size()));
  for (int32_t i = 0; i < static_cast<int32_t>(items.size()); ++i) SafeArrayPutElement(psa, &i, &items[i]);
  return psa;
}

// Owns an array for the length of a scope.
struct Array {
  explicit Array(platform::SAFEARRAY* p) : psa(p) {}
  explicit Array(std::vector<const char16_t*> items) : psa(texts(std::move(items))) {}
  ~Array() { platform::SafeArrayDestroy(psa); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  platform::SAFEARRAY* psa;
};

}  // namespace maptest

#endif  // TESTS_MAPPER_CORE_TEST_ARRAYS_H_
