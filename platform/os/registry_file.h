// The machine registry's storage: the key tree in memory and its `.reg`
// text form.
//
// Text form. Reading accepts "Windows Registry Editor Version 5.00" (hex(1),
// hex(2) and hex(7) data are UTF-16LE) and "REGEDIT4" (the same data are
// single-byte ISO-8859-1 text, and so is the rest of a REGEDIT4 file, quoted
// strings included); a file saved as UTF-16LE with its byte-order mark is
// read too. Only HKEY_LOCAL_MACHINE is kept; keys of other roots and their
// values are ignored. A line that does not parse (a bad value, a key header
// without "]", a key name over 255 bytes, a value outside any key) is
// skipped and reported, so that a caller never rewrites a file it could
// not read whole. Writing always gives
// the 5.00 form in UTF-8, keys in case-insensitive order, values in the order
// they were set.
//
// In memory, text data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are UTF-8 with
// their NUL terminators, as the registry API hands them out.
//
// The file itself is read and replaced through locked_file.h.
//
// Everything here is safe on any thread; the tree types are plain values with
// no locking of their own.
#ifndef PLATFORM_OS_REGISTRY_FILE_H_
#define PLATFORM_OS_REGISTRY_FILE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::regfile {

// Orders names without regard to ASCII case; accepts std::string_view keys.
struct NoCaseLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

struct Value {
  std::string name;  // empty: the key's default value
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct Key {
  std::string name;           // spelling as first created
  std::vector<Value> values;  // in the order they were first set
  std::map<std::string, std::unique_ptr<Key>, NoCaseLess> subkeys;
};

// Splits "A\B\C" into its names. An empty path gives no names; one trailing
// "\" is allowed. Returns false (and leaves *names unspecified) for an empty
// name inside the path, a name longer than 255 bytes, or a control character.
[[nodiscard]] bool SplitKeyPath(std::string_view path, std::vector<std::string>* names);
// Whether `name` can be stored as a value name (no control characters).
[[nodiscard]] bool IsValidValueName(std::string_view name);

// The key at `path` below `root`, or null.
[[nodiscard]] Key* FindKey(Key& root, std::span<const std::string> path);
// The key at `path`, created with every missing key on the way.
Key* CreateKey(Key& root, std::span<const std::string> path);
// Removes the key at a non-empty `path` with its subtree; false when missing.
bool DeleteKey(Key& root, std::span<const std::string> path);

[[nodiscard]] Value* FindValue(Key& key, std::string_view name);
// The same on a tree that is not to be changed.
[[nodiscard]] const Key* FindKey(const Key& root, std::span<const std::string> path);
[[nodiscard]] const Value* FindValue(const Key& key, std::string_view name);
// Replaces the data of an existing value (keeping its spelling and place) or
// appends a new one.
void SetValue(Key& key, std::string_view name, uint32_t type, std::vector<uint8_t> data);
bool DeleteValue(Key& key, std::string_view name);

// The first line of a text that does not parse: its number (from 1; 0 when
// every line parsed) and the line as read.
struct ParseError {
  size_t line = 0;
  std::string text;
};

// The tree described by `text` (HKEY_LOCAL_MACHINE itself is the root),
// without the lines that do not parse; *error (when given) tells the first.
[[nodiscard]] Key ParseRegText(std::string_view text, ParseError* error = nullptr);
// The 5.00 text of the tree.
[[nodiscard]] std::string FormatRegText(const Key& root);

}  // namespace platform::regfile

#endif  // PLATFORM_OS_REGISTRY_FILE_H_
