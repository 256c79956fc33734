// The account store: a checked read (trust, then lines) and a durable
// rewrite under a lock file.
#include "platform/rpc/ntlm_accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <map>
#include <thread>

#include "base/hex.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/path_trust.h"
#include "platform/os/registry.h"
#include "platform/os/win32_error.h"
#include "platform/rpc/transport.h"

namespace platform::rpc {
namespace {

// The largest store read: far above any real one, so that a store cannot
// make a login read without bound.
constexpr size_t kMaxStoreBytes = size_t{4} << 20;
// Between lock attempts a writer sleeps this long, so a 10000 ms wait makes about 500 tries.
constexpr uint32_t kLockRetryMs = 20;
// Each key byte is two hex digits, so a hash takes 2 × 16 = 32 characters.
constexpr size_t kHashHexDigits = 2 * ntlm::kKeySize;

// A store's lines, name to hash, wiped when it goes.
struct Entries {
  std::map<std::string, ntlm::SecretKey> byName;
  std::vector<std::string> order;  // names in file order, for rewriting
};

// Takes the name before the first ':' and exactly 32 hex digits after it. For example, "alice:"
// plus 32 digits is 38 characters, with the colon at 5, and 38 − 5 − 1 = 32. A trailing CR, a
// second colon in the hash, or a wrong count refuses the line.
bool ParseLine(const std::string& line, std::string* name, ntlm::Key* hash) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || line.size() - colon - 1 != kHashHexDigits) return false;
  *name = line.substr(0, colon);
  if (!IsStoreName(*name)) return false;
  for (size_t i = 0; i < ntlm::kKeySize; ++i) {
    int hi = hex::DigitValue(line[colon + 1 + 2 * i]);
    int lo = hex::DigitValue(line[colon + 2 + 2 * i]);
    // Each digit pair gives one byte: "a5" has hi 10 and lo 5, giving 0xA5.
    if (hi < 0 || lo < 0) return false;
    (*hash)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

enum class ReadResult { kOk, kMissing, kUntrusted, kMalformed };

// A folder no other account can put a file in or take one from: a real
// folder of root or ours (IsTrustedDirectory), writable by nobody else.
bool IsStoreFolder(const std::string& folder) {
  if (!IsTrustedDirectory(folder)) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  // Setting access-denied here keeps an earlier file-not-found from reaching ReadStore, which
  // would then take the store for missing rather than untrusted.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  return true;
}

// Reads and checks the store. *why says what failed.
ReadResult ReadStore(const std::string& path, Entries* out, std::string* why) {
  std::string folder = FolderOf(path);
  if (!IsStoreFolder(folder)) {
    // A store whose folder does not exist counts as missing (no accounts) only when the folder
    // check left file-not-found as the last error; any other failure is untrusted.
    if (LastError() == kErrorFileNotFound) return ReadResult::kMissing;
    *why = path + ": its folder is a link, no folder, of another owner or writable by others";
    return ReadResult::kUntrusted;
  }
  // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps a FIFO put in the store's
  // place from blocking the open; fstat then refuses it as not regular.
  UniqueFile fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadResult::kMissing;
    *why = path + (errno == ELOOP ? ": a link" : ": cannot be opened");
    return ReadResult::kUntrusted;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = path + ": not a regular file";
    return ReadResult::kUntrusted;
  }
  // Root's store, or one owned by the effective account running this code.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = path + ": owned by another account";
    return ReadResult::kUntrusted;
  }
  // Any group or other bit (read, write or execute) fails, so only owner bits may be set.
  if ((st.st_mode & 077) != 0) {
    *why = path + ": open to its group or others (mode must be 0600)";
    return ReadResult::kUntrusted;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxStoreBytes) {
    *why = path + ": too large";
    return ReadResult::kMalformed;
  }
  std::string text;
  // One byte more than fstat reported: a read that fills the whole buffer means the file grew
  // after fstat, and the store is refused rather than read in part.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      *why = path + ": grew while read";
      ntlm::Wipe(text.data(), text.size());
      return ReadResult::kMalformed;
    }
    ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    // An interrupted read is retried; only other errors fail.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = path + ": read failed";
      // Every exit after reading wipes the buffer, since it holds hash digits.
      ntlm::Wipe(text.data(), text.size());
      return ReadResult::kUntrusted;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ReadResult rc = ReadResult::kOk;
  size_t lineNo = 0;
  // Parsing stops at the first bad line, so *why names only that line. A duplicate name counts as
  // bad, and the entries parsed before it stay in *out.
  for (size_t at = 0; at < have && rc == ReadResult::kOk;) {
    size_t end = text.find('\n', at);
    // A last line with no newline ends at the bytes read.
    if (end == std::string::npos || end > have) end = have;
    std::string line = text.substr(at, end - at);
    ++lineNo;
    at = end + 1;
    // Blank lines are skipped but still counted, so the line number in *why matches the file.
    if (line.empty()) continue;
    std::string name;
    ntlm::SecretKey hash;
    if (!ParseLine(line, &name, &hash.bytes) || out->byName.count(name) != 0) {
      *why = path + ": line " + std::to_string(lineNo) + " is not \"name:NT hash\" or repeats a name";
      rc = ReadResult::kMalformed;
    } else {
      out->byName[name] = hash;
      out->order.push_back(name);
    }
    // The line copy holds the hash digits too.
    ntlm::Wipe(line.data(), line.size());
  }
  ntlm::Wipe(text.data(), text.size());
  return rc;
}

