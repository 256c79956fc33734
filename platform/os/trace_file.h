// Diagnostic files in the INI shape, written by appending: each write adds
// one "[section]" header and its "key=value" lines at the end of the file,
// so a write costs the same however long the file is. A section name may
// thus stand several times; a reader takes the sections of a name in file
// order, a later value of a key replacing an earlier one
// (TraceReadSection).
//
// The file is bounded: a write that would take it past `maxBytes` first
// renames it to "<path>.1" (replacing an older one) and starts a new file.
// A link, or anything but a regular file, at the path is never written
// through. New files get mode 0600.
//
// Thread-safe: one lock per process around each write and rotation. Other
// processes' appends land whole (O_APPEND, one write each).
#ifndef PLATFORM_OS_TRACE_FILE_H_
#define PLATFORM_OS_TRACE_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/profile.h"

namespace platform {

inline constexpr uint64_t kTraceFileDefaultMaxBytes = 1024 * 1024;

// A section that every file begun by a rotation starts with, so that what
// a file says once at its start stays in each later one.
struct TraceHead {
  std::string section;
  ProfileEntries entries;
};

// Appends the section with `entries`; when the write begins a new file
// after a rotation, `head` (when given) comes first, in the same write.
// Returns false with the thread's last error set: 87 for a name or value
// that the format cannot hold (a line end, a section name with "]", an
// empty key or one with "="; the head's too), else that of the file
// operations; nothing is written then.
[[nodiscard]] bool TraceAppendSection(const std::string& path, std::string_view section,
                                      const ProfileEntries& entries,
                                      uint64_t maxBytes = kTraceFileDefaultMaxBytes,
                                      const TraceHead* head = nullptr);

// Every key of every section named `section` (ASCII case ignored), in the
// order keys first appear, each with its last value. Empty when the file
// or the section is missing.
[[nodiscard]] ProfileEntries TraceReadSection(const std::string& path, std::string_view section);

// The rotated file of `path`: "<path>.1".
[[nodiscard]] std::string TraceRotatedPath(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_OS_TRACE_FILE_H_
