/*
 * Copies the cursor token's string text into a counted string of the source's encoding, or narrows
 * it to 8 bits, and looks one token ahead by marking the token table's position and rewinding to
 * it.
 */
#include "servicelayer/mif/mif_parse_internal.h"

#include <algorithm>

#include "base/bytes.h"
#include "common/wide_string.h"
#include "servicelayer/mif/mif_model.h"

uint8_t* mifTokenCounted(const MifToken& token) {
  // The length is capped at 508 bytes, the most a token's text holds.
  uint32_t cb = std::min(TokStringTextBytes(token), kMifTokenTextSize);
  return MifCountedNew(TokGetBytes(token), cb);
}

bool mifTokenAnsi(const MifToken& token, std::string* out) {
  uint32_t cb = std::min(TokStringTextBytes(token), kMifTokenTextSize);
  const uint8_t* text = TokGetBytes(token);
  out->clear();
  if (TokTableCharWidth() == 1) {
    out->assign(reinterpret_cast<const char*>(text), cb);
    return true;
  }
  // In a UCS-2 source each unit is two little-endian bytes; an odd last byte is dropped by cb / 2,
  // and the buffers fit 254 units plus a terminator.
  char16_t units[kMifTokenTextSize / 2 + 1];
  uint32_t n = cb / 2;
  for (uint32_t i = 0; i < n; ++i) units[i] = static_cast<char16_t>(bytes::Get16(text + 2 * i));
  units[n] = 0;
  char narrow[kMifTokenTextSize / 2 + 1];
  int32_t copied = WStrToAnsiBounded(narrow, sizeof narrow, units, n);
  // A negative count means a unit did not fit in 8 bits; `out` has already been cleared.
  if (copied < 0) return false;
  out->assign(narrow, static_cast<size_t>(copied));
  return true;
}

MifToken mifPeekSecond() {
  // Marking and rewinding leaves the cursor on the token it was on.
  TokMark saved = TokMarkPos();
  MifToken second = TokNext();
  TokRewind(saved);
  return second;
}

bool mifPunctAt(const MifToken& token, char ch) {
  return token.type == TokenType::kPunctuation && TokFirstByte(token) == static_cast<uint8_t>(ch);
}

const char* mifTokenChars(const MifToken& token) {
  return reinterpret_cast<const char*>(TokGetText(token));
}
