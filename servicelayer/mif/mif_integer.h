// Integer literals of MIF text: the texts of number tokens, decimal,
// octal after a leading 0, hexadecimal after a leading 0x or 0X. The
// 64-bit forms are four 16-bit limbs, least significant first: 8 bytes,
// little-endian. Results of the pointer-returning functions are the
// context's static 8-byte buffer, valid until the next call of any of
// them. Not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_INTEGER_H_
#define SERVICELAYER_MIF_MIF_INTEGER_H_

#include <cstdint>

// The value, wrapping at 32 bits.
[[nodiscard]] uint32_t MifParseInteger(const char* text);
// False when the value does not fit in 32 bits (*value then unspecified).
[[nodiscard]] bool MifParseIntegerChecked(const char* text, uint32_t* value);
// False when the value does not fit in 64 bits.
[[nodiscard]] bool MifParseInteger64Checked(const char* text, uint64_t* value);

// The 64-bit value of the text, wrapping.
const uint8_t* MifInt64FromText(const char* text);
// a + b, the carry out of the top limb lost.
const uint8_t* MifInt64Add(const uint8_t* a, const uint8_t* b);
// The two's complement of a.
const uint8_t* MifInt64Negate(const uint8_t* a);
// a + 1.
const uint8_t* MifInt64Increment(const uint8_t* a);

#endif  // SERVICELAYER_MIF_MIF_INTEGER_H_
