/*
 * Builds case-insensitive comparison and search on U16FoldChar, folding one unit at a time with no
 * allocation except in U16ToLower.
 */
#include "platform/com/utf16.h"

namespace platform {

std::u16string U16ToLower(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = U16FoldChar(c);
  return out;
}

int U16CompareNoCase(std::u16string_view a, std::u16string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    char16_t x = U16FoldChar(a[i]);
    char16_t y = U16FoldChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // Example: "ab" against "ABC" matches over two folded units, so the shorter sorts first and -1
  // is returned.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool U16EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && U16CompareNoCase(a, b) == 0;
}

size_t U16Find(std::u16string_view text, std::u16string_view needle) { return text.find(needle); }

size_t U16FindNoCase(std::u16string_view text, std::u16string_view needle) {
  if (needle.size() > text.size()) return std::u16string_view::npos;
  // Tries each start in turn; an empty needle matches at once at 0.
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() && U16FoldChar(text[i + j]) == U16FoldChar(needle[j])) ++j;
    if (j == needle.size()) return i;
  }
  return std::u16string_view::npos;
}

}  // namespace platform
