// Small file helpers the service layer and its libraries share. Texts
// returned as "new" come from the standard heap; the caller frees them with
// std::free. No state; safe on any thread.
#ifndef COMMON_FILE_UTIL_H_
#define COMMON_FILE_UTIL_H_

#include <cstdint>

// The mode that makes a file writable for its owner and group.
inline constexpr uint32_t kFileModeWritable = 0664;

// 0 only when the system says the path does not exist; 1 otherwise (a
// failed inquiry counts as existing).
[[nodiscard]] int FileExists(const char* path);
// 0 or -1.
int FileDelete(const char* path);
// The part after the last "\" or "/"; the path itself when it has neither;
// null for null.
[[nodiscard]] const char* FileBaseName(const char* path);
// 0 created, 183 it already exists, -1 another failure.
int DirCreate(const char* path);
// 0 or -1.
int FileChmod(const char* path, uint32_t mode);
// Makes the file at `path` writable for its owner, the rest of its mode as
// it was; never through a link (a link, or anything but a regular file,
// gives -1 and is left alone). 0 or -1.
int FileMakeWritable(const char* path);
// A new text: the folder part of `path` up to and including its last "\"
// or "/" (nothing when it has none; null counts as empty), then `name`.
// Null when out of memory.
[[nodiscard]] char* PathJoin(const char* path, const char* name);

struct DirWalkContext {
  uint32_t code;   // the callback's to use
  uint32_t count;  // files met so far
};
// Returns 0 to stop the walk.
using DirWalkCallback = int (*)(const char* path, DirWalkContext* context);

enum DirWalkStatus : int {
  kDirWalkDone = 0,
  kDirWalkNoMemory = 1,
  kDirWalkNoDirectory = 2,
  kDirWalkStopped = 3,
  kDirWalkFailed = 4,
};
// Calls `callback` with the path of each file (never a folder) that the
// wildcard `pattern` ("dir/*.mif" or "dir\\*.mif", case-insensitive)
// matches: the pattern's folder part, "\\" made "/", then "/" and the
// name; the bare name for a pattern without a folder. Counts them in
// context->count (set to 0 first).
[[nodiscard]] int DirWalk(const char* pattern, DirWalkCallback callback, DirWalkContext* context);

#endif  // COMMON_FILE_UTIL_H_
