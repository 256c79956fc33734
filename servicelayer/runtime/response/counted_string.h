// Counted strings of the service layer: {u32 byte length, the bytes}, no
// terminator, total size length + 4. These work on strings that were
// already checked to lie in their buffer (BlockView::CountedString, or the
// service layer's own). Safe on any thread.
#ifndef SERVICELAYER_RUNTIME_RESPONSE_COUNTED_STRING_H_
#define SERVICELAYER_RUNTIME_RESPONSE_COUNTED_STRING_H_

#include <cstdint>
#include <string_view>
#include <vector>

// length + 4; 0 for none.
[[nodiscard]] uint64_t DmiStringTotalSize(const uint8_t* s);
// Copies the whole string (length word included) to `dst`, which has room
// for DmiStringTotalSize(src) bytes.
void DmiStringCopy(uint8_t* dst, const uint8_t* src);
// A copy of the whole string; empty for none.
[[nodiscard]] std::vector<uint8_t> DmiStringDup(const uint8_t* s);
// A counted string holding `text`.
[[nodiscard]] std::vector<uint8_t> DmiStringMake(std::string_view text);
// Compare the two strings with their length words: 0 when equal, bytes
// exactly or (NoCase) without ASCII case.
[[nodiscard]] int DmiStringCompare(const uint8_t* a, const uint8_t* b);
[[nodiscard]] int DmiStringCompareNoCase(const uint8_t* a, const uint8_t* b);

#endif  // SERVICELAYER_RUNTIME_RESPONSE_COUNTED_STRING_H_
