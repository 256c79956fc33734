#include "platform/os/path_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/win32_error.h"

namespace platform {

bool IsSafeFromOtherAccounts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & S_IWOTH) != 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

}  // namespace platform
