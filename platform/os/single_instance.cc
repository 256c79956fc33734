/*
 * Takes a non-waiting exclusive flock on a named file in a per-account folder, refusing a folder
 * or file that is a link or not private to the effective user. Acquire qualifies the name, opens
 * the folder through OpenLockDirectory, opens the file relative to the folder's descriptor, checks
 * it and locks it. Any failure becomes one code, set as the last error and in *error.
 */
#include "platform/os/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/env.h"
#include "platform/os/ipc_name.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

constexpr uint32_t kLockFileMode = 0600;
constexpr const char kSharedMemoryDirectory[] = "/dev/shm";

// Whether an object of this owner and mode belongs to the caller alone.
bool IsPrivate(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

uint32_t Refused() {
  SetLastError(kErrorAccessDenied);
  return kErrorAccessDenied;
}

// The lock folder, made when missing, opened without following a link.
uint32_t OpenLockDirectory(UniqueFile* out) {
  const std::string dir = SingleInstanceDirectory();
  // Another process may create the folder between the check and the call, so an already-exists
  // failure counts as success; the open and checks below then vet whatever is there.
  if (GetPathKind(dir) == PathKind::kMissing && !CreateDirectory(dir, kPrivateDirectoryMode) &&
      LastError() != kErrorAlreadyExists) {
    return LastError();
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // ELOOP means the folder is a symlink and ENOTDIR that a non-folder sits there; both are refused
  // rather than mapped.
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? Refused() : SetLastErrorFromErrno(errno);
  UniqueFile d(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SetLastErrorFromErrno(errno);
  if (!IsPrivate(st)) return Refused();
  *out = std::move(d);
  return kErrorSuccess;
}

}  // namespace

std::string SingleInstanceDirectory() {
  uid_t uid = ::geteuid();
  if (uid == 0) return kSingleInstanceRootDirectory;
  std::optional<std::string> runtime = GetEnv("XDG_RUNTIME_DIR");
  // A relative or empty XDG_RUNTIME_DIR is ignored; for example, uid 1000 without it gives
  // "/dev/shm/dmi-1000".
  if (runtime && !runtime->empty() && runtime->front() == '/') return JoinPath(*runtime, "dmi");
  return JoinPath(kSharedMemoryDirectory, "dmi-" + std::to_string(uid));
}

std::string SingleInstance::LockPath(std::string_view name) {
  std::string qualified;
  if (!IpcQualifiedName(name, &qualified)) return std::string();
  return JoinPath(SingleInstanceDirectory(), qualified + ".lock");
}

SingleInstance SingleInstance::Acquire(std::string_view name, uint32_t* error) {
  SingleInstance lock;
  std::string qualified;
  UniqueFile dir;
  uint32_t rc = kErrorSuccess;
  if (!IpcQualifiedName(name, &qualified)) {
    rc = kErrorInvalidParameter;
  } else {
    rc = OpenLockDirectory(&dir);
  }
  if (rc == kErrorSuccess) {
    // Opened for reading: flock needs no more.
    const std::string file = qualified + ".lock";
    int fd;
    do {
      // Opened relative to the vetted folder descriptor, so a later rename of the folder's path
      // cannot move the file elsewhere. O_NOFOLLOW refuses a link in the file's place.
      fd = ::openat(dir.get(), file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    kLockFileMode);
    } while (fd < 0 && errno == EINTR);
    UniqueFile held(fd);
    struct stat st {};
    if (fd < 0) {
      rc = errno == ELOOP ? Refused() : Win32FromErrno(errno);
    } else if (::fstat(fd, &st) != 0) {
      rc = Win32FromErrno(errno);
    } else if (!S_ISREG(st.st_mode) || !IsPrivate(st)) {
      rc = Refused();
    } else {
      int res;
      do {
        res = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (res != 0 && errno == EINTR);
      if (res != 0) {
        // EWOULDBLOCK from LOCK_NB means another open file description holds the lock.
        rc = errno == EWOULDBLOCK ? kErrorAlreadyExists : Win32FromErrno(errno);
      } else {
        lock.file_ = std::move(held);
        lock.path_ = JoinPath(SingleInstanceDirectory(), file);
      }
    }
  }
  if (rc != kErrorSuccess) SetLastError(rc);
  if (error != nullptr) *error = rc;
  return lock;
}

void SingleInstance::Release() {
  // Closing the only descriptor of the open file description drops the lock.
  file_.reset();
  path_.clear();
}

}  // namespace platform
