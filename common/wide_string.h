// UCS-2 text helpers: 16-bit code units, NUL-terminated, `char16_t`.
// Compiled into the service layer and the clients. No state; safe on
// any thread. Callers own every buffer.
#ifndef COMMON_WIDE_STRING_H_
#define COMMON_WIDE_STRING_H_

#include <cstdint>

// Number of code units before the terminator; 0 for null.
[[nodiscard]] uint32_t WStrLen(const char16_t* s);

// Copies `src` through its terminator into `dst`; returns `dst`.
// REQUIRES: `dst` holds WStrLen(src) + 1 units.
char16_t* WStrCopy(char16_t* dst, const char16_t* src);

// -1, 0 or 1 by the first differing code unit, compared unsigned.
[[nodiscard]] int WStrCompare(const char16_t* a, const char16_t* b);

// Appends at most `n` units of `src` (stopping at its terminator) to `dst`
// and terminates; returns `dst`.
char16_t* WStrCat(char16_t* dst, const char16_t* src, uint32_t n);

// With a null `dst`: returns 2 x WStrLen(src), the bytes the text takes.
// Otherwise copies each unit of `src` as one ISO-8859-1 byte up to its
// terminator, or up to `length` units, whichever comes first, and
// terminates; returns the number copied, or -1 as soon as a unit is above
// 255 (what was copied before stays in `dst`, terminated).
// REQUIRES: `dst` holds length + 1 bytes.
int32_t WStrToAnsi(char* dst, const char16_t* src, uint32_t length);

// The same with the destination's capacity in bytes (terminator included):
// never writes past it; -1 also when the text does not fit.
int32_t WStrToAnsiBounded(char* dst, uint32_t cbDst, const char16_t* src, uint32_t length);

#endif  // COMMON_WIDE_STRING_H_
