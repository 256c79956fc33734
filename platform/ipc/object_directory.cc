/*
 * Finds, creates and opens the folder that holds the named objects. The base folder comes from an
 * environment variable when it holds an absolute path, and from a fixed default otherwise. Inside
 * it, the object folder is "objects", followed by "-" and the namespace prefix when one is set.
 * Each level is opened with openat and O_NOFOLLOW, and fstat checks the opened descriptor itself,
 * so a path swapped after a check cannot redirect the result. Opening returns a descriptor that
 * the caller then owns and must close.
 */
#include "platform/ipc/object_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/os/env.h"
#include "platform/os/ipc_name.h"
#include "platform/os/win32_error.h"

namespace platform {

namespace {

constexpr const char kObjectFolder[] = "objects";

int fail(uint32_t rc) {
  SetLastError(rc);
  return -1;
}

int failErrno() {
  SetLastErrorFromErrno(errno);
  return -1;
}

bool errnoFalse() {
  SetLastErrorFromErrno(errno);
  return false;
}

bool refused() {
  SetLastError(kErrorAccessDenied);
  return false;
}

// The object folder's name in the base folder.
bool folderName(std::string* out) {
  const std::string prefix = IpcNamespacePrefix();
  if (!IpcNamespacePrefixIsValid(prefix)) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *out = prefix.empty() ? std::string(kObjectFolder) : std::string(kObjectFolder) + "-" + prefix;
  return true;
}

int openFolder(int at, const char* path) {
  int fd;
  do {
    fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, and a non-folder fails with ENOTDIR; both
  // are reported as access denied rather than as the errno. EINTR is retried above.
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) return fail(kErrorAccessDenied);
  return fd < 0 ? failErrno() : fd;
}

// The base folder, opened and checked against the owner of the object
// folder (`folderOwner`, or the caller while that is not known).
bool baseTrusted(const struct stat& st, uint32_t folderOwner) {
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  // The mask 022 refuses any group or other write bit; the owner must be root, the caller or the
  // object folder's owner.
  return S_ISDIR(st.st_mode) && (st.st_mode & 022) == 0 &&
         (st.st_uid == 0 || st.st_uid == self || st.st_uid == folderOwner);
}

// The object folder: a real folder others cannot write.
bool folderTrusted(const struct stat& st) {
  // Group write is allowed here, because the folder's mode may grant the group.
  return S_ISDIR(st.st_mode) && (st.st_mode & 002) == 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Hands the descriptor to the caller, after which the destructor closes nothing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

std::string IpcBaseDirectory() {
  std::optional<std::string> dir = GetEnv(kIpcDirectoryVariable);
  // An empty or relative value falls back to the default.
  if (dir && !dir->empty() && dir->front() == '/') return *dir;
  return kIpcBaseDirectory;
}

std::string IpcObjectDirectory() {
  std::string name;
  if (!folderName(&name)) return std::string();
  return IpcBaseDirectory() + "/" + name;
}

bool IpcCreateObjectDirectory(uint32_t gid) {
  std::string name;
  if (!folderName(&name)) return false;
  const std::string base = IpcBaseDirectory();
  // Missing parents of the base folder are made as the base folder is.
  for (size_t i = 1; i <= base.size(); ++i) {
    if (i == base.size() || base[i] == '/') {
      const std::string part = base.substr(0, i);
      if (::mkdir(part.c_str(), kIpcBaseDirectoryMode) != 0 && errno != EEXIST) {
        return errnoFalse();
      }
    }
  }
  Fd b(openFolder(AT_FDCWD, base.c_str()));
  if (b.get() < 0) return false;
  struct stat st;
  if (::fstat(b.get(), &st) != 0) return errnoFalse();
  // The object folder is the caller's own here, so the caller's uid stands in for its owner.
  if (!baseTrusted(st, static_cast<uint32_t>(::geteuid()))) return refused();
  if (::mkdirat(b.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return errnoFalse();
  Fd f(openFolder(b.get(), name.c_str()));
  if (f.get() < 0) return false;
  if (::fstat(f.get(), &st) != 0) return errnoFalse();
  // A same-named folder owned by someone else is refused, never adjusted.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return refused();
  // Ours: the group and mode are set as they must be now (the settings may
  // have changed since an earlier run made it).
  if (gid != 0xFFFFFFFF && st.st_gid != gid && ::fchown(f.get(), static_cast<uid_t>(-1), gid) != 0) {
    return errnoFalse();
  }
  if ((st.st_mode & 07777) != kIpcDirectoryMode && ::fchmod(f.get(), kIpcDirectoryMode) != 0) {
    return errnoFalse();
  }
  return true;
}

std::string IpcObjectPath(std::string_view name) {
  std::string qualified;
  const std::string dir = IpcObjectDirectory();
  if (dir.empty() || !IpcQualifiedName(name, &qualified)) return std::string();
  return dir + "/" + qualified;
}

int IpcOpenObjectDirectory(uint32_t* ownerUid) {
  std::string name;
  if (!folderName(&name)) return -1;
  Fd b(openFolder(AT_FDCWD, IpcBaseDirectory().c_str()));
  if (b.get() < 0) return -1;
  Fd f(openFolder(b.get(), name.c_str()));
  if (f.get() < 0) return -1;
  struct stat bs, fs;
  if (::fstat(b.get(), &bs) != 0 || ::fstat(f.get(), &fs) != 0) return failErrno();
  if (!folderTrusted(fs) || !baseTrusted(bs, fs.st_uid)) return fail(kErrorAccessDenied);
  if (ownerUid != nullptr) *ownerUid = fs.st_uid;
  return f.release();
}

bool IpcObjectDirectoryRefused() {
  Fd f(IpcOpenObjectDirectory(nullptr));
  // Tells a refusal apart from other failures such as a missing folder; the descriptor closes at
  // once.
  return f.get() < 0 && LastError() == kErrorAccessDenied;
}

}  // namespace platform
