// Text files that several processes read and change: the registry
// stand-in and INI profile files, both configuration the service trusts.
//
// Writers serialise on an exclusive flock of a lock file beside the file,
// "<dir>/.<name>.lock", mode 0600, owned by the writer: an account that may
// not write the file cannot open it, so cannot hold it either. A writer
// waits at most LockedFileWaitMs() for it and then fails with 1460. Under
// the lock it re-reads the file, writes the new text to a temporary file
// "<dir>/.<name>.tmp-XXXXXX", syncs it, renames it over the old one and
// syncs the folder; temporary files left there by a writer that died are
// removed first. Readers take no lock: every version of the file they can
// open is whole.
//
// What is refused, with 5 (and, for an untrusted file, an event of
// platform_events.h, once per path and reason in a process): a path that is
// a symbolic link, or anything but a regular file; a file writable by
// anyone but its owner and root, or owned by another user than root and
// the caller; a lock file that is not a private regular file of the
// caller. A missing file reads as empty.
//
// Safe on any thread.
#ifndef PLATFORM_OS_LOCKED_FILE_H_
#define PLATFORM_OS_LOCKED_FILE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// How long a writer waits for the lock of another writer.
inline constexpr uint32_t kLockedFileWaitMs = 10000;

// The lines of `text` without their ends ("\n" or "\r\n"); a last line
// without an end counts, an empty text has no lines.
[[nodiscard]] std::vector<std::string_view> SplitLines(std::string_view text);

// Reads the whole file at `path` into *text. A missing file reads as empty
// and succeeds. Returns a Win32 error number; *text is empty on failure.
[[nodiscard]] uint32_t ReadLockedFile(const std::string& path, std::string* text);

// Which version of a file was read: its device, inode, size and change
// times. Writers always replace the file (a new inode), so an equal stamp
// means the same text.
struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};
// ReadLockedFile that gives the stamp of what it read (*stamp; a missing
// file has the zero stamp). When `known` is given and equals the file's
// stamp, the text is not read: *unchanged is true and *text left empty.
[[nodiscard]] uint32_t ReadLockedFileStamped(const std::string& path, const FileStamp* known,
                                             FileStamp* stamp, std::string* text,
                                             bool* unchanged);

// Under the writers' lock, reads the file at `path` (missing: empty), lets
// `edit` change the text, and when `edit` returns 0 and changed it, replaces
// the file atomically and durably (the new file keeps the old one's
// permission bits without group or other write, 0644 for a new file;
// missing folders are made 0755). Returns `edit`'s error, 1460 when the
// lock stays taken, or the Win32 error of the file operations; on failure
// the file is as before.
[[nodiscard]] uint32_t UpdateLockedFile(const std::string& path,
                                        const std::function<uint32_t(std::string& text)>& edit);

// The lock file of `path`.
[[nodiscard]] std::string LockedFileLockPath(const std::string& path);

// The writers' wait; tests shorten it (0 restores kLockedFileWaitMs).
[[nodiscard]] uint32_t LockedFileWaitMs();
void SetLockedFileWaitMsForTesting(uint32_t ms);

// Test hook: called with "sync", "rename" and "syncdir" and the path
// concerned as a replace goes through those steps; a false return fails
// that step. Null restores the plain steps.
using LockedFileStepHook = bool (*)(const char* step, const std::string& path);
void SetLockedFileStepHookForTesting(LockedFileStepHook hook);

}  // namespace platform

#endif  // PLATFORM_OS_LOCKED_FILE_H_
