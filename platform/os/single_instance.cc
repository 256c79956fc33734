#include "platform/os/single_instance.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/os/ipc_name.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {
constexpr uint32_t kLockFileMode = 0660;
}  // namespace

// The file is opened for reading only: flock needs no more, so every account
// that may read it (the group, whatever the creator's umask) competes for
// the same lock instead of failing with 5.

std::string SingleInstance::LockPath(std::string_view name) {
  std::string qualified;
  if (!IpcQualifiedName(name, &qualified)) return std::string();
  return JoinPath(kSingleInstanceDirectory, qualified + ".lock");
}

SingleInstance SingleInstance::Acquire(std::string_view name, uint32_t* error) {
  SingleInstance lock;
  uint32_t rc = kErrorSuccess;
  std::string path = LockPath(name);
  if (path.empty()) {
    rc = kErrorInvalidParameter;
  } else {
    UniqueFile file(FileOpen(path, FileAccess::kRead, FileDisposition::kOpenAlways, kLockFileMode));
    if (!file.valid()) {
      rc = LastError();
    } else {
      int res;
      do {
        res = ::flock(file.get(), LOCK_EX | LOCK_NB);
      } while (res != 0 && errno == EINTR);
      if (res != 0) {
        rc = errno == EWOULDBLOCK ? kErrorAlreadyExists : Win32FromErrno(errno);
      } else {
        lock.file_ = std::move(file);
        lock.path_ = std::move(path);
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
