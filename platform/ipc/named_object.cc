#include "platform/ipc/named_object.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "platform/ipc/named_object_internal.h"
#include "platform/ipc/object_directory.h"
#include "platform/os/ipc_name.h"
#include "platform/os/thread.h"

namespace platform {

namespace {

// How often a create-or-open goes round when the name appears and
// disappears under it (a creator that closes as we open).
constexpr int kOpenAttempts = 8;

// The object folder, checked (object_directory.h); its owner is the
// service account.
class DirFd {
 public:
  DirFd() : fd_(IpcOpenObjectDirectory(&owner_)) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] uint32_t owner() const { return owner_; }

 private:
  uint32_t owner_ = 0;
  int fd_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class Map {
 public:
  Map(int fd, size_t size, bool writable = true) : size_(size) {
    void* p = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd,
                     0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~Map() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  [[nodiscard]] uint8_t* get() const { return base_; }
  uint8_t* release() { return std::exchange(base_, nullptr); }

 private:
  uint8_t* base_;
  size_t size_;
};

bool fail(uint32_t rc) {
  SetLastError(rc);
  return false;
}

bool failErrno() {
  SetLastErrorFromErrno(errno);
  return false;
}

// Mode bits an object never has: any access for others, set-id, sticky.
constexpr uint32_t kForbiddenModeBits = 07007;
// What the header holds up to the payload size, read before anything is
// mapped.
constexpr size_t kIdentitySize = kIpcOffPayload + 8;

// Removes whatever holds `name` in `dir` (a file, or an empty folder).
void removeName(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) != 0 && (errno == EISDIR || errno == EPERM)) {
    (void)::unlinkat(dir, name, AT_REMOVEDIR);
  }
}

void putIdentity(uint8_t* h, uint32_t kind, uint32_t creator, uint64_t payload) {
  bytes::Put32(h + kIpcOffMagic, kIpcMagic);
  bytes::Put32(h + kIpcOffVersion, kIpcLayoutVersion);
  bytes::Put32(h + kIpcOffKind, kind);
  bytes::Put32(h + kIpcOffCreator, creator);
  bytes::Put64(h + kIpcOffPayload, payload);
}

// The fields of /proc/PID/stat after the command's ")" (the command may hold
// blanks and brackets itself), from field 3 (the state) on; empty when the
// process has no entry or the line cannot be read.
std::vector<std::string> statFields(uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::vector<std::string> out;
  if (!std::getline(stat, line)) return out;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream fields(line.substr(close + 1));
  for (std::string field; fields >> field;) out.push_back(std::move(field));
  return out;
}

// Field `n` (counted as /proc documents them, from 1) of `fields`.
constexpr size_t kStatFirstField = 3;
constexpr size_t kStatThreads = 20;
constexpr size_t kStatStartTime = 22;
const std::string* statField(const std::vector<std::string>& fields, size_t n) {
  return n >= kStatFirstField && n - kStatFirstField < fields.size() ? &fields[n - kStatFirstField]
                                                                     : nullptr;
}

// The start of process `pid` in seconds since the epoch (rounded down),
// from its start in clock ticks after boot and the boot time; false when
// it cannot be read (no such process).
bool processStart(uint32_t pid, int64_t* seconds) {
  const std::vector<std::string> fields = statFields(pid);
  const std::string* start = statField(fields, kStatStartTime);
  if (start == nullptr) return false;
  const unsigned long long ticks = std::strtoull(start->c_str(), nullptr, 10);
  std::ifstream system("/proc/stat");
  long long boot = -1;
  for (std::string l; boot < 0 && std::getline(system, l);) {
    if (l.rfind("btime ", 0) == 0) boot = std::strtoll(l.c_str() + 6, nullptr, 10);
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return false;
  *seconds = boot + static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz));
  return true;
}

// True when `pid` still has an entry but its process ended: a zombie not
// yet reaped by its parent (state Z or X, no thread left running). A
// first thread that ended while others run shows Z too and counts as
// alive. False also when the state cannot be read.
bool processEnded(uint32_t pid) {
  const std::vector<std::string> fields = statFields(pid);
  const std::string* state = statField(fields, kStatFirstField);
  const std::string* threads = statField(fields, kStatThreads);
  if (state == nullptr || threads == nullptr || (*state != "Z" && *state != "X")) return false;
  return std::strtol(threads->c_str(), nullptr, 10) <= 1;
}

