// Files with the semantics the system's code relies on:
// - rename never replaces an existing target (RenameNoReplace); an atomic
//   replace is a separate, explicit call (ReplaceFile);
// - copy with fail-if-exists creates the target exclusively;
// - wildcard listing matches "*" and "?" without regard to case and lists
//   files only, never directories;
// - temporary files are created exclusively, mode 0600, in a named folder;
// - sharing modes are not emulated.
// Every failure sets the thread's last error (win32_error.h) from errno and
// returns the failure value the function names. Handles are file
// descriptors opened with O_CLOEXEC; reads and writes retry EINTR.
// Thread-safe: no state of its own.
#ifndef PLATFORM_OS_FILE_H_
#define PLATFORM_OS_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using FileHandle = int;
inline constexpr FileHandle kInvalidFile = -1;

enum class FileAccess { kRead, kWrite, kReadWrite };
enum class FileDisposition {
  kOpenExisting,  // fails with 2 when missing
  kCreateAlways,  // creates or truncates
  kCreateNew,     // fails with 80 when it exists
  kOpenAlways,    // opens or creates, never truncates
};
enum class SeekOrigin { kBegin, kCurrent, kEnd };

// Opens `path`; new files get `mode` (before the umask). -1 on failure.
[[nodiscard]] FileHandle FileOpen(const std::string& path, FileAccess access,
                                  FileDisposition disposition, uint32_t mode = 0644);
// Closes the handle; false on failure (the handle is gone either way).
bool FileClose(FileHandle h);

// Reads up to `cb` bytes at the current position; returns the bytes read
// (fewer only at the end of the file) or -1.
[[nodiscard]] int64_t FileRead(FileHandle h, void* buf, size_t cb);
// Writes all `cb` bytes at the current position; returns cb or -1.
[[nodiscard]] int64_t FileWrite(FileHandle h, const void* buf, size_t cb);
// The same at an absolute offset, leaving the position alone.
[[nodiscard]] int64_t FileReadAt(FileHandle h, void* buf, size_t cb, uint64_t offset);
[[nodiscard]] int64_t FileWriteAt(FileHandle h, const void* buf, size_t cb, uint64_t offset);
// The new position, or -1.
[[nodiscard]] int64_t FileSeek(FileHandle h, int64_t distance, SeekOrigin origin);
// Size in bytes, or -1.
[[nodiscard]] int64_t FileSize(FileHandle h);
bool FileTruncate(FileHandle h, uint64_t size);
bool FileSync(FileHandle h);

// FileOpen without following a link at the path: a link there (dangling
// or not) is refused with 5 (80 with kCreateNew, as any entry), never
// followed nor created through, and so is anything but a regular file (a
// pipe does not make the open wait). -1 on failure.
[[nodiscard]] FileHandle FileOpenNoFollow(const std::string& path, FileAccess access,
                                          FileDisposition disposition, uint32_t mode = 0644);

// Opens `path` for appending (O_APPEND: each write lands whole at the end)
// without following a link: a link or anything but a regular file at the
// path is refused with 5. A file it makes gets exactly `mode`, whatever
// the umask. -1 on failure.
[[nodiscard]] FileHandle FileOpenAppend(const std::string& path, uint32_t mode);

// Whole-file conveniences. ReadWholeFile: false, with *out empty, when the
// file cannot be read; it goes through the file-operations table in force
// (file_ops.h), where it is defined. WriteWholeFile: create or truncate,
// write, close.
bool ReadWholeFile(const std::string& path, std::string* out);
bool WriteWholeFile(const std::string& path, const void* buf, size_t cb);

bool DeleteFile(const std::string& path);
// Renames; fails with 80 (kErrorFileExists) when `to` exists.
bool RenameNoReplace(const std::string& from, const std::string& to);
// Renames over an existing `to` atomically.
bool ReplaceFile(const std::string& from, const std::string& to);
// Copies the bytes. A target it creates takes the source's permission bits
// and, where the account may give a file away, its owner; an existing
// target keeps its own. With `failIfExists` the target is created
// exclusively (80 when it exists). Copying a file onto itself (by its own
// name, a hard link or links on either side: the open files are compared)
// fails with 32 and leaves it alone. A failed copy removes a target this
// call created, never one that existed. Goes through the file-operations
// table in force (file_ops.h), where it is defined.
bool CopyFile(const std::string& from, const std::string& to, bool failIfExists);

enum class PathKind { kMissing, kFile, kDirectory, kOther, kUnknown };
// kUnknown when the inquiry itself fails for another reason than absence.
[[nodiscard]] PathKind GetPathKind(const std::string& path);

