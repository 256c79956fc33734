/*
 * Turns number-token texts into integers: literalBase reads the prefix and steps past 0x, and
 * literalDigit gives each character's value. MifParseInteger wraps at 32 bits, while parse64 also
 * reports 64-bit overflow. The 64-bit results are written by store into the context's single
 * int64Value buffer, so each returned pointer is overwritten by the next call.
 */
#include "servicelayer/mif/mif_integer.h"

#include "base/bytes.h"
#include "servicelayer/mif/mif_context.h"

namespace {

uint32_t literalBase(const char*& text) {
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
    return 16;
  }
  // A lone "0" takes base 8 and gives 0; "017" gives 15 (0, then 1, then 8 + 7).
  return text[0] == '0' ? 8 : 10;
}

uint32_t literalDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 10);
  return 0;
}

// value x base + digit for every character; false when it left 64 bits.
bool parse64(const char* text, uint64_t* out) {
  uint64_t value = 0;
  bool fits = true;
  if (text != nullptr && text[0] != 0) {
    uint64_t base = literalBase(text);
    for (; *text != 0; ++text) {
      uint64_t next;
      // The loop keeps going after an overflow, so *out still gets the wrapped value, which
      // MifInt64FromText relies on.
      if (__builtin_mul_overflow(value, base, &next) ||
          __builtin_add_overflow(next, literalDigit(*text), &next)) {
        fits = false;
      }
      value = value * base + literalDigit(*text);
    }
  }
  *out = value;
  return fits;
}

const uint8_t* store(uint64_t v) {
  uint8_t* out = MifCtx().parse.int64Value;
  bytes::Put64(out, v);
  return out;
}

}  // namespace

uint32_t MifParseInteger(const char* text) {
  uint32_t value = 0;
  if (text == nullptr || text[0] == 0) return 0;
  uint32_t base = literalBase(text);
  for (; *text != 0; ++text) value = value * base + literalDigit(*text);
  return value;
}

bool MifParseIntegerChecked(const char* text, uint32_t* value) {
  uint64_t v;
  // A value above 32 bits still leaves its low 32 bits in *value.
  bool fits = parse64(text, &v) && v <= 0xFFFFFFFFu;
  *value = static_cast<uint32_t>(v);
  return fits;
}

bool MifParseInteger64Checked(const char* text, uint64_t* value) { return parse64(text, value); }

const uint8_t* MifInt64FromText(const char* text) {
  uint64_t v;
  (void)parse64(text, &v);
  return store(v);
}

const uint8_t* MifInt64Add(const uint8_t* a, const uint8_t* b) {
  return store(bytes::Get64(a) + bytes::Get64(b));
}

// ~a + 1 negates in two's complement: 1 becomes all ones, and 0 stays 0.
const uint8_t* MifInt64Negate(const uint8_t* a) { return store(~bytes::Get64(a) + 1); }

const uint8_t* MifInt64Increment(const uint8_t* a) { return store(bytes::Get64(a) + 1); }
