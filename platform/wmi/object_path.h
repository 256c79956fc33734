// Object paths: parsing every spelling a caller may use and writing the
// one canonical text.
//
// A path is [\\server\]namespace: ClassName [.Key=value[,Key=value...] |
// =@ | =value]. "\" and "/" separate server and namespace parts alike.
// Values are quoted strings (with \" and \\ escapes), numbers, TRUE or
// FALSE; blanks around "=", "," and "." are allowed. Duplicate keys and
// text after the last value are refused.
//
// Canonical text: keys sorted by name without case, each written with its
// declared spelling when the class is known; strings quoted (escaping \"
// and \\ inside), numbers bare, booleans TRUE / FALSE, a singleton "Class=@".
//
// No state; thread-safe.
#ifndef PLATFORM_WMI_OBJECT_PATH_H_
#define PLATFORM_WMI_OBJECT_PATH_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/hresult.h"

namespace platform::wmi {

struct PathKey {
  std::u16string name;
  bool quoted = false;  // a string literal (else a number or boolean)
  std::u16string text;  // unescaped string, or the number / TRUE / FALSE as written
};

struct ObjectPath {
  std::u16string server;     // empty when none was given
  std::u16string ns;         // "\" separated; empty when none was given
  std::u16string className;
  bool singleton = false;    // "Class=@"
  std::vector<PathKey> keys; // in the order written; empty for a class
};

// WBEM_E_INVALID_OBJECT_PATH for text that is no path; *out is then
// empty.
[[nodiscard]] HRESULT ParseObjectPath(std::u16string_view text, ObjectPath* out);

// Writes a key value as the canonical text does.
[[nodiscard]] std::u16string QuotePathString(std::u16string_view text);

// "Class.K=v,..." from the keys as given (sorted by name without case).
[[nodiscard]] std::u16string FormatRelPath(const ObjectPath& path);

// Namespace text with "/" turned to "\" and no leading or trailing "\".
[[nodiscard]] std::u16string NormaliseNamespace(std::u16string_view ns);

// A key that two paths of one object share whatever their spelling:
// namespace (`currentNs` when the path names none) and relative path
// folded to lower case, keys sorted, numbers in decimal; the server is
// left out (every object is local). Empty when `path` does not parse.
[[nodiscard]] std::u16string PathIdentity(std::u16string_view path, std::u16string_view currentNs);

// The decimal text of a path key number ("0x1F" -> "31", "+5" -> "5"),
// or false when it is none or does not fit in 64 bits.
[[nodiscard]] bool NormalisePathNumber(std::u16string_view text, std::u16string* out);

}  // namespace platform::wmi

#endif  // PLATFORM_WMI_OBJECT_PATH_H_
