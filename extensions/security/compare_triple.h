// Matching a three-part class string ("body|name|version") against a
// pattern whose empty parts match anything.
#ifndef EXTENSIONS_SECURITY_COMPARE_TRIPLE_H_
#define EXTENSIONS_SECURITY_COMPARE_TRIPLE_H_

#include <cstdint>
#include <string_view>

namespace varnel {

inline constexpr uint32_t kTripleMatch = 0;
inline constexpr uint32_t kTripleNotThreePart = 1;  // a side without exactly two "|"
inline constexpr uint32_t kTripleMismatch = 2;

// Each part of `pattern` that is not empty must equal the value's part of
// the same place (ASCII letters folded when `ignoreCase`). The texts carry
// no terminator.
uint32_t CompareTriple(std::string_view value, std::string_view pattern, bool ignoreCase);

}  // namespace varnel

#endif  // EXTENSIONS_SECURITY_COMPARE_TRIPLE_H_
