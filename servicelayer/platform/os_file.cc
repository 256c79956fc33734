#include "servicelayer/platform/os_file.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/file.h"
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
  return gDbPath.c_str();
}

bool OsIsDatabasePath(const char* path) {
  std::lock_guard<std::mutex> lock(gDbPathMutex);
  return path != nullptr && !gDbPath.empty() && gDbPath == path;
}

OsFile OsCreateFile(const char* path) {
  return platform::FileOpen(path, platform::FileAccess::kReadWrite,
                            platform::FileDisposition::kCreateAlways);
}

OsFile OsOpenFile(const char* path) {
  platform::FileAccess access =
      OsIsDatabasePath(path) ? platform::FileAccess::kRead : platform::FileAccess::kReadWrite;
  return platform::FileOpen(path, access, platform::FileDisposition::kOpenExisting);
}

int OsCloseFile(OsFile h) {
  if (h != kOsInvalidFile) platform::FileClose(h);
  return 0;
}

int OsDeleteFile(const char* path) { return platform::DeleteFile(path) ? 1 : 0; }

int OsCopyFile(const char* from, const char* to, int failIfExists) {
  return platform::CopyFile(from, to, failIfExists != 0) ? 1 : 0;
}

int OsMoveFile(const char* from, const char* to) {
  return platform::RenameNoReplace(from, to) ? 0 : 1;
}

int OsReadFile(OsFile h, void* buffer, uint32_t count, uint32_t* cbRead) {
  int64_t n = platform::FileRead(h, buffer, count);
  if (cbRead != nullptr) *cbRead = n < 0 ? 0 : static_cast<uint32_t>(n);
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
  return platform::FileSeek(h, distance, origin);
}

int64_t OsFileSize(OsFile h) { return platform::FileSize(h); }

uint32_t OsWriteWholeFile(const char* path, const void* buffer, uint32_t size) {
  return platform::WriteWholeFile(path, buffer, size) ? 0 : kSlErrFileError;
}

char* OsTempFileName(const char* dir) {
  std::string path;
  platform::UniqueFile f(
      platform::CreateTempFile(dir != nullptr && *dir != '\0' ? dir : ".", "", &path));
  if (!f.valid() || path.size() >= kOsTempNameSize) {
    if (f.valid()) platform::DeleteFile(path);
    return nullptr;
  }
  auto* name = static_cast<char*>(MemAlloc(kOsTempNameSize, kMemPool));
  if (name == nullptr) {
    platform::DeleteFile(path);
    return nullptr;
  }
  std::memset(name, 0, kOsTempNameSize);
  std::memcpy(name, path.data(), path.size());
  return name;
}

int OsCopyFileData(OsFile from, OsFile to) {
  int64_t saved = platform::FileSeek(from, 0, platform::SeekOrigin::kCurrent);
  if (saved < 0 || platform::FileSeek(from, 0, platform::SeekOrigin::kBegin) < 0) return 0;
  auto* buf = static_cast<uint8_t*>(MemAlloc(kOsCopyBlock, kMemPool));
  int ok = buf != nullptr ? 1 : 0;
  while (ok) {
    int64_t n = platform::FileRead(from, buf, kOsCopyBlock);
    if (n < 0) {
      ok = 0;
      break;
    }
    if (n > 0 && platform::FileWrite(to, buf, static_cast<size_t>(n)) < 0) ok = 0;
    if (n < static_cast<int64_t>(kOsCopyBlock)) break;
  }
  MemFreeIfSet(buf);
  if (platform::FileSeek(from, saved, platform::SeekOrigin::kBegin) < 0) ok = 0;
  return ok;
}
