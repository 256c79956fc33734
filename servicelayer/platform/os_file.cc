/*
 * Wraps the platform file system in the service layer's return conventions and keeps the database
 * path under a mutex, so that an ordinary open of that path is read-only. It also opens lock files
 * exclusively without following links, reserves temporary names and copies one open file's data
 * into another.
 */
#include "servicelayer/platform/os_file.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/win32_error.h"
#include "servicelayer/platform/memory.h"

namespace {

std::mutex gDbPathMutex;
std::string gDbPath;  // guarded by gDbPathMutex

}  // namespace

void OsSetDatabasePath(const char* path) {
  std::lock_guard<std::mutex> lock(gDbPathMutex);
  gDbPath = path != nullptr ? path : "";
}

const char* OsDatabasePath() {
  std::lock_guard<std::mutex> lock(gDbPathMutex);
  // The pointer goes into the stored string, so it changes when OsSetDatabasePath stores a new
  // path.
  return gDbPath.c_str();
}

bool OsIsDatabasePath(const char* path) {
  std::lock_guard<std::mutex> lock(gDbPathMutex);
  // An empty stored path matches nothing, so no path is opened read-only until one is set.
  return path != nullptr && !gDbPath.empty() && gDbPath == path;
}

OsFile OsCreateFile(const char* path) {
  return platform::Fs().open(path, platform::FileAccess::kReadWrite,
                            platform::FileDisposition::kCreateAlways, platform::kNewFileMode);
}

OsFile OsCreateNewFile(const char* path) {
  return platform::Fs().open(path, platform::FileAccess::kReadWrite,
                            platform::FileDisposition::kCreateNew, platform::kNewFileMode);
}

OsFile OsOpenFile(const char* path) {
  platform::FileAccess access =
      OsIsDatabasePath(path) ? platform::FileAccess::kRead : platform::FileAccess::kReadWrite;
  return platform::Fs().open(path, access, platform::FileDisposition::kOpenExisting, platform::kNewFileMode);
}

int OsCloseFile(OsFile h) {
  if (h != kOsInvalidFile) platform::Fs().close(h);
  return 0;
}

int OsDeleteFile(const char* path) { return platform::Fs().remove(path) ? 1 : 0; }

int OsCopyFile(const char* from, const char* to, int failIfExists) {
  return platform::CopyFile(from, to, failIfExists != 0) ? 1 : 0;
}

int OsMoveFile(const char* from, const char* to) {
  // Unlike OsDeleteFile, 0 means success here and 1 failure.
  return platform::Fs().rename(from, to) ? 0 : 1;
}

int OsReadFile(OsFile h, void* buffer, uint32_t count, uint32_t* cbRead) {
  int64_t n = platform::Fs().read(h, buffer, count);
  if (cbRead != nullptr) *cbRead = n < 0 ? 0 : static_cast<uint32_t>(n);
  // A read of zero bytes at the end of the file still returns 1; only a platform error gives -1,
  // with *cbRead set to 0.
  return n < 0 ? -1 : 1;
}

int64_t OsSeekFile(OsFile h, int64_t distance, int method) {
  platform::SeekOrigin origin;
  switch (method) {
    case kOsSeekBegin: origin = platform::SeekOrigin::kBegin; break;
    case kOsSeekCurrent: origin = platform::SeekOrigin::kCurrent; break;
    case kOsSeekEnd: origin = platform::SeekOrigin::kEnd; break;
    default: return -1;
  }
  return platform::Fs().seek(h, distance, origin);
}

int64_t OsFileSize(OsFile h) { return platform::Fs().size(h); }

uint32_t OsWriteWholeFile(const char* path, const void* buffer, uint32_t size) {
  OsFile h = OsCreateFile(path);
  if (h == kOsInvalidFile) return kSlErrFileError;
  bool ok = platform::Fs().write(h, buffer, size) == static_cast<int64_t>(size);
  // The file is closed even after a short write, and a failure of either step gives
  // kSlErrFileError.
  ok = platform::Fs().close(h) && ok;
  return ok ? 0 : kSlErrFileError;
}

OsFile OsOpenLocked(const char* path) {
  constexpr uint32_t kLockFileMode = 0600;
  // Never through a link: whoever may plant one beside the database must
  // not make the service create or lock a file of their choosing.
  OsFile h = platform::Fs().openNoFollow(path, platform::FileAccess::kReadWrite,
                                         platform::FileDisposition::kOpenAlways, kLockFileMode);
  if (h == kOsInvalidFile) return kOsInvalidFile;
  if (!platform::Fs().lock(h, platform::FileLockKind::kExclusive)) {
    // The error is saved before the close and restored after it, so the caller sees why the lock
    // failed and not what the close left.
    uint32_t err = platform::LastError();
    platform::Fs().close(h);
    platform::SetLastError(err);
    return kOsInvalidFile;
  }
  return h;
}

bool OsSyncFile(OsFile h) { return h != kOsInvalidFile && platform::Fs().sync(h); }

bool OsSyncFolderOf(const char* path) { return path != nullptr && platform::SyncFolderOf(path); }

bool OsReplaceFile(const char* from, const char* to) { return platform::DurableReplace(from, to); }

bool OsLinkFile(const char* from, const char* to) { return platform::Fs().link(from, to); }

char* OsTempFileName(const char* dir) {
  std::string path;
  OsFile f = platform::Fs().createTemp(dir != nullptr && *dir != '\0' ? dir : ".", "", &path);
  if (f == kOsInvalidFile) return nullptr;
  platform::Fs().close(f);
  // The name and its terminator must fit in kOsTempNameSize; a longer name's file is removed at
  // once so no unused file stays behind.
  if (path.size() >= kOsTempNameSize) {
    platform::Fs().remove(path);
    return nullptr;
  }
  auto* name = static_cast<char*>(MemAlloc(kOsTempNameSize, kMemPool));
  if (name == nullptr) {
    platform::Fs().remove(path);
    return nullptr;
  }
  // Zeroing the whole buffer terminates the name; the caller owns the buffer and frees it from
  // pool 1.
  std::memset(name, 0, kOsTempNameSize);
  std::memcpy(name, path.data(), path.size());
  return name;
}

int OsCopyFileData(OsFile from, OsFile to) {
  // The source position is saved so it can be restored afterwards; the data is written at the
  // destination's current position.
  int64_t saved = platform::Fs().seek(from, 0, platform::SeekOrigin::kCurrent);
  if (saved < 0 || platform::Fs().seek(from, 0, platform::SeekOrigin::kBegin) < 0) return 0;
  auto* buf = static_cast<uint8_t*>(MemAlloc(kOsCopyBlock, kMemPool));
  int ok = buf != nullptr ? 1 : 0;
  while (ok) {
    int64_t n = platform::Fs().read(from, buf, kOsCopyBlock);
    if (n < 0) {
      ok = 0;
      break;
    }
    if (n > 0 && platform::Fs().write(to, buf, static_cast<size_t>(n)) < 0) ok = 0;
    // A read shorter than the block is taken as the end of the file; a failed write also ends the
    // loop, through ok.
    if (n < static_cast<int64_t>(kOsCopyBlock)) break;
  }
  MemFreeIfSet(buf);
  // The position is restored even after a failure, and a failed restore also gives 0.
  if (platform::Fs().seek(from, saved, platform::SeekOrigin::kBegin) < 0) ok = 0;
  return ok;
}
