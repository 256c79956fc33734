#include "platform/os/path_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/file.h"
#include "platform/os/win32_error.h"

namespace platform {
namespace {

bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

}  // namespace

bool IsTrustedDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || !ownedByUsOrRoot(st)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

bool IsSafeFromOtherAccounts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!ownedByUsOrRoot(st) || (st.st_mode & S_IWOTH) != 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

bool MakeGroupDropFolder(const std::string& path, uint32_t gid) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // Checked and changed through one descriptor of the folder itself, so
  // that a rename or link put in its place between the steps is never
  // followed.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A link or anything but a folder at the name is refused.
    if (errno == ELOOP || errno == ENOTDIR) {
      SetLastError(kErrorAccessDenied);
    } else {
      SetLastErrorFromErrno(errno);
    }
    return false;
  }
  UniqueFile folder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const uint32_t mode = st.st_mode & 07777;
  const bool looser = (mode & ~kGroupDropFolderMode) != 0 ||
                      ((mode & S_IWGRP) != 0 && (mode & S_ISVTX) == 0);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || looser) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (gid != kKeepFolderGroup && st.st_gid != gid &&
      ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (mode != kGroupDropFolderMode && ::fchmod(fd, kGroupDropFolderMode) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool RemoveOwnRegularFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
