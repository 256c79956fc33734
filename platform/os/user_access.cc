#include "platform/os/user_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/os/account.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

// True when (owner, group, mode) grant `bit` (4 read, 1 search) to the
// account.
bool granted(const struct stat& st, uint32_t uid, const std::vector<uint32_t>& gids, int bit) {
  if (uid == 0) return true;
  if (st.st_uid == uid) return (st.st_mode & (bit << 6)) != 0;
  if (std::find(gids.begin(), gids.end(), static_cast<uint32_t>(st.st_gid)) != gids.end())
    return (st.st_mode & (bit << 3)) != 0;
  return (st.st_mode & bit) != 0;
}

}  // namespace

FileHandle OpenFileForUser(const std::string& path, uint32_t uid) {
  std::vector<uint32_t> gids;
  if (uid != 0 && !GroupsOfUser(uid, &gids)) gids.clear();
  // Every folder on the way must be searchable by the account.
  std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  if (folder.empty()) folder = "/";
  for (;;) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
      SetLastErrorFromErrno(errno);
      return kInvalidFile;
    }
    if (!S_ISDIR(st.st_mode) || !granted(st, uid, gids, 1)) {
      SetLastError(kErrorAccessDenied);
      return kInvalidFile;
    }
    if (folder == "/" || folder == ".") break;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return kInvalidFile;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !granted(st, uid, gids, 4)) {
    ::close(fd);
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  return fd;
}

}  // namespace platform
