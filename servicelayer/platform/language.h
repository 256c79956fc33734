// The system language as a three-part language string, the ANSI form of a
// counted UCS-2 text, and the database version check.
#ifndef SERVICELAYER_PLATFORM_LANGUAGE_H_
#define SERVICELAYER_PLATFORM_LANGUAGE_H_

#include <cstdint>

inline constexpr int kLangEncodingIso8859 = 1;

// *out = "<LL>|<TT>|iso8859-1" when encoding is 1, "<LL>|<TT>|unicode"
// otherwise, LL and TT being the first two letters of the system's
// abbreviated language and country names. The language and territory are
// read once per process; *out stays valid until this thread's next call.
// Returns 1, or 0 (and *out null) when the system gives no abbreviation.
int LangGetSystemLanguage(const char** out, int encoding);

// Converts a counted UCS-2 text {u32 size, size bytes of little-endian
// units} to ISO-8859-1 (a unit above 255 becomes '?') in a new, terminated
// buffer of size + 2 bytes from the standard heap (std::free it). Returns 1,
// or 0 with *out null.
int DmiStringToAnsi(const uint8_t* countedText, char** out);

inline constexpr uint16_t kDbVersion = 0x425C;
inline constexpr uint16_t kDbVersionOlder = 0x425B;
// True for the version words the database accepts without conversion.
[[nodiscard]] inline bool DbVersionOk(uint16_t word) {
  return word == kDbVersion || word == kDbVersionOlder;
}

#endif  // SERVICELAYER_PLATFORM_LANGUAGE_H_
