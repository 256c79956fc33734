#include "platform/os/eventlog_trail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/os/win32_error.h"

namespace platform {
namespace {

// The logs hold what the service reports about other accounts' requests:
// readable by the owner and the log folder's group only.
constexpr uint32_t kLogFileMode = 0640;
constexpr uint32_t kLockFileMode = 0600;
// Between two tries of a taken lock: short at first, never long.
constexpr uint32_t kLockFirstRetryMs = 1;
constexpr uint32_t kLockLongestRetryMs = 50;

// Closes a handle of the file-operations table.
class FsHandle {
 public:
  FsHandle() = default;
  explicit FsHandle(FileHandle h) : h_(h) {}
  ~FsHandle() { reset(); }
  FsHandle(const FsHandle&) = delete;
  FsHandle& operator=(const FsHandle&) = delete;
  FsHandle& operator=(FsHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.h_;
      other.h_ = kInvalidFile;
    }
    return *this;
  }
  [[nodiscard]] bool valid() const { return h_ != kInvalidFile; }
  [[nodiscard]] FileHandle get() const { return h_; }
  void reset() {
    if (h_ != kInvalidFile) (void)Fs().close(h_);
    h_ = kInvalidFile;
  }

 private:
  FileHandle h_ = kInvalidFile;
};

uint32_t Fail() {
  const uint32_t rc = LastError();
  return rc != kErrorSuccess ? rc : kErrorInvalidFunction;
}

uint32_t Refuse() {
  SetLastError(kErrorAccessDenied);
  return kErrorAccessDenied;
}

std::string LogKey(std::string_view log) {
  return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + std::string(log);
}

uint32_t MaxSizeOf(std::string_view log) {
  const auto value = RegGetDword(kRegLocalMachine, LogKey(log), kEventLogMaxSizeValue);
  return std::max(value.value_or(kEventLogDefaultMaxSize), kEventLogMinMaxSize);
}

bool RetainsAlways(std::string_view log) {
  const auto value = RegGetDword(kRegLocalMachine, LogKey(log), kEventLogRetentionValue);
  return value && *value == kEventLogRetainAlways;
}

std::string LockPath(const std::string& dir, std::string_view log) {
  return JoinPath(dir, "." + std::string(log) + ".lock");
}

// Takes `kind` of the lock file `lock`, waiting at most kEventLogLockWaitMs.
uint32_t WaitForLock(const FsHandle& lock, FileLockKind kind) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventLogLockWaitMs);
  uint32_t pauseMs = kLockFirstRetryMs;
  while (!Fs().lock(lock.get(), kind)) {
    if (LastError() != kErrorLockViolation) return Fail();
    if (std::chrono::steady_clock::now() >= deadline) {
      SetLastError(kErrorTimeout);
      return kErrorTimeout;
    }
    SleepMs(pauseMs);
    pauseMs = std::min(pauseMs * 2, kLockLongestRetryMs);
  }
  return kErrorSuccess;
}

// The writers' lock of `log`, waited for at most kEventLogLockWaitMs.
uint32_t LockLog(const std::string& dir, std::string_view log, FsHandle* out) {
  const std::string path = LockPath(dir, log);
  FsHandle lock(Fs().openNoFollow(path, FileAccess::kReadWrite, FileDisposition::kOpenAlways,
                                  kLockFileMode));
  if (!lock.valid()) return Fail();
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) return SetLastErrorFromErrno(errno);
  if (st.st_uid != ::geteuid()) return Refuse();
  if ((st.st_mode & 07777) != kLockFileMode && ::fchmod(lock.get(), kLockFileMode) != 0) {
    return SetLastErrorFromErrno(errno);
  }
  const uint32_t rc = WaitForLock(lock, FileLockKind::kExclusive);
  if (rc == kErrorSuccess) *out = std::move(lock);
  return rc;
}

// Opens the log at `path`, making it when missing (*created). Refuses a
// log another account could change.
uint32_t OpenLog(const std::string& path, FsHandle* out, bool* created) {
  *created = false;
  FsHandle file(Fs().openNoFollow(path, FileAccess::kReadWrite, FileDisposition::kOpenExisting,
                                  kLogFileMode));
  if (!file.valid() && LastError() == kErrorFileNotFound) {
    file = FsHandle(Fs().openNoFollow(path, FileAccess::kReadWrite, FileDisposition::kCreateNew,
                                      kLogFileMode));
    *created = file.valid();
  }
  if (!file.valid()) return Fail();
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return SetLastErrorFromErrno(errno);
  if (!IsOwnerOnlyWritable(st.st_uid, st.st_mode)) return Refuse();
  // Exactly the log's mode, whatever the umask; an older, wider one of
  // ours is narrowed.
  const uint32_t mode = st.st_mode & 07777;
  if (st.st_uid == ::geteuid() && mode != (mode & kLogFileMode)) {
    (void)::fchmod(file.get(), mode & kLogFileMode);
  }
  if (*created && mode != kLogFileMode) (void)::fchmod(file.get(), kLogFileMode);
  *out = std::move(file);
  return kErrorSuccess;
}

