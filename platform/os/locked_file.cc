#include "platform/os/locked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/platform_events.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

constexpr uint32_t kLockFileMode = 0600;
constexpr uint32_t kNewFileMode = 0644;
// Between two tries of a taken lock: short at first, never long.
constexpr uint32_t kLockFirstRetryMs = 1;
constexpr uint32_t kLockLongestRetryMs = 50;
constexpr std::string_view kTempInfix = ".tmp-";

std::atomic<uint32_t> gWaitMs{kLockedFileWaitMs};
std::atomic<LockedFileStepHook> gStepHook{nullptr};

bool Step(const char* step, const std::string& path) {
  LockedFileStepHook hook = gStepHook.load();
  return hook == nullptr || hook(step, path);
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

// 5, with an event the first time this process meets `path` refused for
// `reason`.
uint32_t Refuse(const std::string& path, const char* reason) {
  static std::mutex* mu = new std::mutex;
  static std::set<std::string>* reported = new std::set<std::string>;
  bool first;
  {
    std::lock_guard<std::mutex> lock(*mu);
    first = reported->insert(path + '\n' + reason).second;
  }
  if (first) ReportPlatformEvent(kEventError, kEventConfigRefused, {path, reason});
  SetLastError(kErrorAccessDenied);
  return kErrorAccessDenied;
}

// Opens the configuration file `path` for reading, refusing what must not be
// trusted. 2 when it is missing.
uint32_t OpenTrusted(const std::string& path, UniqueFile* out, struct stat* st) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is
  // refused below like every other file that is not a regular one.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ELOOP) return Refuse(path, "a symbolic link");
    return SetLastErrorFromErrno(errno);
  }
  UniqueFile file(fd);
  if (::fstat(fd, st) != 0) return SetLastErrorFromErrno(errno);
  if (!S_ISREG(st->st_mode)) return Refuse(path, "not a regular file");
  if (st->st_uid != 0 && st->st_uid != ::geteuid()) return Refuse(path, "owned by another user");
  if ((st->st_mode & S_IWOTH) != 0) return Refuse(path, "writable by others");
  if ((st->st_mode & S_IWGRP) != 0) return Refuse(path, "writable by its group");
  *out = std::move(file);
  return kErrorSuccess;
}

// Takes the writers' lock of `path`, waiting at most LockedFileWaitMs().
uint32_t LockWriters(const std::string& path, UniqueFile* out) {
  const std::string lockPath = LockedFileLockPath(path);
  const auto openLock = [&] {
    int fd;
    do {
      fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = openLock();
  if (fd < 0 && errno == ENOENT) {
    // The folder is missing: made once, then the open is tried once more.
    if (!CreateDirectories(DirOf(path), kPublicDirectoryMode)) return LastError();
    fd = openLock();
  }
  if (fd < 0) {
    if (errno == ELOOP) return Refuse(lockPath, "a symbolic link");
    return SetLastErrorFromErrno(errno);
  }
  UniqueFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SetLastErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Refuse(lockPath, "not a private lock file of this account");
  }
  // Made under a strict umask it may lack the owner's bits: the mode is exact.
  if ((st.st_mode & 0777) != kLockFileMode && ::fchmod(fd, kLockFileMode) != 0) {
    return SetLastErrorFromErrno(errno);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(gWaitMs.load());
  uint32_t pauseMs = kLockFirstRetryMs;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return SetLastErrorFromErrno(errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(kErrorTimeout);
      return kErrorTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    pauseMs = std::min(pauseMs * 2, kLockLongestRetryMs);
  }
  *out = std::move(file);
  return kErrorSuccess;
}

// Under the writers' lock no writer is at work, so every temporary file of
// `base` in `dir` was left by one that died.
void RemoveStaleTemps(const std::string& dir, const std::string& base) {
  const std::string prefix = "." + base + std::string(kTempInfix);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      ::unlinkat(dfd, e->d_name, 0);
    }
  }
  ::closedir(d);
}

// A step refused by the test hook fails with the last error it set, 1 when
// it set none.
uint32_t HookFailure() {
  uint32_t rc = LastError();
  return rc != kErrorSuccess ? rc : kErrorInvalidFunction;
}

