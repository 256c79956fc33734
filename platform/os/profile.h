// INI profile files with the original's semantics.
//
// A file is a sequence of lines: "[section]" headers, "key=value" lines,
// comments (";") and anything else. Section and key names compare without
// regard to ASCII case and are trimmed of blanks; a value read is trimmed at
// both ends and keeps its inner spacing. When a name occurs twice, the first
// occurrence counts. Rewriting keeps every other line as it stands, the order
// of sections and keys, and the file's line ends ("\r\n" or "\n"); a new key
// goes after the last non-blank line of its section, a new section at the
// end of the file.
//
// Every change re-reads the file under the writers' lock and replaces it
// atomically and durably, so writers in any number of processes lose
// nothing; links, odd files and files others can change are refused (see
// locked_file.h).
// Thread-safe. A missing file reads as empty; a read that fails reads as
// empty too. Writes return false with the thread's last error set: 87 for a
// name or value that the format cannot hold (a line end, a section name with
// "]", a key that is empty, holds "=" or starts with "[" or ";"), else that
// of the file operations.
#ifndef PLATFORM_OS_PROFILE_H_
#define PLATFORM_OS_PROFILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using ProfileEntries = std::vector<std::pair<std::string, std::string>>;

// The value of `key` in `section`, else `defaultValue`.
[[nodiscard]] std::string ProfileGetString(const std::string& path, std::string_view section,
                                           std::string_view key, std::string_view defaultValue);

// The value read as an unsigned decimal number (a leading "-" negates it,
// modulo 2^32; reading stops at the first other character, no digit gives
// 0); `defaultValue` when the key is missing.
[[nodiscard]] uint32_t ProfileGetInt(const std::string& path, std::string_view section,
                                     std::string_view key, uint32_t defaultValue);

// Sets `key` to `value`, adding the section or key when missing. A null
// `value` deletes the key; a null `key` deletes the section with all its
// lines.
[[nodiscard]] bool ProfileSetString(const std::string& path, std::string_view section,
                                    std::optional<std::string_view> key,
                                    std::optional<std::string_view> value);

// The key/value pairs of `section` in file order; empty when missing.
[[nodiscard]] ProfileEntries ProfileGetSection(const std::string& path, std::string_view section);

// Makes the section's lines exactly "key=value" for each entry, in order
// (comments inside it go too); a missing section is added at the end.
[[nodiscard]] bool ProfileReplaceSection(const std::string& path, std::string_view section,
                                         const ProfileEntries& entries);

// The names of the sections in file order, each once, as first spelled.
[[nodiscard]] std::vector<std::string> ProfileSectionNames(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_OS_PROFILE_H_