// The lock file of writers, held while the object lives.
class StoreLock {
 public:
  explicit StoreLock(const std::string& path) {
    std::string lockPath = path + ".lock";
    // The lock file is opened or created with mode 0600, never through a link. It is never
    // removed, so later writers reuse it.
    h_ = Fs().openNoFollow(lockPath, FileAccess::kReadWrite, FileDisposition::kOpenAlways, 0600);
    if (h_ == kInvalidFile) {
      error_ = LastError();
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAccountStoreLockWaitMs);
    // Only a lock-violation error is retried, until the deadline; any other error stops at once.
    // error_ stays access-denied until the lock is held.
    while (!Fs().lock(h_, FileLockKind::kExclusive)) {
      if (LastError() != kErrorLockViolation || std::chrono::steady_clock::now() >= until) {
        error_ = LastError();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    error_ = kErrorSuccess;
  }
  ~StoreLock() {
    if (h_ != kInvalidFile) (void)Fs().close(h_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  [[nodiscard]] uint32_t error() const { return error_; }

 private:
  FileHandle h_ = kInvalidFile;
  uint32_t error_ = kErrorAccessDenied;
};

// Only the low four bits count, so callers pass b >> 4 for the high digit: 0xA5 gives 'a', then
// '5'.
char Hex(uint8_t v) { return "0123456789abcdef"[v & 0xF]; }

// Writes `e` as the new store: a file beside it, synced, renamed over it,
// the folder synced.
uint32_t WriteStore(const std::string& path, const Entries& e, std::string* why) {
  std::string text;
  // Writing in e.order keeps the file's line order, with names added since the read at the end.
  for (const std::string& name : e.order) {
    text += name;
    text += ':';
    for (uint8_t b : e.byName.at(name).bytes) {
      text += Hex(b >> 4);
      text += Hex(b);
    }
    text += '\n';
  }
  std::string tmp;
  // The temporary file lives in the store's own folder, so the rename over the store stays within
  // one filesystem.
  FileHandle h = Fs().createTemp(FolderOf(path), ".ntlm-passwd-", &tmp);
  if (h == kInvalidFile) {
    uint32_t err = LastError();
    ntlm::Wipe(text.data(), text.size());
    *why = FolderOf(path) + ": cannot make a new store there";
    return err;
  }
  // The new file must be fully written and synced before it can replace the store.
  bool ok = Fs().write(h, text.data(), text.size()) == static_cast<int64_t>(text.size()) && Fs().sync(h);
  uint32_t err = ok ? kErrorSuccess : LastError();
  ntlm::Wipe(text.data(), text.size());
  // A close failure counts only when the earlier steps succeeded, so err keeps the first failure.
  if (!Fs().close(h) && ok) {
    ok = false;
    err = LastError();
  }
  if (ok && !DurableReplace(tmp, path)) {
    ok = false;
    err = LastError();
  }
  if (!ok) {
    (void)Fs().remove(tmp);
    *why = path + ": the new store could not be written";
    // A failure with no error code left still returns nonzero, so callers never read a failed
    // write as success.
    return err == kErrorSuccess ? kErrorInvalidFunction : err;
  }
  return kErrorSuccess;
}

uint32_t Change(const std::string& path, const std::string& name, const ntlm::Key* hash, std::string* why) {
  if (!IsStoreName(name)) {
    *why = "the name cannot stand in the store";
    return kErrorInvalidParameter;
  }
  // Checked before StoreLock, so no lock file is created in a folder that fails the check.
  if (!IsStoreFolder(FolderOf(path))) {
    *why = FolderOf(path) + ": a link, no folder, of another owner or writable by others";
    return kErrorAccessDenied;
  }
  // The lock is taken before the read, so no other writer can change the store between this read
  // and the rewrite.
  StoreLock lock(path);
  if (lock.error() != kErrorSuccess) {
    *why = path + ".lock: " + (lock.error() == kErrorLockViolation ? "another writer holds it" : "cannot be opened");
    return lock.error();
  }
  Entries e;
  switch (ReadStore(path, &e, why)) {
    case ReadResult::kOk:
    // A missing store starts empty, so the first Set creates it.
    case ReadResult::kMissing:
      break;
    case ReadResult::kUntrusted:
      // ReadStore has already set *why for both failure cases.
      return kErrorAccessDenied;
    case ReadResult::kMalformed:
      return kErrorInvalidData;
  }
  bool had = e.byName.count(name) != 0;
  if (hash == nullptr) {
    if (!had) {
      *why = "no such account in " + path;
      return kErrorFileNotFound;
    }
    e.byName.erase(name);
    // byName and order always hold the same names, so find cannot return end() here.
    e.order.erase(std::find(e.order.begin(), e.order.end(), name));
  } else {
    // A replaced name keeps its place in the file; a new one goes last.
    if (!had) e.order.push_back(name);
    e.byName[name] = ntlm::SecretKey(*hash);
  }
  return WriteStore(path, e, why);
}

}  // namespace

std::string AccountStorePath() {
  std::string p = RegGetString(kRegLocalMachine, kRpcSettingsKey, kCredentialsFileValue).value_or("");
  // An absent or empty registry value both give the default path.
  return p.empty() ? std::string(kDefaultAccountStorePath) : p;
}

bool IsStoreName(const std::string& name) {
  if (name.empty() || name.size() > kMaxStoreNameLength) return false;
  for (char c : name) {
    // These characters would break the "name:hash" line format: ':' is the separator, CR and LF
    // end lines, and blanks and NUL are refused too.
    if (c == ':' || c == '\0' || c == '\r' || c == '\n' || c == ' ' || c == '\t') return false;
  }
  return true;
}

ntlm::LoginResult AccountStoreLookup(const std::string& path, const std::string& name, ntlm::Key* ntHash,
                                     std::string* why) {
  Entries e;
  // Lookup takes no lock; it relies on writers replacing the store by rename.
  switch (ReadStore(path, &e, why)) {
    case ReadResult::kMissing:
      return ntlm::LoginResult::kNotInStore;
    case ReadResult::kUntrusted:
    case ReadResult::kMalformed:
      // A malformed store refuses every login, just as an untrusted one does.
      return ntlm::LoginResult::kStoreUntrusted;
    case ReadResult::kOk:
      break;
  }
  auto it = e.byName.find(name);
  if (it == e.byName.end()) return ntlm::LoginResult::kNotInStore;
  *ntHash = it->second.bytes;
  return ntlm::LoginResult::kOk;
}

uint32_t AccountStoreSet(const std::string& path, const std::string& name, const ntlm::Key& ntHash,
                         std::string* why) {
  return Change(path, name, &ntHash, why);
}

uint32_t AccountStoreDelete(const std::string& path, const std::string& name, std::string* why) {
  return Change(path, name, nullptr, why);
}

}  // namespace platform::rpc