// True when the creator recorded in the object `st` describes may still
// live: a process has its pid and started no later than the object last
// changed (a second of slack for the rounding of the boot time).
bool creatorMayLive(uint32_t creator, const struct stat& st) {
  if (!IpcProcessAlive(creator)) return false;
  int64_t started = 0;
  if (!processStart(creator, &started)) return IpcProcessAlive(creator);
  const int64_t changed = st.st_mtime < st.st_ctime ? st.st_mtime : st.st_ctime;
  return started <= changed + 1;
}

}  // namespace

namespace {

// Removes from the object folder every object whose name begins with
// `prefix` and for which `remove(creator, its status)` holds.
template <typename Remove>
size_t removeObjectsIf(std::string_view prefix, Remove remove) {
  std::string qualified;
  if (!IpcQualifiedName(prefix, &qualified)) return 0;
  DirFd dir;
  if (dir.get() < 0) return 0;
  std::vector<std::string> names;
  {
    const int listFd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return 0;
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
      ::close(listFd);
      return 0;
    }
    while (const struct dirent* e = ::readdir(list)) {
      if (std::strncmp(e->d_name, qualified.c_str(), qualified.size()) == 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(list);
  }
  size_t removed = 0;
  for (const std::string& name : names) {
    Fd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    uint8_t h[kIdentitySize];
    if (f.get() < 0 || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::pread(f.get(), h, sizeof(h), 0) != static_cast<ssize_t>(sizeof(h)) ||
        bytes::Get32(h + kIpcOffMagic) != kIpcMagic) {
      continue;
    }
    if (!remove(bytes::Get32(h + kIpcOffCreator), st)) continue;
    // Still the file we judged (not one made afresh under the name since).
    struct stat now;
    if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

size_t IpcRemoveObjectsOfDeadCreators(std::string_view prefix) {
  return removeObjectsIf(prefix, [](uint32_t creator, const struct stat& st) {
    return !creatorMayLive(creator, st);
  });
}

size_t IpcRemoveObjectsOfCreator(std::string_view prefix, uint32_t pid) {
  return removeObjectsIf(prefix, [pid](uint32_t creator, const struct stat&) {
    return creator == pid;
  });
}

bool IpcProcessAlive(uint32_t pid) {
  if (pid == 0 || pid > 0x3FFFFFFF) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !processEnded(pid);
}

uint32_t IpcProcessOfThread(uint32_t tid) {
  if (tid == 0 || tid > 0x3FFFFFFF) return 0;
  std::string path = "/proc/" + std::to_string(tid) + "/status";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof(buf) - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  buf[n] = 0;
  const char* p = std::strstr(buf, "\nTgid:");
  if (p == nullptr) return 0;
  return static_cast<uint32_t>(std::strtoul(p + 6, nullptr, 10));
}

bool IpcThreadOfProcess(uint32_t tid, uint32_t pid) {
  if (tid == 0 || tid > 0x3FFFFFFF || pid == 0 || pid > 0x3FFFFFFF) return false;
  // Signal 0 checks without sending: ESRCH unless `tid` is a thread of
  // `pid`; EPERM comes only after that test passed.
  return ::syscall(SYS_tgkill, static_cast<pid_t>(pid), static_cast<pid_t>(tid), 0) == 0 ||
         errno == EPERM;
}

uint32_t IpcCurrentThread() { return CurrentThreadId(); }

NamedObject::NamedObject(NamedObject&& other) noexcept { *this = std::move(other); }

NamedObject& NamedObject::operator=(NamedObject&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, nullptr);
    mapSize_ = std::exchange(other.mapSize_, 0);
    created_ = std::exchange(other.created_, false);
    keepName_ = other.keepName_;
    ownerUid_ = other.ownerUid_;
    ownerGid_ = other.ownerGid_;
    creatorPid_ = other.creatorPid_;
    kind_ = other.kind_;
    payload_ = other.payload_;
    dev_ = other.dev_;
    ino_ = other.ino_;
    qualified_ = std::move(other.qualified_);
    other.qualified_.clear();
  }
  return *this;
}

void NamedObject::Reset() {
  if (base_ != nullptr) ::munmap(base_, mapSize_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  base_ = nullptr;
  mapSize_ = 0;
  created_ = false;
  qualified_.clear();
}

void NamedObject::Close() {
  if (fd_ >= 0 && created_ && !keepName_) {
    // Only when the name still denotes our file: a stale-name cleanup may
    // have replaced it with someone else's.
    DirFd dir;
    struct stat st;
    if (dir.get() >= 0 &&
        ::fstatat(dir.get(), qualified_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlinkat(dir.get(), qualified_.c_str(), 0);
    }
  }
  Reset();
}

bool NamedObject::UnlinkIfCreatorDead() {
  if (fd_ < 0 || IpcProcessAlive(creatorPid_)) return false;
  DirFd dir;
  struct stat st;
  if (dir.get() < 0 || ::fstatat(dir.get(), qualified_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != dev_ || st.st_ino != ino_) {
    return false;
  }
  return ::unlinkat(dir.get(), qualified_.c_str(), 0) == 0;
}

void NamedObject::RepairHeader() {
  if (base_ != nullptr && created_) putIdentity(base_, kind_, creatorPid_, payload_);
}

bool NamedObject::Grant(uint32_t uid) {
  if (fd_ < 0) return fail(kErrorInvalidHandle);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return failErrno();
  // The kernel's binary access-control list: a version word, then entries
  // {tag u16, permissions u16, id u32} in tag order.
  constexpr uint16_t kTagUserObj = 0x01, kTagUser = 0x02, kTagGroupObj = 0x04, kTagMask = 0x10,
                     kTagOther = 0x20;
  constexpr uint32_t kUndefinedId = 0xFFFFFFFF;
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {
      {kTagUserObj, static_cast<uint16_t>((st.st_mode >> 6) & 7), kUndefinedId},
      {kTagUser, 6, uid},
      {kTagGroupObj, static_cast<uint16_t>((st.st_mode >> 3) & 7), kUndefinedId},
      {kTagMask, static_cast<uint16_t>(((st.st_mode >> 3) & 7) | 6), kUndefinedId},
      {kTagOther, static_cast<uint16_t>(st.st_mode & 7), kUndefinedId},
  };
  uint8_t acl[4 + sizeof(entries) / sizeof(entries[0]) * 8];
  bytes::Put32(acl, 2);
  uint8_t* p = acl + 4;
  for (const Entry& e : entries) {
    bytes::Put16(p, e.tag);
    bytes::Put16(p + 2, e.perm);
    bytes::Put32(p + 4, e.id);
    p += 8;
  }
  if (::fsetxattr(fd_, "system.posix_acl_access", acl, sizeof(acl), 0) != 0) return failErrno();
  return true;
}

bool NamedObject::OpenObject(std::string_view name, IpcKind kind, size_t payload,
                             IpcDisposition disposition, const IpcOpenOptions& options,
                             void (*init)(uint8_t* header, const void* arg), const void* arg) {
  std::string qualified;
  if (!IpcQualifiedName(name, &qualified)) return false;
  if (payload > kIpcMaxPayload) return fail(kErrorInvalidParameter);
  if (options.readOnly && disposition != IpcDisposition::kOpenExisting) {
    return fail(kErrorInvalidParameter);
  }
  const size_t fileSize = kIpcHeaderSize + payload;
  DirFd dir;
  if (dir.get() < 0) return false;
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  const uint32_t selfPid = static_cast<uint32_t>(::getpid());

  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (disposition != IpcDisposition::kOpenExisting) {
      if (options.replaceAny) removeName(dir.get(), qualified.c_str());
      Fd tmp(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
      if (tmp.get() < 0) return failErrno();
      struct stat made;
      if (::fstat(tmp.get(), &made) != 0) return failErrno();
      // The folder gives a new file its group; another is set only when
      // asked for.
      if (options.access.gid != kIpcNoGroup && made.st_gid != options.access.gid &&
          ::fchown(tmp.get(), static_cast<uid_t>(-1), options.access.gid) != 0) {
        return failErrno();
      }
      if (::fchmod(tmp.get(), options.access.mode & 0777) != 0) return failErrno();
      if (::ftruncate(tmp.get(), static_cast<off_t>(fileSize)) != 0) return failErrno();
      Map map(tmp.get(), fileSize);
      if (map.get() == nullptr) return failErrno();
      uint8_t* h = map.get();
      putIdentity(h, static_cast<uint32_t>(kind), selfPid, payload);
      if (init != nullptr) init(h, arg);
      std::string procPath = "/proc/self/fd/" + std::to_string(tmp.get());
      if (::linkat(AT_FDCWD, procPath.c_str(), dir.get(), qualified.c_str(), AT_SYMLINK_FOLLOW) ==
          0) {
        struct stat st;
        if (::fstat(tmp.get(), &st) != 0) return failErrno();
        Close();
        fd_ = tmp.release();
        base_ = map.release();
        mapSize_ = fileSize;
        created_ = true;
        keepName_ = options.keepName;
        ownerUid_ = st.st_uid;
        ownerGid_ = st.st_gid;
        creatorPid_ = selfPid;
        kind_ = static_cast<uint32_t>(kind);
        payload_ = payload;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        qualified_ = std::move(qualified);
        return true;
      }
      if (errno != EEXIST) return failErrno();
      if (disposition == IpcDisposition::kCreateNew) return fail(kErrorAlreadyExists);
      if (options.replaceAny) continue;
    }

    Fd fd(::openat(dir.get(), qualified.c_str(),
                   (options.readOnly ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      if (errno == ENOENT && disposition == IpcDisposition::kCreateOrOpen) continue;
      if (errno == ELOOP) return fail(kErrorAccessDenied);
      return failErrno();
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failErrno();
    if (!S_ISREG(st.st_mode)) return fail(kErrorAccessDenied);
    bool ownerOk = options.anyOwner || st.st_uid == self ||
                   (options.folderOwner && st.st_uid == dir.owner());
    for (uint32_t uid : options.owners) ownerOk = ownerOk || st.st_uid == uid;
    if (!ownerOk || (st.st_mode & kForbiddenModeBits) != 0) return fail(kErrorAccessDenied);
    // The identity is read, not mapped: a file shorter than it claims
    // would fault the pages past its end.
    uint8_t h[kIdentitySize];
    ssize_t n;
    do {
      n = ::pread(fd.get(), h, sizeof(h), 0);
    } while (n < 0 && errno == EINTR);
    const bool layoutOk = n == static_cast<ssize_t>(sizeof(h)) &&
                          static_cast<uint64_t>(st.st_size) == fileSize &&
                          bytes::Get32(h + kIpcOffMagic) == kIpcMagic &&
                          bytes::Get32(h + kIpcOffVersion) == kIpcLayoutVersion &&
                          bytes::Get32(h + kIpcOffKind) == static_cast<uint32_t>(kind) &&
                          bytes::Get64(h + kIpcOffPayload) == payload;
    const uint32_t creator = layoutOk ? bytes::Get32(h + kIpcOffCreator) : 0;
    // Stale first, whatever the file holds: a dead creator's object, or a
    // file of ours that is no object at all, never blocks a new one.
    if (options.replaceStale && disposition == IpcDisposition::kCreateOrOpen &&
        st.st_uid == self && (!layoutOk || !IpcProcessAlive(creator))) {
      struct stat again;
      if (::fstatat(dir.get(), qualified.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
          again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
        ::unlinkat(dir.get(), qualified.c_str(), 0);
      }
      continue;
    }
    if (!layoutOk) return fail(kErrorInvalidData);
    Map map(fd.get(), fileSize, !options.readOnly);
    if (map.get() == nullptr) return failErrno();
    Close();
    fd_ = fd.release();
    base_ = map.release();
    mapSize_ = fileSize;
    created_ = false;
    keepName_ = true;
    ownerUid_ = st.st_uid;
    ownerGid_ = st.st_gid;
    creatorPid_ = creator;
    kind_ = static_cast<uint32_t>(kind);
    payload_ = payload;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    qualified_ = std::move(qualified);
    return true;
  }
  return fail(kErrorBusy);
}

}  // namespace platform
