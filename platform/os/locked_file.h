// Text files that several processes read and change: the registry
// stand-in and INI profile files. A reader takes a shared flock on the file,
// a writer an exclusive one; the writer re-reads the file under its lock,
// writes the new text to a temporary file in the same directory, syncs it
// and renames it over the old one, then syncs the directory. A lock taken on
// a file that was replaced meanwhile is dropped and taken again on the new
// file, so two writers never lose each other's change. Safe on any thread.
#ifndef PLATFORM_OS_LOCKED_FILE_H_
#define PLATFORM_OS_LOCKED_FILE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The lines of `text` without their ends ("\n" or "\r\n"); a last line
// without an end counts, an empty text has no lines.
[[nodiscard]] std::vector<std::string_view> SplitLines(std::string_view text);

// Reads the whole file at `path` under a shared lock into *text. A missing
// file reads as empty and succeeds. Returns a Win32 error number; *text is
// empty on failure.
[[nodiscard]] uint32_t ReadLockedFile(const std::string& path, std::string* text);

// Under an exclusive lock, reads the file at `path` (missing: empty), lets
// `edit` change the text, and when `edit` returns 0 and changed it, replaces
// the file atomically (the new file keeps the old one's mode, 0644 for a new
// file; missing directories are created). Returns `edit`'s error, or the
// Win32 error of the file operations; on failure the file is as before.
[[nodiscard]] uint32_t UpdateLockedFile(const std::string& path,
                                        const std::function<uint32_t(std::string& text)>& edit);

}  // namespace platform

#endif  // PLATFORM_OS_LOCKED_FILE_H_
