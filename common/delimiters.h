// Delimiter search over byte strings in the system's code page, and the
// trailing-separator trim of the DMI path. The code page is ISO-8859-1,
// which has no lead bytes, so every byte is one character. No state; safe
// on any thread.
#ifndef COMMON_DELIMITERS_H_
#define COMMON_DELIMITERS_H_

#include <cstdint>

// Walks NUL-terminated `text`. With trailing 0, *out is the last character
// that is one of the `count` delimiters (null when none). With trailing 1,
// *out is the first character of the run of delimiters that ends the text,
// null when the text does not end with a delimiter.
void StrFindDelimiter(const char* text, const char* delimiters, uint32_t count, const char** out,
                      int trailing);
void StrFindLastOf(const char* text, const char* delimiters, uint32_t count, const char** out);
void StrFindTrailingDelims(const char* text, const char* delimiters, uint32_t count,
                           const char** out);
// Cuts off, in place, the trailing run of blanks, tabs, "\" and "/".
void StrTrimTrailingSeparators(char* text);

#endif  // COMMON_DELIMITERS_H_
