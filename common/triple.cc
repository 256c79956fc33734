/*
 * Splits a text of known length at '|' into three parts that point into the caller's bytes, and
 * joins three parts back with two bars.
 */
#include "common/triple.h"

#include <cstring>

int SplitTriple(const char* text, uint32_t length, TriplePart parts[3]) {
  for (int i = 0; i < 3; ++i) parts[i] = TriplePart{0, nullptr};
  if (length == 0) return 0;
  int part = 0;
  uint32_t start = 0;
  for (uint32_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != '|') continue;
    // A bar found after two parts are already complete means there would be a fourth part.
    if (i < length && part == 2) return 1;  // a third bar
    uint32_t n = i - start;
    parts[part] = TriplePart{n, n != 0 ? text + start : nullptr};
    start = i + 1;
    ++part;
  }
  // Example: "a||c" with length 4 gives (1,"a"), (0,null), (1,"c") and part 3, so the result is 0.
  return part == 3 ? 0 : 1;
}

uint32_t JoinTripleBounded(const TriplePart parts[3], char* buffer, uint32_t capacity) {
  // The sum is taken in 64 bits so that three large parts plus two bars cannot wrap; a total above
  // UINT32_MAX is returned as UINT32_MAX.
  uint64_t total = uint64_t{parts[0].length} + parts[1].length + parts[2].length + 2;
  if (total > UINT32_MAX) return UINT32_MAX;
  if (buffer == nullptr || total > capacity) return static_cast<uint32_t>(total);
  char* p = buffer;
  for (int i = 0; i < 3; ++i) {
    if (parts[i].length != 0) std::memcpy(p, parts[i].text, parts[i].length);
    p += parts[i].length;
    if (i < 2) *p++ = '|';
  }
  return static_cast<uint32_t>(total);
}

uint32_t JoinTriple(const TriplePart parts[3], char* buffer) {
  return JoinTripleBounded(parts, buffer, buffer != nullptr ? UINT32_MAX : 0);
}
