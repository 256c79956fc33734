/*
 * Holds the table of file operations that the rest of the layer calls through, together with
 * durable renames, piecewise writes, whole-file reads and copies built on that table. The default
 * table points at the functions of file.h plus local helpers for linking, syncing a folder and
 * locking. SetFileOps swaps in another complete table atomically, and Fs() reads whichever table
 * is in force. Durable renames sync the target's folder after the rename, then the source's folder
 * when it differs.
 */
#include "platform/os/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/os/win32_error.h"

namespace platform {

namespace {

FileHandle realOpen(const std::string& path, FileAccess access, FileDisposition disposition,
                    uint32_t mode) {
  return FileOpen(path, access, disposition, mode);
}

bool realLink(const std::string& from, const std::string& to) {
  // link(2) fails with EEXIST when `to` exists, so it never replaces.
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

bool realSyncDir(const std::string& dir) {
  int fd;
  do {
    // O_DIRECTORY makes the open fail unless `dir` is a folder; fsync on it writes out the
    // folder's entries, such as a renamed name.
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
  // Saved before close can change errno.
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
  // A zero l_start and l_len cover the whole file, however it grows.
  fl.l_type = kind == FileLockKind::kExclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  int rc;
  do {
    // F_OFD_SETLK does not wait: a conflicting lock fails at once.
    rc = ::fcntl(h, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // Either errno for a lock held elsewhere becomes kErrorLockViolation.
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

constexpr FileOps makeDefault() {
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
  ops.openNoFollow = FileOpenNoFollow;
  return ops;
}

// Constant-initialized: a library's load-time code may reach files before
// any dynamic initializer of this file has run.
constinit const FileOps kDefault = makeDefault();
// Readers load with acquire, so a table published by SetFileOps is seen fully filled.
std::atomic<const FileOps*> gCurrent{&kDefault};

bool complete(const FileOps& o) {
  // A table is accepted only with a version at least kFileOpsVersion and every function set.
  return o.version >= kFileOpsVersion && o.open && o.close && o.read && o.write && o.readAt &&
         o.writeAt && o.seek && o.size && o.sync && o.truncate && o.rename && o.replace &&
         o.link && o.remove && o.syncDir && o.lock && o.unlock && o.list && o.createTemp &&
         o.openNoFollow;
}

}  // namespace

const FileOps& DefaultFileOps() { return kDefault; }

const FileOps& Fs() { return *gCurrent.load(std::memory_order_acquire); }

const FileOps* SetFileOps(const FileOps* ops) {
  if (ops == nullptr) ops = &kDefault;
  // An incomplete table is refused with nullptr and the one in force stays; otherwise the previous
  // table is returned.
  if (!complete(*ops)) return nullptr;
  return gCurrent.exchange(ops, std::memory_order_acq_rel);
}

std::string FolderOf(const std::string& path) {
  // Only '/' separates here; e.g. "/a" gives "/", "a/b" gives "a", and "b" gives ".".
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
  // The source's folder is synced only when the rename crossed folders.
  return a == b || Fs().syncDir(b);
}

}  // namespace

bool DurableReplace(const std::string& from, const std::string& to) {
  // The folders are synced only after the replace succeeded; a failed sync still leaves the file
  // replaced.
  return Fs().replace(from, to) && syncBoth(from, to);
}

bool DurableRename(const std::string& from, const std::string& to) {
  return Fs().rename(from, to) && syncBoth(from, to);
}

size_t WritePiecesAt(FileHandle h, const void* buf, size_t pieceSize, size_t pieces, uint64_t offset) {
  // Nothing to write counts as every piece written.
  if (pieceSize == 0 || pieces == 0) return pieces;
  const FileOps& ops = Fs();
  const auto* p = static_cast<const uint8_t*>(buf);
  // With the default table all pieces go in one writeAt, which writes everything or fails: 4
  // pieces of 512 bytes make one 2048-byte write and give 4, and a failure gives 0.
  if (&ops == &kDefault) {
    int64_t n = ops.writeAt(h, p, pieceSize * pieces, offset);
    return n < 0 ? 0 : static_cast<size_t>(n) / pieceSize;
  }
  // Any other table gets one writeAt per piece, and the result counts the pieces written in full
  // before the first short or failed one.
  for (size_t i = 0; i < pieces; ++i) {
    if (ops.writeAt(h, p + i * pieceSize, pieceSize, offset + i * pieceSize) !=
        static_cast<int64_t>(pieceSize))
      return i;
  }
  return pieces;
}

namespace {

constexpr size_t kCopyBlock = 64 * 1024;

// Owns a handle of the table in force; closes it through the table.
class FsFile {
 public:
  explicit FsFile(FileHandle h) : h_(h) {}
  ~FsFile() {
    // Closes through the table in force when it dies.
    if (h_ != kInvalidFile) Fs().close(h_);
  }
  FsFile(const FsFile&) = delete;
  FsFile& operator=(const FsFile&) = delete;
  [[nodiscard]] FileHandle get() const { return h_; }
  [[nodiscard]] bool valid() const { return h_ != kInvalidFile; }
  void reset(FileHandle h) {
    if (h_ != kInvalidFile) Fs().close(h_);
    h_ = h;
  }
  // Closes now; false when the close failed.
  bool close() {
    FileHandle h = h_;
    h_ = kInvalidFile;
    return Fs().close(h);
  }

 private:
  FileHandle h_;
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* out) {
  out->clear();
  FsFile f(Fs().open(path, FileAccess::kRead, FileDisposition::kOpenExisting, kNewFileMode));
  if (!f.valid()) return false;
  std::vector<char> buf(kCopyBlock);
  for (;;) {
    // A read error empties *out; a read of 0 ends the loop with success.
    int64_t n = Fs().read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      out->clear();
      return false;
    }
    if (n == 0) return true;
    out->append(buf.data(), static_cast<size_t>(n));
  }
}

bool CopyFile(const std::string& from, const std::string& to, bool failIfExists) {
  // A new target is private until it has its final mode.
  constexpr uint32_t kUnfinishedCopyMode = 0600;
  const FileOps& fs = Fs();
  FsFile in(fs.open(from, FileAccess::kRead, FileDisposition::kOpenExisting, kNewFileMode));
  if (!in.valid()) return false;
  // The target is made exclusively first, so that a failure removes only a
  // target this call made; an existing one is truncated only once it is
  // known not to be the source itself.
  bool created = true;
  FsFile out(fs.open(to, FileAccess::kWrite, FileDisposition::kCreateNew, kUnfinishedCopyMode));
  // Only kErrorFileExists without failIfExists falls back to opening the existing target; any
  // other failure ends the copy with the open's error.
  if (!out.valid() && LastError() == kErrorFileExists && !failIfExists) {
    created = false;
    out.reset(fs.open(to, FileAccess::kWrite, FileDisposition::kOpenExisting, kNewFileMode));
  }
  if (!out.valid()) return false;
  bool ok = true;
  // Catches the source reached by another name or link before anything is truncated.
  if (IsSameOpenFile(in.get(), out.get())) {
    SetLastError(kErrorSharingViolation);
    ok = false;
  }
  // A created target takes the source's mode and owner; an existing one keeps its own and is
  // emptied.
  if (ok) ok = created ? CopyModeAndOwner(in.get(), out.get()) : fs.truncate(out.get(), 0);
  std::vector<char> buf(kCopyBlock);
  while (ok) {
    int64_t n = fs.read(in.get(), buf.data(), buf.size());
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (fs.write(out.get(), buf.data(), static_cast<size_t>(n)) < 0) ok = false;
  }
  if (ok) {
    // On success the close result decides the outcome.
    ok = out.close();
  } else {
    // The first error is kept across the close, which may overwrite the last error.
    uint32_t err = LastError();
    out.close();
    SetLastError(err);
  }
  if (!ok && created) {
    uint32_t err = LastError();
    // Only a target this call created is removed, and the saved error survives the removal.
    fs.remove(to);
    SetLastError(err);
  }
  return ok;
}

}  // namespace platform
