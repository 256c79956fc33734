// Three-part strings a|b|c: language strings (language, territory,
// encoding) and DMI class strings (defining body, name, version). The text
// need not be terminated; its length is passed. No state; safe on any
// thread.
#ifndef COMMON_TRIPLE_H_
#define COMMON_TRIPLE_H_

#include <cstdint>

struct TriplePart {
  uint32_t length;
  const char* text;  // first byte of the part, null when it is empty
};

// 0 when the first `length` bytes hold exactly two "|", else 1 (parts are
// then unspecified). A length of 0 gives three empty parts and 0.
[[nodiscard]] int SplitTriple(const char* text, uint32_t length, TriplePart parts[3]);

// Writes part 0, "|", part 1, "|", part 2 into `buffer` when it is given
// (no terminator); returns the total length either way.
uint32_t JoinTriple(const TriplePart parts[3], char* buffer);
// The same, never writing past `capacity` bytes: returns the total length,
// and writes nothing when it exceeds the capacity.
uint32_t JoinTripleBounded(const TriplePart parts[3], char* buffer, uint32_t capacity);

#endif  // COMMON_TRIPLE_H_
