/*
 * Implements the UCS-2 helpers as plain loops over code units; WStrToAnsi calls WStrToAnsiBounded
 * with a capacity of length + 1 bytes.
 */
#include "common/wide_string.h"

uint32_t WStrLen(const char16_t* s) {
  if (s == nullptr) return 0;
  uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

char16_t* WStrCopy(char16_t* dst, const char16_t* src) {
  uint32_t i = 0;
  do {
    dst[i] = src[i];
  } while (src[i++] != 0);
  return dst;
}

int WStrCompare(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == 0) return 0;
  }
}

char16_t* WStrCat(char16_t* dst, const char16_t* src, uint32_t n) {
  char16_t* end = dst + WStrLen(dst);
  uint32_t i = 0;
  for (; i < n && src[i] != 0; ++i) end[i] = src[i];
  end[i] = 0;
  return dst;
}

int32_t WStrToAnsiBounded(char* dst, uint32_t cbDst, const char16_t* src, uint32_t length) {
  // With a null dst the result is 2 bytes per unit of the whole text; length and cbDst are
  // ignored.
  if (dst == nullptr) return static_cast<int32_t>(2 * WStrLen(src));
  if (cbDst == 0) return -1;
  uint32_t i = 0;
  for (; i < length && src[i] != 0; ++i) {
    // i + 1 >= cbDst keeps one byte free for the terminator. Example: with cbDst 3, units 0 and 1
    // are copied, a third unit sets dst[2] = 0 and returns -1.
    if (src[i] > 0xFF || i + 1 >= cbDst) {
      dst[i] = 0;
      return -1;
    }
    dst[i] = static_cast<char>(src[i]);
  }
  dst[i] = 0;
  return static_cast<int32_t>(i);
}

int32_t WStrToAnsi(char* dst, const char16_t* src, uint32_t length) {
  // The caller's buffer holds length + 1 bytes by contract.
  return WStrToAnsiBounded(dst, length + 1, src, length);
}
