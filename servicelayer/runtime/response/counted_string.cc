/*
 * Helpers for counted strings: total size, copy, duplicate into a vector, build from text, and
 * compare with or without ASCII case. A null pointer means no string: its size is 0, its duplicate
 * is empty, and it sorts before any non-null string.
 */
#include "servicelayer/runtime/response/counted_string.h"

#include <cstring>

#include "base/bytes.h"

uint64_t DmiStringTotalSize(const uint8_t* s) {
  return s == nullptr ? 0 : uint64_t{bytes::Get32(s)} + 4;
}

void DmiStringCopy(uint8_t* dst, const uint8_t* src) {
  if (src == nullptr) return;
  std::memcpy(dst, src, DmiStringTotalSize(src));
}

std::vector<uint8_t> DmiStringDup(const uint8_t* s) {
  if (s == nullptr) return {};
  return std::vector<uint8_t>(s, s + DmiStringTotalSize(s));
}

std::vector<uint8_t> DmiStringMake(std::string_view text) {
  std::vector<uint8_t> out(text.size() + 4);
  bytes::Put32(out.data(), static_cast<uint32_t>(text.size()));
  if (!text.empty()) std::memcpy(out.data() + 4, text.data(), text.size());
  return out;
}

namespace {
// Only ASCII A to Z are folded; every other byte compares as it is.
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

int compare(const uint8_t* a, const uint8_t* b, bool noCase) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
  const uint32_t la = bytes::Get32(a);
  const uint32_t lb = bytes::Get32(b);
  // Length decides first, bytes only when lengths match. Example: "ab" (length 2) sorts before
  // "aaa" (length 3).
  if (la != lb) return la < lb ? -1 : 1;
  for (uint32_t i = 0; i < la; ++i) {
    uint8_t x = a[4 + i];
    uint8_t y = b[4 + i];
    if (noCase) {
      x = lower(x);
      y = lower(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
}  // namespace

int DmiStringCompare(const uint8_t* a, const uint8_t* b) { return compare(a, b, false); }
int DmiStringCompareNoCase(const uint8_t* a, const uint8_t* b) { return compare(a, b, true); }
