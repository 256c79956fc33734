// CSafeArrayCursor: walks the elements of a one-dimensional SAFEARRAY taken
// from a WMI value, keeping the array's data accessed while it is open.
//
// The cursor steps by the array's own element size (pointer-sized for
// BSTR, 4 for VT_I4: WMI delivers uint16 and uint32 arrays as 32-bit
// integers). It does not own the array; the array must outlive the
// cursor's access (until the next Open or the destructor). Thread-safety:
// none; a cursor belongs to one thread.
#ifndef MAPPER_CORE_SAFEARRAY_CURSOR_H_
#define MAPPER_CORE_SAFEARRAY_CURSOR_H_

#include <cstdint>

#include "platform/com/safearray.h"

class CSafeArrayCursor {
 public:
  CSafeArrayCursor() = default;
  ~CSafeArrayCursor() { close(); }
  CSafeArrayCursor(const CSafeArrayCursor&) = delete;
  CSafeArrayCursor& operator=(const CSafeArrayCursor&) = delete;

  // Releases a previous access, takes the bounds and accesses the data.
  // False, with nothing accessed, on any failure or for an empty array;
  // else the index is at the lower bound and `vartype` is kept.
  bool Open(platform::SAFEARRAY* array, uint32_t vartype);
  // The first element's address (null when not open); Next the one after
  // the current, null after the upper bound.
  void* First();
  void* Next();
  // The same for 32-bit integer elements; *found 0 where the pointer forms
  // give null.
  int32_t First(uint8_t* found);
  int32_t Next(uint8_t* found);
  // A BSTR element at the current position (null when none).
  [[nodiscard]] platform::BSTR CurrentBstr() const;

  [[nodiscard]] uint32_t VarType() const { return vartype_; }
  [[nodiscard]] int32_t LowerBound() const { return lower_; }
  [[nodiscard]] int32_t UpperBound() const { return upper_; }
  [[nodiscard]] int32_t Index() const { return index_; }
  [[nodiscard]] bool IsOpen() const { return data_ != nullptr; }

 private:
  void close();
  void* at(int32_t index) const;
  static int32_t readInt(const void* element, const platform::SAFEARRAY* array);

  uint32_t vartype_ = 0;
  int32_t lower_ = 0;
  int32_t upper_ = -1;
  int32_t index_ = 0;
  void* data_ = nullptr;
  platform::SAFEARRAY* array_ = nullptr;
};

#endif  // MAPPER_CORE_SAFEARRAY_CURSOR_H_
