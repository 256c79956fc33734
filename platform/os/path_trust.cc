#include "platform/os/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace platform
