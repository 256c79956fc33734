// The file-operations table: every file the service layer, the MIF
// compiler and the tools open, read, write, sync, truncate, rename, remove,
// lock or list goes through the one table installed here, so that a test
// can put a table of its own underneath them all (one that fails the n-th
// call, one that forgets what was never synced).
//
// The default table is the real Linux implementation: the calls of
// file.h, plus the few this table adds (syncing a folder, a hard link,
// an advisory lock). A table has the semantics of those calls, including
// the thread's last error on failure.
//
// Versioning: `version` tells how many members a table fills; members are
// only ever appended, so a table written for an older version keeps
// working. Install only a table whose version is at least
// kFileOpsVersion (SetFileOps refuses an older one).
//
// Thread-safety: the current table is read atomically; a table must stay
// alive, and its functions must be safe on any thread, while installed.
#ifndef PLATFORM_OS_FILE_OPS_H_
#define PLATFORM_OS_FILE_OPS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/file.h"

namespace platform {

inline constexpr uint32_t kFileOpsVersion = 2;
// The mode of a file made by `open` where the caller has no other (before
// the umask), as FileOpen's default.
inline constexpr uint32_t kNewFileMode = 0644;

enum class FileLockKind { kShared, kExclusive };

struct FileOps {
  uint32_t version = kFileOpsVersion;

  FileHandle (*open)(const std::string& path, FileAccess access, FileDisposition disposition,
                     uint32_t mode) = nullptr;
  bool (*close)(FileHandle h) = nullptr;
  int64_t (*read)(FileHandle h, void* buf, size_t cb) = nullptr;
  int64_t (*write)(FileHandle h, const void* buf, size_t cb) = nullptr;
  int64_t (*readAt)(FileHandle h, void* buf, size_t cb, uint64_t offset) = nullptr;
  int64_t (*writeAt)(FileHandle h, const void* buf, size_t cb, uint64_t offset) = nullptr;
  int64_t (*seek)(FileHandle h, int64_t distance, SeekOrigin origin) = nullptr;
  int64_t (*size)(FileHandle h) = nullptr;
  // Makes the file's bytes durable (fsync).
  bool (*sync)(FileHandle h) = nullptr;
  bool (*truncate)(FileHandle h, uint64_t size) = nullptr;
  // Renames without replacing (80 when `to` exists).
  bool (*rename)(const std::string& from, const std::string& to) = nullptr;
  // Renames over an existing `to` atomically.
  bool (*replace)(const std::string& from, const std::string& to) = nullptr;
  // A second name for the file; fails with 80 when `to` exists.
  bool (*link)(const std::string& from, const std::string& to) = nullptr;
  bool (*remove)(const std::string& path) = nullptr;
  // Makes the folder's entries (creates, renames, removes) durable.
  bool (*syncDir)(const std::string& dir) = nullptr;
  // Takes an advisory whole-file lock without waiting: false with 33
  // (kErrorLockViolation) when another open file description holds a
  // conflicting one. Released by unlock or by closing the handle.
  bool (*lock)(FileHandle h, FileLockKind kind) = nullptr;
  bool (*unlock)(FileHandle h) = nullptr;
  // ListFiles of file.h.
  bool (*list)(const std::string& pattern, std::vector<std::string>* names) = nullptr;
  // CreateTempFile of file.h.
  FileHandle (*createTemp)(const std::string& dir, std::string_view prefix,
                           std::string* path) = nullptr;
  // Version 2. FileOpenNoFollow of file.h: `open` that refuses (5) a
  // link at the path, or anything but a regular file, instead of following
  // or opening it.
  FileHandle (*openNoFollow)(const std::string& path, FileAccess access,
                             FileDisposition disposition, uint32_t mode) = nullptr;
};

// The real implementation.
[[nodiscard]] const FileOps& DefaultFileOps();
// The table in force.
[[nodiscard]] const FileOps& Fs();
// Installs `ops` (null: the default) and returns the table it replaces.
// Refuses (returns null, nothing changes) a table of an older version or
// with a member unset.
const FileOps* SetFileOps(const FileOps* ops);

// Conveniences on the table in force.
// The folder part of `path` ("." when it has none).
[[nodiscard]] std::string FolderOf(const std::string& path);
// Syncs the folder that holds `path`.
bool SyncFolderOf(const std::string& path);
// Renames `from` over `to` and syncs the folder of `to` (and of `from`
// when it differs), so that the replacement survives a power cut. The
// caller has synced the bytes of `from`.
bool DurableReplace(const std::string& from, const std::string& to);
// The same for a rename that must not replace.
bool DurableRename(const std::string& from, const std::string& to);
// Writes `pieces` pieces of `pieceSize` bytes each, contiguous in buf, at
// `offset` on, in order: through the default table as one write, through
// any other as one writeAt per piece, so that a table that counts, fails or
// cuts calls meets every piece as the write of its own it would have been.
// Returns how many pieces were written whole (all of them on success).
size_t WritePiecesAt(FileHandle h, const void* buf, size_t pieceSize, size_t pieces, uint64_t offset);

}  // namespace platform

#endif  // PLATFORM_OS_FILE_OPS_H_
