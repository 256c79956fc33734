/*
 * Searches a NUL-terminated byte string for characters from a caller-given delimiter set in one
 * forward pass. It finds either the last delimiter or the start of the delimiter run that ends the
 * text. The trim routine uses the trailing search to cut blanks and path separators off the end in
 * place.
 */
#include "common/delimiters.h"

namespace {

bool isDelimiter(char c, const char* delimiters, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (delimiters[i] == c) return true;
  }
  return false;
}

}  // namespace

void StrFindDelimiter(const char* text, const char* delimiters, uint32_t count, const char** out,
                      int trailing) {
  *out = nullptr;
  if (text == nullptr) return;
  for (const char* p = text; *p != '\0'; ++p) {
    if (isDelimiter(*p, delimiters, count)) {
      // In trailing mode only the first delimiter after a non-delimiter sets *out, so the run
      // keeps its start. For "a/b//" the "/" at index 1 is set and then cleared by "b", then index
      // 3 is set and index 4 leaves it, giving index 3.
      if (trailing == 0 || *out == nullptr) *out = p;
    } else if (trailing != 0) {
      *out = nullptr;
    }
  }
}

void StrFindLastOf(const char* text, const char* delimiters, uint32_t count, const char** out) {
  StrFindDelimiter(text, delimiters, count, out, 0);
}

void StrFindTrailingDelims(const char* text, const char* delimiters, uint32_t count,
                           const char** out) {
  StrFindDelimiter(text, delimiters, count, out, 1);
}

void StrTrimTrailingSeparators(char* text) {
  static constexpr char kSeparators[] = {' ', '\t', '\\', '/'};
  const char* run;
  // sizeof gives 4 because the array has no terminator, so NUL never counts as a separator.
  StrFindTrailingDelims(text, kSeparators, sizeof kSeparators, &run);
  if (run != nullptr) text[run - text] = '\0';
}