uint32_t SyncDirectory(const std::string& dir) {
  if (!Step("syncdir", dir)) return HookFailure();
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SetLastErrorFromErrno(errno);
  UniqueFile d(fd);
  return FileSync(d.get()) ? kErrorSuccess : LastError();
}

// Writes `text` to a temporary file beside `path`, syncs it, renames it over
// `path` and syncs the folder; the new file gets `mode`.
uint32_t ReplaceWithText(const std::string& path, std::string_view text, uint32_t mode) {
  const std::string dir = DirOf(path);
  const std::string base = BaseOf(path);
  RemoveStaleTemps(dir, base);
  std::string tmpPath;
  UniqueFile tmp(CreateTempFile(dir, "." + base + std::string(kTempInfix), &tmpPath));
  if (!tmp.valid()) return LastError();
  uint32_t rc = kErrorSuccess;
  if (!WriteAll(tmp.get(), text)) {
    rc = LastError();
  } else if (::fchmod(tmp.get(), mode) != 0) {
    rc = SetLastErrorFromErrno(errno);
  } else if (!Step("sync", tmpPath)) {
    rc = HookFailure();
  } else if (!FileSync(tmp.get())) {
    rc = LastError();
  }
  tmp.reset();
  if (rc == kErrorSuccess) {
    if (!Step("rename", path)) {
      rc = HookFailure();
    } else if (!ReplaceFile(tmpPath, path)) {
      rc = LastError();
    }
  }
  if (rc != kErrorSuccess) {
    DeleteFile(tmpPath);
    SetLastError(rc);
    return rc;
  }
  // The new text is only safe once the folder entry is on disk too.
  rc = SyncDirectory(dir);
  if (rc != kErrorSuccess) SetLastError(rc);
  return rc;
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

std::string LockedFileLockPath(const std::string& path) {
  return JoinPath(DirOf(path), "." + BaseOf(path) + ".lock");
}

uint32_t LockedFileWaitMs() { return gWaitMs.load(); }

void SetLockedFileWaitMsForTesting(uint32_t ms) {
  gWaitMs.store(ms != 0 ? ms : kLockedFileWaitMs);
}

void SetLockedFileStepHookForTesting(LockedFileStepHook hook) { gStepHook.store(hook); }

uint32_t ReadLockedFile(const std::string& path, std::string* text) {
  FileStamp stamp;
  bool unchanged = false;
  return ReadLockedFileStamped(path, nullptr, &stamp, text, &unchanged);
}

uint32_t ReadLockedFileStamped(const std::string& path, const FileStamp* known,
                               FileStamp* stamp, std::string* text, bool* unchanged) {
  text->clear();
  *stamp = FileStamp{};
  *unchanged = false;
  UniqueFile file;
  struct stat st {};
  uint32_t rc = OpenTrusted(path, &file, &st);
  if (rc == kErrorFileNotFound) return kErrorSuccess;
  if (rc != kErrorSuccess) return rc;
  *stamp = FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  if (known != nullptr && *known == *stamp) {
    *unchanged = true;
    return kErrorSuccess;
  }
  rc = ReadAll(file.get(), text);
  if (rc != kErrorSuccess) text->clear();
  return rc;
}

uint32_t UpdateLockedFile(const std::string& path,
                          const std::function<uint32_t(std::string& text)>& edit) {
  UniqueFile lock;
  uint32_t rc = LockWriters(path, &lock);
  if (rc != kErrorSuccess) return rc;
  UniqueFile file;
  struct stat st {};
  std::string before;
  uint32_t mode = kNewFileMode;
  rc = OpenTrusted(path, &file, &st);
  if (rc == kErrorSuccess) {
    rc = ReadAll(file.get(), &before);
    mode = st.st_mode & 0755;
  } else if (rc == kErrorFileNotFound) {
    rc = kErrorSuccess;
  }
  if (rc != kErrorSuccess) return rc;
  file.reset();
  std::string after = before;
  rc = edit(after);
  if (rc == kErrorSuccess && after != before) rc = ReplaceWithText(path, after, mode);
  return rc;
}

}  // namespace platform
