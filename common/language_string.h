// Normalisation of three-part language strings ("en|US|iso8859-1").
// No state; safe on any thread.
#ifndef COMMON_LANGUAGE_STRING_H_
#define COMMON_LANGUAGE_STRING_H_

#include <cstdint>

inline constexpr uint32_t kLangEncodingAnsi = 1;     // "iso8859-1"
inline constexpr uint32_t kLangEncodingUnicode = 2;  // "unicode"

// Splits `text` (`length` bytes); an empty language becomes "en", an empty
// territory "US", an empty encoding "iso8859-1"; a non-empty language or
// territory must have exactly 2 characters; the encoding must be
// "iso8859-1" (1) or "unicode" (2) in any case. On success sets *encoding,
// writes the joined parts into `buffer` when given (no terminator; the
// caller sizes it with a first call with a null buffer) and *outLength,
// and returns 0; returns 1 for an invalid string (outputs unchanged).
[[nodiscard]] int LangNormalize(const char* text, uint32_t length, char* buffer,
                                uint32_t* outLength, uint32_t* encoding);

#endif  // COMMON_LANGUAGE_STRING_H_
