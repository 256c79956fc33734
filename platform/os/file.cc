/*
 * Implements the file layer on POSIX descriptors: opening, reading, writing, renaming, making
 * folders, listing and inspecting files. Each failure sets the thread's last error, either from
 * errno or as a named code. Calls that can be interrupted, such as open, ftruncate and fsync, are
 * retried on EINTR. Reads and writes share one helper that repeats partial transfers until the
 * count is met. The openers that must not follow links open with O_NOFOLLOW and then check the
 * descriptor itself with fstat, so the kind test applies to the very file that is kept.
 */
#include "platform/os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/os/win32_error.h"

namespace platform {

namespace {

// Records errno as the last error and yields false, so a failing call can end with `return rc == 0
// || fail();` or, through the comma operator, `return fail(), kInvalidFile;`.
bool fail() {
  SetLastErrorFromErrno(errno);
  return false;
}

// Every result holds O_CLOEXEC. kOpenAlways sets O_CREAT without O_TRUNC, so an existing file
// keeps its content; kCreateNew adds O_EXCL, so any existing entry, a link included, makes open
// fail with EEXIST.
int openFlags(FileAccess access, FileDisposition disposition) {
  int flags = O_CLOEXEC;
  switch (access) {
    case FileAccess::kRead: flags |= O_RDONLY; break;
    case FileAccess::kWrite: flags |= O_WRONLY; break;
    case FileAccess::kReadWrite: flags |= O_RDWR; break;
  }
  switch (disposition) {
    case FileDisposition::kOpenExisting: break;
    case FileDisposition::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case FileDisposition::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case FileDisposition::kOpenAlways: flags |= O_CREAT; break;
  }
  return flags;
}

// A trailing "/" or "\" ends the folder part.
size_t lastSeparator(std::string_view path) {
  // npos when there is no separator; e.g. "a/b\c*" gives 3, the backslash.
  return path.find_last_of("/\\");
}

// Moves `cb` bytes with `step(done)`, one system call a step, retrying
// EINTR; a read stops early at the end of the file. The bytes moved, or -1.
template <typename Step>
int64_t transferAll(size_t cb, bool stopAtEnd, Step step) {
  size_t done = 0;
  while (done < cb) {
    ssize_t n = step(done);
    if (n < 0) {
      // An interrupted call moved nothing, so the same step is repeated with `done` unchanged.
      if (errno == EINTR) continue;
      SetLastErrorFromErrno(errno);
      return -1;
    }
    // With cb 100 and a 60-byte file, the first read gives 60 and the second 0, and 60 is
    // returned.
    if (n == 0 && stopAtEnd) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

FileHandle FileOpen(const std::string& path, FileAccess access, FileDisposition disposition,
                    uint32_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), openFlags(access, disposition), static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return kInvalidFile;
  }
  // Opening a folder succeeds on Linux for reading; the code above expects
  // files only.
  struct stat st;
  // If fstat itself fails, the descriptor is kept as it is.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  return fd;
}

namespace {

// Opens `path` with `flags` (which hold O_NOFOLLOW) and keeps it only when
// it is a regular file: a link at the path, or anything else, is refused
// with 5. -1 on failure.
FileHandle openRegular(const std::string& path, int flags, uint32_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP is what O_NOFOLLOW gives for a link as the last component, and it becomes
    // kErrorAccessDenied; every other errno goes through fail().
    if (errno != ELOOP) return fail(), kInvalidFile;
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  // From here on `file` owns the descriptor, so each refusal below closes it.
  UniqueFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(), kInvalidFile;
  // Only S_ISREG passes: a folder, pipe, socket or device is closed and refused.
  if (!S_ISREG(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return kInvalidFile;
  }
  return file.release();
}

}  // namespace

FileHandle FileOpenNoFollow(const std::string& path, FileAccess access,
                            FileDisposition disposition, uint32_t mode) {
  // O_NONBLOCK: a pipe at the path must not hang the open; it is refused.
  UniqueFile file(openRegular(path, openFlags(access, disposition) | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!file.valid()) return kInvalidFile;
  // O_NONBLOCK was needed only for the open, so it is cleared again and reads and writes block as
  // usual; if either fcntl fails, the descriptor is closed and -1 is returned.
  int fl = ::fcntl(file.get(), F_GETFL);
  if (fl < 0 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(), kInvalidFile;
  return file.release();
}

FileHandle FileOpenAppend(const std::string& path, uint32_t mode) {
  // O_NONBLOCK: a FIFO at the path must not hang the open; it is refused.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd;
  do {
    // O_EXCL fails with EEXIST on any existing entry, a dangling link included, so a new file is
    // never created through a link.
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    UniqueFile made(fd);
    // Sets `mode` exactly, since open's mode was cut by the umask: 0660 under umask 022 would
    // otherwise stay 0640.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(), kInvalidFile;
    return made.release();
  }
  if (errno != EEXIST) return fail(), kInvalidFile;
  // The entry exists: openRegular opens it without O_CREAT and refuses a link or a non-regular
  // file; the mode 0 goes unused.
  return openRegular(path, flags, 0);
}

bool FileClose(FileHandle h) {
  // Negative handles, kInvalidFile included, are refused without a system call.
  if (h < 0) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // close() is not retried on EINTR: the descriptor is released either way.
  if (::close(h) != 0 && errno != EINTR) return fail();
  return true;
}

int64_t FileRead(FileHandle h, void* buf, size_t cb) {
  // stopAtEnd is true, so the count can fall short only at the end of the file; each step reads
  // into the still unfilled tail of `buf`.
  return transferAll(cb, true, [&](size_t done) {
    return ::read(h, static_cast<char*>(buf) + done, cb - done);
  });
}

int64_t FileWrite(FileHandle h, const void* buf, size_t cb) {
  return transferAll(cb, false, [&](size_t done) {
    return ::write(h, static_cast<const char*>(buf) + done, cb - done);
  });
}

int64_t FileReadAt(FileHandle h, void* buf, size_t cb, uint64_t offset) {
  return transferAll(cb, true, [&](size_t done) {
    // Each step reads at offset + done, so a partial pread resumes where it stopped, and the
    // descriptor's position is never moved.
    return ::pread(h, static_cast<char*>(buf) + done, cb - done, static_cast<off_t>(offset + done));
  });
}

int64_t FileWriteAt(FileHandle h, const void* buf, size_t cb, uint64_t offset) {
  return transferAll(cb, false, [&](size_t done) {
    return ::pwrite(h, static_cast<const char*>(buf) + done, cb - done,
                    static_cast<off_t>(offset + done));
  });
}

int64_t FileSeek(FileHandle h, int64_t distance, SeekOrigin origin) {
  // Any origin other than kBegin or kCurrent maps to SEEK_END.
  int whence = origin == SeekOrigin::kBegin ? SEEK_SET : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                                                     : SEEK_END;
  // A negative distance from kEnd moves back from the end; a resulting position below zero gives
  // -1.
  off_t pos = ::lseek(h, static_cast<off_t>(distance), whence);
  if (pos < 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  return static_cast<int64_t>(pos);
}

int64_t FileSize(FileHandle h) {
  struct stat st;
  if (::fstat(h, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

bool FileTruncate(FileHandle h, uint64_t size) {
  int rc;
  do {
    rc = ::ftruncate(h, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || fail();
}

bool FileSync(FileHandle h) {
  int rc;
  do {
    rc = ::fsync(h);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 || fail();
}

bool WriteWholeFile(const std::string& path, const void* buf, size_t cb) {
  // kCreateAlways creates or truncates; if the write fails, `f` closes the handle.
  UniqueFile f(FileOpen(path, FileAccess::kReadWrite, FileDisposition::kCreateAlways));
  if (!f.valid()) return false;
  if (FileWrite(f.get(), buf, cb) < 0) return false;
  // The handle is released first, so its close result can be returned without `f` closing it a
  // second time.
  return FileClose(f.release());
}

bool DeleteFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || fail();
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only EINVAL or ENOSYS, meaning the flag or the call is not supported, fall back to link and
  // unlink; EEXIST for an existing `to` is recorded here.
  if (errno != EINVAL && errno != ENOSYS) return fail();
  // The file system cannot rename without replacing: a hard link fails on
  // an existing target, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return fail();
  // If the old name cannot go, the new link is undone so the file keeps one name, and the unlink
  // error is reported rather than any from the cleanup.
  if (::unlink(from.c_str()) != 0) {
    int saved = errno;
    ::unlink(to.c_str());
    SetLastErrorFromErrno(saved);
    return false;
  }
  return true;
}

bool ReplaceFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 || fail();
}

PathKind GetPathKind(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a file gives kFile and a dangling link kMissing.
  if (::stat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    // ENOTDIR counts as missing: "file/x" names nothing.
    return errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kUnknown;
  }
  if (S_ISREG(st.st_mode)) return PathKind::kFile;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return PathKind::kOther;
}

// mkdir, then the exact mode: mkdir's own mode is cut by the umask.
// 1 made, 0 it existed, -1 failed (errno set).
static int makeDirectory(const std::string& path, uint32_t mode) {
  // EEXIST maps to 0 without checking that the entry is a folder; CreateDirectories settles that
  // at its end.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return errno == EEXIST ? 0 : -1;
  // chmod after mkdir gives exactly `mode`: 0755 under umask 077 would otherwise stay 0700.
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 1 : -1;
}

bool CreateDirectory(const std::string& path, uint32_t mode) {
  int made = makeDirectory(path, mode);
  if (made == 1) return true;
  if (made == 0) {
    SetLastError(kErrorAlreadyExists);
    return false;
  }
  return fail();
}

bool CreateDirectories(const std::string& path, uint32_t mode) {
  if (path.empty()) return false;
  // Each prefix that ends just before a '/' is made in turn, then the whole path; starting at 1
  // skips the root. E.g. "/a/b" makes "/a" and then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    if (makeDirectory(path.substr(0, pos), mode) < 0) return fail();
  }
  // Success is judged by what the path is now, so a file where the folder should be gives false.
  return GetPathKind(path) == PathKind::kDirectory;
}

bool IsOwnerOnlyWritable(uint32_t uid, uint32_t mode) {
  // Only the group and other write bits count: owner root with mode 0755 gives true, with mode
  // 0775 false.
  return (uid == 0 || uid == static_cast<uint32_t>(::geteuid())) && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool RemoveDirectory(const std::string& path) {
  return ::rmdir(path.c_str()) == 0 || fail();
}

bool SetFileMode(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 || fail();
}

bool AddOwnerWrite(const std::string& path) {
  // The descriptor pins the file: the mode changes on what was checked.
  int fd;
  do {
    // O_NOFOLLOW refuses a link at the path with ELOOP; O_NONBLOCK keeps a FIFO from hanging the
    // open before its kind is checked.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno != ELOOP) return fail();
    SetLastError(kErrorAccessDenied);
    return false;
  }
  UniqueFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail();
  if (!S_ISREG(st.st_mode)) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  // 07777 keeps the permission, set-id and sticky bits without the file type; e.g. 0444 becomes
  // 0644.
  return ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR) == 0 || fail();
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // Folds only ASCII capitals; all other bytes compare as they are.
  auto fold = [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Greedy match with one backtrack point: linear in practice, never
  // exponential.
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      // A mismatch after a '*' makes the star take one more character. E.g. "*.txt" on "a.txt"
      // fails with the empty run at 'a', so the pattern restarts at '.' against the name's '.'.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only trailing '*' were skipped, so any other unused pattern character means no match.
  return p == pattern.size();
}

std::string WildcardFolder(std::string_view pattern) {
  size_t sep = lastSeparator(pattern);
  if (sep == std::string_view::npos) return ".";
  std::string dir(pattern.substr(0, sep));
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  // A separator at index 0 leaves an empty prefix, which stands for the root; e.g. "/x*" gives
  // "/", and "a\b\*.log" gives "a/b".
  return dir.empty() ? "/" : dir;
}

bool ListFiles(const std::string& pattern, std::vector<std::string>* names) {
  names->clear();
  size_t sep = lastSeparator(pattern);
  std::string dir = WildcardFolder(pattern);
  std::string_view mask = sep == std::string::npos ? std::string_view(pattern)
                                                   : std::string_view(pattern).substr(sep + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing folder, or a path that runs through a non-folder, becomes kErrorPathNotFound.
    if (errno == ENOENT || errno == ENOTDIR) {
      SetLastError(kErrorPathNotFound);
      return false;
    }
    return fail();
  }
  int dfd = ::dirfd(d);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells the two apart, so
    // it is cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (!WildcardMatch(mask, name)) continue;
    struct stat st;
    // fstatat without AT_SYMLINK_NOFOLLOW follows links, so a link to a regular file is listed;
    // entries that fail to stat are skipped.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    names->emplace_back(name);
  }
  // Saved before closedir can change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return false;
  }
  return true;
}

FileHandle CreateTempFile(const std::string& dir, std::string_view prefix, std::string* path) {
  // An empty `dir` means the current folder; mkostemp replaces the six X's.
  std::string tmpl = JoinPath(dir.empty() ? std::string_view(".") : std::string_view(dir), prefix);
  tmpl += "XXXXXX";
  // mkostemp rewrites the template in place, so it needs a writable NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return kInvalidFile;
  }
  if (path != nullptr) path->assign(buf.data());
  return fd;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // ("a", "b") and ("a/", "b") both give "a/b"; ("", "b") gives "b".
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  out += name;
  return out;
}

bool IsRegularFileOrMissing(const std::string& path) {
  struct stat st {};
  // lstat sees a link itself, so any link, even one to a regular file, gives false.
  if (::lstat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  return errno == ENOENT;
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsOpenFileAt(FileHandle h, const std::string& path) {
  struct stat named {};
  struct stat opened {};
  // A matching device and inode tie the name to the open file; a link at the path already fails
  // S_ISREG under lstat.
  return ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
         ::fstat(h, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

bool IsOwnFile(FileHandle h) {
  struct stat st {};
  return ::fstat(h, &st) == 0 && st.st_uid == ::geteuid();
}

bool IsSameOpenFile(FileHandle a, FileHandle b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool FileModifiedTime(FileHandle h, int64_t* seconds) {
  struct stat st {};
  if (::fstat(h, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  *seconds = static_cast<int64_t>(st.st_mtime);
  return true;
}

bool DropOtherAccess(FileHandle h) {
  struct stat st {};
  if (::fstat(h, &st) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if ((st.st_mode & S_IRWXO) == 0) return true;
  // 07770 clears only the three bits for others; e.g. 0644 becomes 0640.
  if (::fchmod(h, st.st_mode & 07770) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

bool CopyModeAndOwner(FileHandle like, FileHandle to) {
  struct stat want {};
  struct stat have {};
  if (::fstat(like, &want) != 0 || ::fstat(to, &have) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  bool sameOwner = want.st_uid == have.st_uid && want.st_gid == have.st_gid;
  if (!sameOwner) {
    // fchown fails with EPERM for an account that may not give the file away; that is not an
    // error, and the mode is still copied below.
    if (::fchown(to, want.st_uid, want.st_gid) == 0) {
      sameOwner = true;
    } else if (errno != EPERM) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  // The set-id bits go only with the owner they were given for: a copy
  // that stays ours never becomes a set-id program of ours.
  mode_t mode = want.st_mode & (sameOwner ? 07777 : 0777);
  if (::fchmod(to, mode) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace platform