// Modes of the folders this layer makes, set exactly whatever the umask:
// private to the owner, or readable by everyone and writable by the owner.
inline constexpr uint32_t kPrivateDirectoryMode = 0700;
inline constexpr uint32_t kPublicDirectoryMode = 0755;

// Creates one folder with exactly `mode`; fails with 183 when it exists.
bool CreateDirectory(const std::string& path, uint32_t mode = kPrivateDirectoryMode);
// Creates the folder and its missing parents, each new one with exactly
// `mode` (folders that exist keep theirs); true when it exists afterwards.
bool CreateDirectories(const std::string& path, uint32_t mode = kPrivateDirectoryMode);

// Whether a file or folder of owner `uid` and mode `mode` can be changed by
// nobody but its owner and root: owned by root or by the calling process's
// effective user, with no write bit for the group or others.
[[nodiscard]] bool IsOwnerOnlyWritable(uint32_t uid, uint32_t mode);
bool RemoveDirectory(const std::string& path);
bool SetFileMode(const std::string& path, uint32_t mode);
// Adds the owner's write bit to the regular file at `path` itself, keeping
// the rest of its mode; a link (never followed) or anything but a regular
// file is refused with 5.
bool AddOwnerWrite(const std::string& path);

// What the entry `path` itself is, a link never followed: true when it
// names nothing (ENOENT) or a regular file, for `IsRegularFileOrMissing`;
// true when the folder has such an entry at all (a dangling link counts),
// for `EntryExists`.
[[nodiscard]] bool IsRegularFileOrMissing(const std::string& path);
[[nodiscard]] bool EntryExists(const std::string& path);
// True when `path` names a regular file (no link) and it is the file open
// as `h`, so nothing was put in its place between a check and an open.
[[nodiscard]] bool IsOpenFileAt(FileHandle h, const std::string& path);
// True when the open file belongs to the calling process's effective user
// (a file another account made is refused by callers that must trust it).
[[nodiscard]] bool IsOwnFile(FileHandle h);
// True when the two handles are open on one file (device and inode).
[[nodiscard]] bool IsSameOpenFile(FileHandle a, FileHandle b);
// Gives the open file `to` the owner and permission bits of the open file
// `like`. An account that may not give a file away (EPERM) keeps the mode
// at least. False with the last error set otherwise.
bool CopyModeAndOwner(FileHandle like, FileHandle to);
// Clears the open file's permission bits for other accounts (read, write,
// search); nothing to do is success. False with the last error set.
bool DropOtherAccess(FileHandle h);
// The time of the open file's last change of content, seconds since 1970
// UTC. False (last error set) when it cannot be had.
bool FileModifiedTime(FileHandle h, int64_t* seconds);

// "*" matches any run, "?" one character; ASCII letters match without
// regard to case.
[[nodiscard]] bool WildcardMatch(std::string_view pattern, std::string_view name);

// Lists the files (regular files, links to them included; never folders)
// of the folder part of `pattern` whose names match its last component,
// in the folder's own order. The folder part may use "/" or "\"; a
// pattern without one lists ".". On failure returns false with the last
// error 3 (folder missing) or another number.
bool ListFiles(const std::string& pattern, std::vector<std::string>* names);
// The folder ListFiles lists for `pattern`, with "/" for every "\\": "."
// for a pattern without one, "/" for one just below the root.
[[nodiscard]] std::string WildcardFolder(std::string_view pattern);

// Creates a fresh file "<dir>/<prefix>XXXXXX" exclusively with mode 0600
// and returns its handle (open read/write) and its path; -1 on failure.
[[nodiscard]] FileHandle CreateTempFile(const std::string& dir, std::string_view prefix,
                                        std::string* path);

// Joins with "/" unless `dir` is empty or already ends in "/" or "\".
[[nodiscard]] std::string JoinPath(std::string_view dir, std::string_view name);

// Owns a handle; closes it when it dies.
class UniqueFile {
 public:
  UniqueFile() = default;
  explicit UniqueFile(FileHandle h) : h_(h) {}
  ~UniqueFile() { reset(); }
  UniqueFile(UniqueFile&& o) noexcept : h_(o.release()) {}
  UniqueFile& operator=(UniqueFile&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;

  [[nodiscard]] FileHandle get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != kInvalidFile; }
  FileHandle release() {
    FileHandle h = h_;
    h_ = kInvalidFile;
    return h;
  }
  void reset(FileHandle h = kInvalidFile) {
    if (h_ != kInvalidFile) FileClose(h_);
    h_ = h;
  }

 private:
  FileHandle h_ = kInvalidFile;
};

}  // namespace platform

#endif  // PLATFORM_OS_FILE_H_
