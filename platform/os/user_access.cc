#include "platform/os/user_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "platform/os/account.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

// The longest path the walk takes (the kernel's own limit).
constexpr size_t kMaxUserPath = 4096;

// True when (owner, group, mode) grant `bit` (4 read, 1 search) to the
// account.
bool granted(const struct stat& st, uint32_t uid, const std::vector<uint32_t>& gids, int bit) {
  if (uid == 0) return true;
  if (st.st_uid == uid) return (st.st_mode & (bit << 6)) != 0;
  if (std::find(gids.begin(), gids.end(), static_cast<uint32_t>(st.st_gid)) != gids.end())
    return (st.st_mode & (bit << 3)) != 0;
  return (st.st_mode & bit) != 0;
}

// Opens `name` below the folder `dir` without following a link; O_PATH
// for a folder (the walk needs no read right on it), a plain read-only
// open for the file. -1 with errno set.
int openBelow(int dir, const std::string& name, bool folder) {
  const int flags = folder ? O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                           : O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The failure of an open on the walk: a link (ELOOP, or ENOTDIR for a
// folder's place) is refused, never followed.
FileHandle walkFailed(int err) {
  if (err == ELOOP || err == ENOTDIR) {
    SetLastError(kErrorAccessDenied);
  } else {
    SetLastErrorFromErrno(err);
  }
  return kInvalidFile;
}

// Splits an absolute path into its components, "." and empty ones left
// out; false for a relative path (the service's folder is not the
// caller's).
bool splitAbsolute(const std::string& path, std::vector<std::string>* parts) {
  if (path.empty() || path[0] != '/') return false;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts->push_back(std::move(part));
    at = end + 1;
  }
  return true;
}

// Whether the open folder `dir` is searchable by the account.
bool searchable(int dir, uint32_t uid, const std::vector<uint32_t>& gids) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && granted(st, uid, gids, 1);
}

}  // namespace

FileHandle OpenFileForUser(const std::string& path, uint32_t uid) {
  if (path.size() > kMaxUserPath) {
    SetLastError(kErrorFilenameExcedRange);
    return kInvalidFile;
  }
  std::vector<std::string> parts;
  if (!splitAbsolute(path, &parts)) {
    SetLastError(kErrorBadPathname);
    return kInvalidFile;
  }
  // A path ending in a folder ("/", "..", "x/") names no regular file.
  if (parts.empty() || parts.back() == ".." || path.back() == '/') {
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  std::vector<uint32_t> gids;
  if (uid != 0 && !GroupsOfUser(uid, &gids)) gids.clear();
  size_t backSteps = static_cast<size_t>(std::count(parts.begin(), parts.end(), ".."));
  // From the root down, each folder is opened below the one checked
  // before it, never through a link, and checked on what was opened; ".."
  // goes back to the folder opened before. The file is opened below the
  // last folder, so what was checked is what is opened, whatever is
  // renamed or linked meanwhile. Only as many folders stay open as the
  // ".." still to come can go back to.
  std::deque<UniqueFile> folders;
  folders.emplace_back(openBelow(AT_FDCWD, "/", true));
  if (!folders.back().valid()) return walkFailed(errno);
  for (size_t i = 0;; ++i) {
    if (!searchable(folders.back().get(), uid, gids)) {
      SetLastError(kErrorAccessDenied);
      return kInvalidFile;
    }
    if (parts[i] == "..") {
      --backSteps;
      if (folders.size() > 1) folders.pop_back();
      continue;
    }
    const bool last = i + 1 == parts.size();
    if (!last) {
      int fd = openBelow(folders.back().get(), parts[i], true);
      if (fd < 0) return walkFailed(errno);
      folders.emplace_back(fd);
      while (folders.size() > backSteps + 1) folders.pop_front();
      continue;
    }
    // The file is looked at before it is opened: an open alone can act
    // (a device, a fifo), so what is not a regular file the account may
    // read is never opened. What is opened must then be what was looked
    // at.
    struct stat pre;
    if (::fstatat(folders.back().get(), parts[i].c_str(), &pre, AT_SYMLINK_NOFOLLOW) != 0)
      return walkFailed(errno);
    if (!S_ISREG(pre.st_mode) || !granted(pre, uid, gids, 4)) {
      SetLastError(kErrorAccessDenied);
      return kInvalidFile;
    }
    int fd = openBelow(folders.back().get(), parts[i], false);
    if (fd < 0) return walkFailed(errno);
    UniqueFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != pre.st_dev ||
        st.st_ino != pre.st_ino || !granted(st, uid, gids, 4)) {
      SetLastError(kErrorAccessDenied);
      return kInvalidFile;
    }
    return file.release();
  }
}

}  // namespace platform
