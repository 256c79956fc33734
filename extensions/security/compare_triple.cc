/*
 * Splits the value and the pattern at their two '|' separators and compares the three parts place
 * by place. Empty pattern parts are skipped. If either side lacks exactly two separators, the call
 * ends before any part is compared.
 */
#include "extensions/security/compare_triple.h"

#include <array>

#include "extensions/security/strings.h"

namespace varnel {
namespace {

// The three parts of `text`, or false when it has not exactly two "|".
bool SplitTriple(std::string_view text, std::array<std::string_view, 3>* parts) {
  const size_t first = text.find('|');
  if (first == std::string_view::npos) return false;
  const size_t second = text.find('|', first + 1);
  // A third '|' also fails the split: "a|b|c|d" is refused, while "||" gives three empty parts.
  if (second == std::string_view::npos || text.find('|', second + 1) != std::string_view::npos) {
    return false;
  }
  (*parts)[0] = text.substr(0, first);
  (*parts)[1] = text.substr(first + 1, second - first - 1);
  (*parts)[2] = text.substr(second + 1);
  return true;
}

}  // namespace

uint32_t CompareTriple(std::string_view value, std::string_view pattern, bool ignoreCase) {
  std::array<std::string_view, 3> v, p;
  if (!SplitTriple(value, &v) || !SplitTriple(pattern, &p)) return kTripleNotThreePart;
  for (size_t i = 0; i < 3; ++i) {
    // An empty pattern part matches any value part, so the pattern "||" matches every three-part
    // value.
    if (p[i].empty()) continue;
    const bool same = ignoreCase ? EqualsIgnoringCase(v[i], p[i]) : v[i] == p[i];
    if (!same) return kTripleMismatch;
  }
  return kTripleMatch;
}

}  // namespace varnel