// Takes the log back to `size` bytes after a failed append.
void CutBack(const FsHandle& file, uint64_t size) {
  if (Fs().truncate(file.get(), size)) (void)Fs().sync(file.get());
}

// A log whose last line has no end (a power cut or a kill between a short
// write and its cut-back) goes back to its last line end, so the next line
// is not glued onto the torn one. *size is the log's length after.
uint32_t CutTornTail(const FsHandle& file, uint64_t* size) {
  constexpr uint64_t kChunk = 4096;
  char buf[kChunk];
  uint64_t end = *size;
  while (end > 0) {
    const uint64_t start = end > kChunk ? end - kChunk : 0;
    const auto want = static_cast<size_t>(end - start);
    if (Fs().readAt(file.get(), buf, want, start) != static_cast<int64_t>(want)) return Fail();
    size_t i = want;
    while (i > 0 && buf[i - 1] != '\n') --i;
    if (i > 0) {
      end = start + i;
      break;
    }
    end = start;
  }
  if (end == *size) return kErrorSuccess;
  if (!Fs().truncate(file.get(), end) || !Fs().sync(file.get())) return Fail();
  *size = end;
  return kErrorSuccess;
}

}  // namespace

std::string EventLogFilePath(const std::string& dir, std::string_view log) {
  return JoinPath(dir, std::string(log) + ".jsonl");
}

std::string EventLogOlderFilePath(const std::string& dir, std::string_view log) {
  return JoinPath(dir, std::string(log) + ".1.jsonl");
}

uint32_t AppendEventLogLine(const std::string& dir, std::string_view log,
                            const std::string& line) {
  // Read before the lock: a refused registry reports an event of its own,
  // which may go to this very log.
  const uint32_t maxSize = MaxSizeOf(log);
  const bool retainsAlways = RetainsAlways(log);
  FsHandle lock;
  uint32_t rc = LockLog(dir, log, &lock);
  if (rc != kErrorSuccess) return rc;

  const std::string path = EventLogFilePath(dir, log);
  FsHandle file;
  bool created = false;
  rc = OpenLog(path, &file, &created);
  if (rc != kErrorSuccess) return rc;
  int64_t size = Fs().size(file.get());
  if (size < 0) return Fail();
  auto before = static_cast<uint64_t>(size);
  rc = CutTornTail(file, &before);
  if (rc != kErrorSuccess) return rc;

  if (before > 0 && before + line.size() > maxSize) {
    if (retainsAlways) {
      SetLastError(kErrorEventLogFull);
      return kErrorEventLogFull;
    }
    // Every line of the log is synced already: after the rename and the
    // folder's sync the older generation holds them all.
    file.reset();
    if (!Fs().replace(path, EventLogOlderFilePath(dir, log)) || !Fs().syncDir(dir)) return Fail();
    rc = OpenLog(path, &file, &created);
    if (rc != kErrorSuccess) return rc;
    size = Fs().size(file.get());
    if (size < 0) return Fail();
    before = static_cast<uint64_t>(size);
  }

  const int64_t n = Fs().writeAt(file.get(), line.data(), line.size(), before);
  if (n != static_cast<int64_t>(line.size())) {
    rc = n < 0 ? Fail() : kErrorDiskFull;
    CutBack(file, before);
    SetLastError(rc);
    return rc;
  }
  if (!Fs().sync(file.get())) {
    rc = Fail();
    CutBack(file, before);
    SetLastError(rc);
    return rc;
  }
  if (created && !Fs().syncDir(dir)) {
    rc = Fail();
    CutBack(file, before);
    SetLastError(rc);
    return rc;
  }
  return kErrorSuccess;
}

std::string ReadEventLogText(const std::string& dir, std::string_view log) {
  // The writers' lock, shared, keeps a rotation from falling between the
  // two reads (it would hide the generation that moved). A reader that
  // may not open the lock file reads without it.
  FsHandle lock(Fs().openNoFollow(LockPath(dir, log), FileAccess::kRead,
                                  FileDisposition::kOpenExisting, 0));
  if (lock.valid()) (void)WaitForLock(lock, FileLockKind::kShared);
  std::string older;
  std::string current;
  if (!ReadWholeFile(EventLogOlderFilePath(dir, log), &older)) older.clear();
  if (!ReadWholeFile(EventLogFilePath(dir, log), &current)) current.clear();
  if (!older.empty() && older.back() != '\n') older += '\n';
  return older + current;
}

}  // namespace platform
