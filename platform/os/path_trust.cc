#include "platform/os/path_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/platform_events.h"
#include "platform/os/win32_error.h"

namespace platform {
namespace {

bool ownedByUsOrRoot(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::string OctalMode(uint32_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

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

bool MakeGroupDropFolder(const std::string& path, uint32_t gid, std::string* why) {
  const auto refuse = [why](const char* reason) {
    if (why != nullptr) *why = reason;
    SetLastError(kErrorAccessDenied);
    return false;
  };
  if (why != nullptr) why->clear();
  const bool created = ::mkdir(path.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) {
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
    const int err = errno;
    struct stat entry {};
    if (err == ELOOP || (err == ENOTDIR && ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode))) {
      return refuse("a symbolic link");
    }
    if (err == ENOTDIR) return refuse("not a folder");
    SetLastErrorFromErrno(err);
    return false;
  }
  UniqueFile folder(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
  if (st.st_uid != ::geteuid()) return refuse("owned by another user");
  if (gid != kKeepFolderGroup && st.st_gid != gid &&
      ::fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  const uint32_t mode = st.st_mode & 07777;
  if (mode == kGroupDropFolderMode) return true;
  if (::fchmod(fd, kGroupDropFolderMode) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // A folder made just now is opened to the group here: only one that was
  // there before, whatever its mode (0700 included), is worth an event.
  if (!created) {
    ReportPlatformEvent(kEventWarning, kEventFolderModeSet,
                        {path, OctalMode(mode), OctalMode(kGroupDropFolderMode)});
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
