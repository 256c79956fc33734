/*
 * Walks a one-dimensional SAFEARRAY. Open locks the data and records the bounds; First and Next
 * move an index that at turns into an address; the integer and BSTR readers decode the element at
 * that address. close runs before each Open and in the destructor, so each successful access is
 * unlocked once.
 */
#include "mapper/core/safearray_cursor.h"

#include <cstring>

using platform::SAFEARRAY;

void CSafeArrayCursor::close() {
  if (data_ != nullptr) (void)platform::SafeArrayUnaccessData(array_);
  data_ = nullptr;
  array_ = nullptr;
}

bool CSafeArrayCursor::Open(SAFEARRAY* array, uint32_t vartype) {
  close();
  // Only one-dimensional arrays are accepted. An empty array (upper below lower) fails before any
  // access is made.
  if (array == nullptr || platform::SafeArrayGetDim(array) != 1) return false;
  int32_t lower = 0;
  int32_t upper = -1;
  if (platform::FAILED(platform::SafeArrayGetLBound(array, 1, &lower)) ||
      platform::FAILED(platform::SafeArrayGetUBound(array, 1, &upper)) || upper < lower) {
    return false;
  }
  void* data = nullptr;
  if (platform::FAILED(platform::SafeArrayAccessData(array, &data))) return false;
  // An access that succeeds but gives no data pointer is undone and treated as a failure, since
  // IsOpen tests data_.
  if (data == nullptr) {
    (void)platform::SafeArrayUnaccessData(array);
    return false;
  }
  array_ = array;
  data_ = data;
  lower_ = lower;
  upper_ = upper;
  index_ = lower;
  vartype_ = vartype;
  return true;
}

void* CSafeArrayCursor::at(int32_t index) const {
  if (data_ == nullptr || index < lower_ || index > upper_) return nullptr;
  // The byte offset from the lower bound is computed in 64 bits, so negative bounds work: lower
  // -2, index 1 and element size 4 give an offset of 12.
  size_t offset = static_cast<size_t>(int64_t{index} - lower_) * array_->cbElements;
  return static_cast<uint8_t*>(data_) + offset;
}

void* CSafeArrayCursor::First() {
  index_ = lower_;
  return at(index_);
}

void* CSafeArrayCursor::Next() {
  // The index stops one past the upper bound, so repeated Next calls keep returning null without
  // overflowing.
  if (data_ == nullptr || index_ > upper_) return nullptr;
  ++index_;
  return at(index_);
}

// An integer element of 1, 2 or 4 bytes, widened by the signedness of the
// array's type; larger elements give their low 32 bits.
int32_t CSafeArrayCursor::readInt(const void* element, const SAFEARRAY* array) {
  const auto* p = static_cast<const uint8_t*>(element);
  switch (array->cbElements) {
    case 1:
      // Only VT_I1 sign-extends; any other one-byte type reads as 0 to 255, so byte 0xFF gives -1
      // or 255.
      return array->vt == platform::VT_I1 ? int32_t{static_cast<int8_t>(p[0])} : int32_t{p[0]};
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return array->vt == platform::VT_I2 ? int32_t{static_cast<int16_t>(v)} : int32_t{v};
    }
    default: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

int32_t CSafeArrayCursor::First(uint8_t* found) {
  void* e = First();
  *found = e != nullptr;
  return e == nullptr ? 0 : readInt(e, array_);
}

int32_t CSafeArrayCursor::Next(uint8_t* found) {
  void* e = Next();
  *found = e != nullptr;
  return e == nullptr ? 0 : readInt(e, array_);
}

platform::BSTR CSafeArrayCursor::CurrentBstr() const {
  void* e = at(index_);
  // Null unless the array's own type is BSTR. The pointer is copied out of the element, and the
  // string itself stays in the array.
  if (e == nullptr || array_->vt != platform::VT_BSTR) return nullptr;
  platform::BSTR s;
  std::memcpy(&s, e, sizeof s);
  return s;
}
