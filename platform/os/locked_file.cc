#include "platform/os/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/os/file.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

bool WriteAll(int fd, std::string_view text) {
  return FileWrite(fd, text.data(), text.size()) == static_cast<int64_t>(text.size());
}

uint32_t ReadAll(int fd, std::string* text) {
  text->clear();
  char buf[8192];
  while (true) {
    int64_t n = FileRead(fd, buf, sizeof buf);
    if (n < 0) return LastError();
    if (n == 0) return kErrorSuccess;
    text->append(buf, static_cast<size_t>(n));
  }
}

int FlockRetrying(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Opens `path` and locks it with `lockOp`, again and again until the locked
// file is still the one at `path` (a writer may have replaced it while this
// one waited). `create` makes a missing file; *created tells whether this
// call made it. An empty UniqueFile with the error in *error otherwise
// (2 when missing and not created).
UniqueFile OpenLocked(const std::string& path, int lockOp, bool create, bool* created,
                      uint32_t* error) {
  *created = false;
  while (true) {
    int fd = ::open(path.c_str(), (create ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      size_t slash = path.rfind('/');
      if (slash != std::string::npos && slash > 0) CreateDirectories(path.substr(0, slash));
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && errno == EEXIST) continue;
      *created = fd >= 0;
    }
    if (fd < 0) {
      *error = SetLastErrorFromErrno(errno);
      return UniqueFile();
    }
    UniqueFile file(fd);
    if (FlockRetrying(fd, lockOp) != 0) {
      *error = SetLastErrorFromErrno(errno);
      return UniqueFile();
    }
    struct stat held {}, now {};
    if (::fstat(fd, &held) != 0) {
      *error = SetLastErrorFromErrno(errno);
      return UniqueFile();
    }
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
      *error = kErrorSuccess;
      return file;
    }
    *created = false;
  }
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  UniqueFile d(fd);
  FileSync(d.get());
}

// Writes `text` to a temporary file beside `path` and renames it over
// `path`; the new file gets `mode`.
uint32_t ReplaceWithText(const std::string& path, std::string_view text, uint32_t mode) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpPath;
  UniqueFile tmp(CreateTempFile(dir, "." + base + ".", &tmpPath));
  if (!tmp.valid()) return LastError();
  uint32_t rc = kErrorSuccess;
  if (!WriteAll(tmp.get(), text)) {
    rc = LastError();
  } else if (::fchmod(tmp.get(), mode) != 0) {
    rc = SetLastErrorFromErrno(errno);
  } else if (!FileSync(tmp.get())) {
    rc = LastError();
  }
  tmp.reset();
  if (rc == kErrorSuccess && !ReplaceFile(tmpPath, path)) rc = LastError();
  if (rc != kErrorSuccess) {
    DeleteFile(tmpPath);
    SetLastError(rc);
    return rc;
  }
  SyncDirectory(dir);
  return kErrorSuccess;
}

}  // namespace

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}


uint32_t ReadLockedFile(const std::string& path, std::string* text) {
  text->clear();
  bool created = false;
  uint32_t rc = kErrorSuccess;
  UniqueFile file = OpenLocked(path, LOCK_SH, false, &created, &rc);
  if (!file.valid()) return rc == kErrorFileNotFound ? kErrorSuccess : rc;
  rc = ReadAll(file.get(), text);
  if (rc != kErrorSuccess) text->clear();
  return rc;
}

uint32_t UpdateLockedFile(const std::string& path,
                          const std::function<uint32_t(std::string& text)>& edit) {
  bool created = false;
  uint32_t rc = kErrorSuccess;
  UniqueFile file = OpenLocked(path, LOCK_EX, true, &created, &rc);
  if (!file.valid()) return rc;
  std::string before;
  rc = ReadAll(file.get(), &before);
  if (rc != kErrorSuccess) return rc;
  std::string after = before;
  rc = edit(after);
  if (rc == kErrorSuccess && after != before) {
    struct stat st {};
    uint32_t mode = (::fstat(file.get(), &st) == 0) ? (st.st_mode & 07777) : 0644;
    rc = ReplaceWithText(path, after, mode);
  } else if (created) {
    // Nothing was written: leave no empty file behind that this call made.
    DeleteFile(path);
  }
  return rc;
}

}  // namespace platform
