#include "platform/os/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os/win32_error.h"

namespace platform {

namespace {

FileHandle realOpen(const std::string& path, FileAccess access, FileDisposition disposition,
                    uint32_t mode) {
  return FileOpen(path, access, disposition, mode);
}

bool realLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool realSyncDir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    SetLastErrorFromErrno(err);
    return false;
  }
  return true;
}

// Open file description locks: held by this open of the file, not by the
// process, so two opens in one process conflict as two processes do.
bool realLock(FileHandle h, FileLockKind kind) {
  struct flock fl = {};
  fl.l_type = kind == FileLockKind::kExclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  int rc;
  do {
    rc = ::fcntl(h, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == EAGAIN || errno == EACCES) {
    SetLastError(kErrorLockViolation);
  } else {
    SetLastErrorFromErrno(errno);
  }
  return false;
}

bool realUnlock(FileHandle h) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(h, F_OFD_SETLK, &fl) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

FileOps makeDefault() {
  FileOps ops;
  ops.open = realOpen;
  ops.close = FileClose;
  ops.read = FileRead;
  ops.write = FileWrite;
  ops.readAt = FileReadAt;
  ops.writeAt = FileWriteAt;
  ops.seek = FileSeek;
  ops.size = FileSize;
  ops.sync = FileSync;
  ops.truncate = FileTruncate;
  ops.rename = RenameNoReplace;
  ops.replace = ReplaceFile;
  ops.link = realLink;
  ops.remove = DeleteFile;
  ops.syncDir = realSyncDir;
  ops.lock = realLock;
  ops.unlock = realUnlock;
  ops.list = ListFiles;
  ops.createTemp = CreateTempFile;
  return ops;
}

const FileOps kDefault = makeDefault();
std::atomic<const FileOps*> gCurrent{&kDefault};

bool complete(const FileOps& o) {
  return o.version >= kFileOpsVersion && o.open && o.close && o.read && o.write && o.readAt &&
         o.writeAt && o.seek && o.size && o.sync && o.truncate && o.rename && o.replace &&
         o.link && o.remove && o.syncDir && o.lock && o.unlock && o.list && o.createTemp;
}

}  // namespace

const FileOps& DefaultFileOps() { return kDefault; }

const FileOps& Fs() { return *gCurrent.load(std::memory_order_acquire); }

const FileOps* SetFileOps(const FileOps* ops) {
  if (ops == nullptr) ops = &kDefault;
  if (!complete(*ops)) return nullptr;
  return gCurrent.exchange(ops, std::memory_order_acq_rel);
}

std::string FolderOf(const std::string& path) {
  size_t sep = path.find_last_of('/');
  if (sep == std::string::npos) return ".";
  if (sep == 0) return "/";
  return path.substr(0, sep);
}

bool SyncFolderOf(const std::string& path) { return Fs().syncDir(FolderOf(path)); }

namespace {

bool syncBoth(const std::string& from, const std::string& to) {
  std::string a = FolderOf(to);
  std::string b = FolderOf(from);
  if (!Fs().syncDir(a)) return false;
  return a == b || Fs().syncDir(b);
}

}  // namespace

bool DurableReplace(const std::string& from, const std::string& to) {
  return Fs().replace(from, to) && syncBoth(from, to);
}

bool DurableRename(const std::string& from, const std::string& to) {
  return Fs().rename(from, to) && syncBoth(from, to);
}

}  // namespace platform
