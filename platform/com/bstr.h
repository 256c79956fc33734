// BSTR: the counted UTF-16 string of OLE Automation.
//
// Layout of one allocation: a u32 byte length, then the data, then a
// 2-byte NUL. A BSTR points at the data, so it reads as a NUL-terminated
// char16_t string as long as the data holds no NUL; the length prefix is
// what counts, and the data may hold NULs and an odd number of bytes.
// A null BSTR is the empty string (length 0).
//
// Ownership: every Sys*Alloc* result belongs to the caller and is freed
// with SysFreeString. Failure (memory, a length that cannot be held) gives
// null. Thread-safety: no shared state.
#ifndef PLATFORM_COM_BSTR_H_
#define PLATFORM_COM_BSTR_H_

#include <cstdint>

namespace platform {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// A copy of `text` up to its NUL; null for a null text.
[[nodiscard]] BSTR SysAllocString(const OLECHAR* text);
// `length` code units of `text`, or zeroed data when `text` is null.
[[nodiscard]] BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
// `bytes` bytes of `data` (an odd count is kept), or zeroed data when
// `data` is null.
[[nodiscard]] BSTR SysAllocStringByteLen(const char* data, uint32_t bytes);
// Null is accepted.
void SysFreeString(BSTR s);
// Code units (byte length / 2, rounded down); 0 for null.
[[nodiscard]] uint32_t SysStringLen(BSTR s);
// Bytes of data; 0 for null.
[[nodiscard]] uint32_t SysStringByteLen(BSTR s);

}  // namespace platform

#endif  // PLATFORM_COM_BSTR_H_
