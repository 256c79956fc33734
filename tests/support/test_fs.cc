/*
 * Passes every file call of the platform's table to the real one after a gate that counts it and
 * may kill the process, stop it or fail it. With tracking on, each changing call also records what
 * a power cut would lose: a file's bytes before its first unsynced change go into `synced`, keyed
 * by device and inode, and each folder change goes into `journal` with the folders still to be
 * synced. LosePower reverses the journal newest first and then puts tracked files under the root
 * back to their saved bytes. One static State holds all of this under one mutex.
 */
#include "tests/support/test_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/os/win32_error.h"

namespace testfs {

namespace {

namespace fs = std::filesystem;
using Key = std::pair<uint64_t, uint64_t>;  // device, inode

// Each kind names a folder change that undo() knows how to reverse.
enum class EntryKind { kCreate, kRename, kReplace, kLink, kRemove };

// One change of a folder's entries that no folder sync has made durable.
struct Entry {
  EntryKind kind;
  std::string a;      // the name made, moved or removed
  std::string b;      // the target of a rename or link
  std::string stash;  // what a replace or remove took away, kept here
  std::set<std::string> pending;  // folders still to be synced
};

// Every field is read and written only with `mu` held, by the t* functions and the TestFs members.
struct State {
  std::mutex mu;
  bool installed = false;
  const platform::FileOps* previous = nullptr;
  std::string root;
  std::string stashDir;
  // Gives each stash link a fresh numbered name under stashDir.
  uint64_t stashSeq = 0;
  uint64_t calls = 0;
  // failSeen counts only calls whose kind is in failMask; once it equals failAt the call fails and
  // later calls pass, because failSeen has moved past failAt. With FailNth(2, EIO, kOpWrite), a
  // read and an open do not count and the second write fails.
  uint64_t failAt = 0;
  uint64_t failSeen = 0;
  uint32_t failMask = kOpAll;
  int failErr = 0;
  bool failed = false;
  // An absolute call number: with calls at 10, StopAt(3) sets 13, so the 13th counted call is the
  // first to fail.
  uint64_t stopAt = 0;
  bool stopped = false;
  uint64_t killAt = 0;
  bool track = false;
  bool ignoreSyncs = false;
  bool limited = false;  // LimitRoom in force
  uint64_t room = 0;     // bytes files may still grow by
  bool outOfRoom = false;
  std::map<Key, std::string> synced;  // the bytes at the last sync
  std::vector<Entry> journal;
};

// A function-local static, so the state exists before any TestFs is built and is never destroyed
// early.
State& st() {
  static State s;
  return s;
}

// The default table, used so that this code's own reads, links and restores are neither counted
// nor fed back through this table.
const platform::FileOps& real() { return platform::DefaultFileOps(); }

// Gives the same spelling to the folder names that tSyncDir erases and folderOf stores, so they
// compare equal: "/tmp/a/./b/" becomes "/tmp/a/b", and "/" stays "/".
std::string norm(const std::string& dir) {
  std::string s = fs::absolute(fs::path(dir)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string folderOf(const std::string& path) { return norm(platform::FolderOf(path)); }

// Sets both errno and the platform's last error, and returns false so that callers can return its
// result directly.
bool failWith(int err) {
  errno = err;
  platform::SetLastErrorFromErrno(err);
  return false;
}

// Counts the call; false (errno set) when it must fail.
bool gate(OpKind kind) {
  State& s = st();
  if (s.stopped) return failWith(EIO);
  ++s.calls;
  if (s.killAt != 0 && s.calls >= s.killAt) std::raise(SIGKILL);
  if (s.stopAt != 0 && s.calls >= s.stopAt) {
    s.stopped = true;
    return failWith(EIO);
  }
  if (s.failAt != 0 && (kind & s.failMask) != 0 && ++s.failSeen == s.failAt) {
    s.failed = true;
    return failWith(s.failErr);
  }
  return true;
}

// Only regular files get a key, so folders and devices are never captured.
bool keyOfFd(platform::FileHandle h, Key* key) {
  struct stat sb;
  if (::fstat(h, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  *key = Key{sb.st_dev, sb.st_ino};
  return true;
}

bool keyOfPath(const std::string& path, Key* key) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
  *key = Key{sb.st_dev, sb.st_ino};
  return true;
}

// Reads past this table (ReadWholeFile goes through the table in force).
bool readAll(const std::string& path, std::string* out) {
  out->clear();
  platform::UniqueFile f(real().open(path, platform::FileAccess::kRead,
                                     platform::FileDisposition::kOpenExisting, 0));
  if (!f.valid()) return false;
  char buf[8192];
  for (;;) {
    int64_t n = real().read(f.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

// Remembers the file's bytes before its first change since a sync.
void captureFd(platform::FileHandle h) {
  State& s = st();
  Key key;
  if (!s.track || !keyOfFd(h, &key) || s.synced.count(key) != 0) return;
  std::string bytes;
  if (readAll("/proc/self/fd/" + std::to_string(h), &bytes)) s.synced[key] = std::move(bytes);
}

void capturePath(const std::string& path) {
  State& s = st();
  Key key;
  if (!s.track || !keyOfPath(path, &key) || s.synced.count(key) != 0) return;
  std::string bytes;
  if (readAll(path, &bytes)) s.synced[key] = std::move(bytes);
}

// A new file's saved bytes are empty: if its create survives a power cut, the file is put back
// empty.
void noteCreated(platform::FileHandle h, const std::string& path) {
  State& s = st();
  if (!s.track) return;
  Key key;
  if (keyOfFd(h, &key)) s.synced.emplace(key, std::string());
  s.journal.push_back(Entry{EntryKind::kCreate, path, "", "", {folderOf(path)}});
}

// A second name for `path` in the stash, or "" when it is not a file.
std::string stashOf(const std::string& path) {
  State& s = st();
  Key key;
  if (!s.track || !keyOfPath(path, &key)) return "";
  std::string to = s.stashDir + "/" + std::to_string(++s.stashSeq);
  return real().link(path, to) ? to : "";
}

using OpenFn = platform::FileHandle (*)(const std::string&, platform::FileAccess,
                                        platform::FileDisposition, uint32_t);

// Whether the file existed is checked before the open. Only kCreateAlways on an existing file
// captures here, since that truncates it; other opens are captured at their first write or
// truncate.
platform::FileHandle openWith(OpenFn open, const std::string& path, platform::FileAccess access,
                              platform::FileDisposition disposition, uint32_t mode) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpOpen)) return platform::kInvalidFile;
  Key key;
  bool existed = keyOfPath(path, &key);
  if (existed && disposition == platform::FileDisposition::kCreateAlways) capturePath(path);
  platform::FileHandle h = open(path, access, disposition, mode);
  if (h != platform::kInvalidFile && !existed) noteCreated(h, path);
  return h;
}

platform::FileHandle tOpen(const std::string& path, platform::FileAccess access,
                           platform::FileDisposition disposition, uint32_t mode) {
  return openWith(real().open, path, access, disposition, mode);
}

platform::FileHandle tOpenNoFollow(const std::string& path, platform::FileAccess access,
                                   platform::FileDisposition disposition, uint32_t mode) {
  return openWith(real().openNoFollow, path, access, disposition, mode);
}

platform::FileHandle tCreateTemp(const std::string& dir, std::string_view prefix,
                                 std::string* path) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpCreateTemp)) return platform::kInvalidFile;
  std::string made;
  platform::FileHandle h = real().createTemp(dir, prefix, &made);
  if (h != platform::kInvalidFile) noteCreated(h, made);
  if (path != nullptr) *path = made;
  return h;
}

// Not gated, so closes are neither counted nor failed.
bool tClose(platform::FileHandle h) { return real().close(h); }

int64_t tRead(platform::FileHandle h, void* buf, size_t cb) {
  std::lock_guard<std::mutex> l(st().mu);
  return gate(kOpRead) ? real().read(h, buf, cb) : -1;
}

int64_t tReadAt(platform::FileHandle h, void* buf, size_t cb, uint64_t offset) {
  std::lock_guard<std::mutex> l(st().mu);
  return gate(kOpRead) ? real().readAt(h, buf, cb, offset) : -1;
}

// How many of the cb bytes a write at `offset` of the file may write
// before the room runs out (all of them without a limit).
size_t roomFor(platform::FileHandle h, size_t cb, uint64_t offset) {
  State& s = st();
  struct stat sb;
  if (!s.limited || cb == 0 || ::fstat(h, &sb) != 0) return cb;
  const uint64_t size = static_cast<uint64_t>(sb.st_size);
  const uint64_t limit = size + s.room;
  // A write that ends within the bytes the file already has needs no room at all.
  if (offset + cb <= std::max(size, offset) || offset + cb <= limit) return cb;
  return offset >= limit ? 0 : static_cast<size_t>(limit - offset);
}

// Takes the room a write that reached `end` of a file `before` long used.
void useRoom(uint64_t before, uint64_t end) {
  State& s = st();
  if (s.limited && end > before) s.room -= std::min(s.room, end - before);
}

uint64_t sizeOf(platform::FileHandle h) {
  struct stat sb;
  return ::fstat(h, &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
}

// A write that finds no room for all its bytes writes those that fit and
// fails, as the real call's loop does at ENOSPC.
template <typename Write>
int64_t writeWithin(platform::FileHandle h, const void* buf, size_t cb, uint64_t offset, Write write) {
  const size_t fit = roomFor(h, cb, offset);
  const uint64_t before = sizeOf(h);
  if (fit == cb) {
    int64_t n = write(buf, cb);
    if (n > 0) useRoom(before, offset + static_cast<uint64_t>(n));
    return n;
  }
  if (fit > 0 && write(buf, fit) > 0) useRoom(before, offset + fit);
  st().outOfRoom = true;
  failWith(ENOSPC);
  return -1;
}

int64_t tWrite(platform::FileHandle h, const void* buf, size_t cb) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpWrite)) return -1;
  captureFd(h);
  // The write's offset is the current file position; if lseek fails it is taken as 0 for the room
  // check only.
  const off_t at = ::lseek(h, 0, SEEK_CUR);
  return writeWithin(h, buf, cb, at < 0 ? 0 : static_cast<uint64_t>(at),
                     [h](const void* b, size_t n) { return real().write(h, b, n); });
}

int64_t tWriteAt(platform::FileHandle h, const void* buf, size_t cb, uint64_t offset) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpWrite)) return -1;
  captureFd(h);
  return writeWithin(h, buf, cb, offset, [h, offset](const void* b, size_t n) {
    return real().writeAt(h, b, n, offset);
  });
}

int64_t tSeek(platform::FileHandle h, int64_t distance, platform::SeekOrigin origin) {
  std::lock_guard<std::mutex> l(st().mu);
  return gate(kOpOther) ? real().seek(h, distance, origin) : -1;
}

int64_t tSize(platform::FileHandle h) {
  std::lock_guard<std::mutex> l(st().mu);
  return gate(kOpOther) ? real().size(h) : -1;
}

// The real sync is never called. Forgetting the saved bytes makes the current ones count as
// synced; with ignoreSyncs the call still counts and succeeds, but the old bytes stay.
bool tSync(platform::FileHandle h) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpSync)) return false;
  Key key;
  if (st().track && !st().ignoreSyncs && keyOfFd(h, &key)) st().synced.erase(key);
  return true;
}

bool tTruncate(platform::FileHandle h, uint64_t size) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpTruncate)) return false;
  captureFd(h);
  State& s = st();
  const uint64_t before = sizeOf(h);
  // A cut that would grow the file beyond the room fails whole, unlike a write, which writes what
  // fits; a shrinking cut gives the freed bytes back.
  if (s.limited && size > before + s.room) {
    s.outOfRoom = true;
    return failWith(ENOSPC);
  }
  if (!real().truncate(h, size)) return false;
  if (s.limited) {
    if (size > before) useRoom(before, size);
    else s.room += before - size;
  }
  return true;
}

bool tRename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(st().mu);
  // Journalled only after a real rename succeeds, so a failed call leaves nothing to undo.
  if (!gate(kOpRename) || !real().rename(from, to)) return false;
  if (st().track)
    st().journal.push_back(Entry{EntryKind::kRename, from, to, "", {folderOf(from), folderOf(to)}});
  return true;
}

bool tReplace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpRename)) return false;
  // The target is stashed before the replace destroys it; if the replace fails, the stash link is
  // dropped again.
  std::string stash = stashOf(to);
  if (!real().replace(from, to)) {
    if (!stash.empty()) real().remove(stash);
    return false;
  }
  if (st().track)
    st().journal.push_back(
        Entry{EntryKind::kReplace, from, to, stash, {folderOf(from), folderOf(to)}});
  return true;
}

bool tLink(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpLink) || !real().link(from, to)) return false;
  if (st().track) st().journal.push_back(Entry{EntryKind::kLink, from, to, "", {folderOf(to)}});
  return true;
}

bool tRemove(const std::string& path) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpRemove)) return false;
  std::string stash = stashOf(path);
  if (!real().remove(path)) {
    if (!stash.empty()) real().remove(stash);
    return false;
  }
  if (st().track)
    st().journal.push_back(Entry{EntryKind::kRemove, path, "", stash, {folderOf(path)}});
  return true;
}

// Calls are still gated and counted when tracking is off, but nothing is recorded.
bool tSyncDir(const std::string& dir) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpSyncDir)) return false;
  if (!st().track) return true;
  std::string d = norm(dir);
  // A change is durable once every folder it touched is synced; earlier
  // changes of the same folders are synced with it.
  for (Entry& e : st().journal) e.pending.erase(d);
  // An entry stays while any of its folders is still pending: after a rename from folder a to
  // folder b, syncing only a leaves it pending on b.
  std::erase_if(st().journal, [](const Entry& e) { return e.pending.empty(); });
  return true;
}

bool tLock(platform::FileHandle h, platform::FileLockKind kind) {
  std::lock_guard<std::mutex> l(st().mu);
  return gate(kOpLock) && real().lock(h, kind);
}

bool tUnlock(platform::FileHandle h) {
  std::lock_guard<std::mutex> l(st().mu);
  return gate(kOpOther) && real().unlock(h);
}

bool tList(const std::string& pattern, std::vector<std::string>* names) {
  std::lock_guard<std::mutex> l(st().mu);
  if (!gate(kOpList)) {
    names->clear();
    return false;
  }
  return real().list(pattern, names);
}

platform::FileOps makeTable() {
  platform::FileOps o;
  o.open = tOpen;
  o.close = tClose;
  o.read = tRead;
  o.write = tWrite;
  o.readAt = tReadAt;
  o.writeAt = tWriteAt;
  o.seek = tSeek;
  o.size = tSize;
  o.sync = tSync;
  o.truncate = tTruncate;
  o.rename = tRename;
  o.replace = tReplace;
  o.link = tLink;
  o.remove = tRemove;
  o.syncDir = tSyncDir;
  o.lock = tLock;
  o.unlock = tUnlock;
  o.list = tList;
  o.createTemp = tCreateTemp;
  o.openNoFollow = tOpenNoFollow;
  return o;
}

// A namespace-scope constant, so the pointer given to SetFileOps stays valid for the life of the
// process.
const platform::FileOps kTable = makeTable();

// Reverses one change with the real table, ignoring failures. A replace moves the file back from b
// to a, then puts the stashed old target back at b.
void undo(const Entry& e) {
  switch (e.kind) {
    case EntryKind::kCreate:
      (void)real().remove(e.a);
      break;
    case EntryKind::kRename:
      (void)real().replace(e.b, e.a);
      break;
    case EntryKind::kReplace:
      (void)real().replace(e.b, e.a);
      if (!e.stash.empty()) (void)real().replace(e.stash, e.b);
      break;
    case EntryKind::kLink:
      (void)real().remove(e.b);
      break;
    case EntryKind::kRemove:
      if (!e.stash.empty()) (void)real().replace(e.stash, e.a);
      break;
  }
}

// The file keeps its inode and name; only its bytes change, through a truncate to 0 and one write
// at 0.
void putBack(const std::string& path, const std::string& bytes) {
  platform::UniqueFile f(real().open(path, platform::FileAccess::kWrite,
                                     platform::FileDisposition::kOpenExisting, platform::kNewFileMode));
  if (!f.valid()) return;
  (void)real().truncate(f.get(), 0);
  if (!bytes.empty()) (void)real().writeAt(f.get(), bytes.data(), bytes.size(), 0);
}

// The bytes a file holds after a power cut that wrote back only some of
// what it had not synced: of each 512-byte block, the one now when its
// index has the parity `keep` (0 or 1), else the one of the last sync
// (zeros past its end). The size is the size now.
std::string tornBytes(const std::string& path, const std::string& synced, int keep) {
  // With 600 synced bytes and 1100 now, keep 0 leaves block 0 new, gives block 1 the synced bytes
  // 512 to 599 and zeros from 600 to 1023, and leaves block 2 new.
  constexpr size_t kBlock = 512;
  std::string now;
  // An unreadable file falls back to its synced bytes in full.
  if (!readAll(path, &now)) return synced;
  std::string out = now;
  for (size_t at = 0, i = 0; at < out.size(); at += kBlock, ++i) {
    if (static_cast<int>(i % 2) == keep) continue;
    const size_t n = std::min(kBlock, out.size() - at);
    for (size_t k = 0; k < n; ++k) out[at + k] = at + k < synced.size() ? synced[at + k] : '\0';
  }
  return out;
}

}  // namespace

// The stash lives inside the root, so its hard links are on the same file system as the files they
// keep.
TestFs::TestFs(const std::string& root) {
  std::lock_guard<std::mutex> l(st().mu);
  State& s = st();
  s.root = norm(root);
  s.stashDir = s.root + "/.testfs-stash";
  fs::create_directories(s.stashDir);
  s.previous = platform::SetFileOps(&kTable);
  s.installed = true;
}

// Puts back the table that the constructor replaced, drops the stash, and clears the tracking and
// the armed stop, kill and room limit.
TestFs::~TestFs() {
  std::lock_guard<std::mutex> l(st().mu);
  State& s = st();
  platform::SetFileOps(s.previous);
  std::error_code ec;
  fs::remove_all(s.stashDir, ec);
  s.installed = false;
  s.previous = nullptr;
  s.calls = s.failAt = s.failSeen = s.stopAt = s.killAt = s.stashSeq = 0;
  s.failed = s.stopped = s.track = s.ignoreSyncs = s.limited = s.outOfRoom = false;
  s.room = 0;
  s.synced.clear();
  s.journal.clear();
}

uint64_t TestFs::Calls() const {
  std::lock_guard<std::mutex> l(st().mu);
  return st().calls;
}

void TestFs::ResetCount() {
  std::lock_guard<std::mutex> l(st().mu);
  st().calls = 0;
}

void TestFs::FailNth(uint64_t n, int err, uint32_t mask) {
  std::lock_guard<std::mutex> l(st().mu);
  State& s = st();
  s.failAt = n;
  s.failSeen = 0;
  s.failErr = err;
  s.failMask = mask;
  s.failed = false;
}

bool TestFs::Failed() const {
  std::lock_guard<std::mutex> l(st().mu);
  return st().failed;
}

void TestFs::StopAt(uint64_t k) {
  std::lock_guard<std::mutex> l(st().mu);
  // The stop and kill points are set relative to the calls counted so far; k of 0 disarms.
  st().stopAt = k == 0 ? 0 : st().calls + k;
  st().stopped = false;
}

void TestFs::KillAt(uint64_t k) {
  std::lock_guard<std::mutex> l(st().mu);
  st().killAt = k == 0 ? 0 : st().calls + k;
}

bool TestFs::Stopped() const {
  std::lock_guard<std::mutex> l(st().mu);
  return st().stopped;
}

void TestFs::LimitRoom(uint64_t bytes) {
  std::lock_guard<std::mutex> l(st().mu);
  st().limited = true;
  st().room = bytes;
  st().outOfRoom = false;
}

void TestFs::UnlimitRoom() {
  std::lock_guard<std::mutex> l(st().mu);
  st().limited = false;
}

bool TestFs::OutOfRoom() const {
  std::lock_guard<std::mutex> l(st().mu);
  return st().outOfRoom;
}

void TestFs::Track(bool on) {
  std::lock_guard<std::mutex> l(st().mu);
  st().track = on;
}

void TestFs::IgnoreFileSyncs(bool on) {
  std::lock_guard<std::mutex> l(st().mu);
  st().ignoreSyncs = on;
}

void TestFs::PowerLoss() { LosePower(-1); }

void TestFs::TornPowerLoss(bool evenBlocks) { LosePower(evenBlocks ? 0 : 1); }

// The journal is undone before any bytes are restored, so files are back at their old names when
// the walk under the root finds them by inode. Files outside the root are not restored. Tracking
// stays on; fail and kill points stay armed.
void TestFs::LosePower(int keep) {
  std::lock_guard<std::mutex> l(st().mu);
  State& s = st();
  for (auto it = s.journal.rbegin(); it != s.journal.rend(); ++it) undo(*it);
  s.journal.clear();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(s.root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    Key key;
    std::string path = it->path().string();
    if (!keyOfPath(path, &key)) continue;
    auto found = s.synced.find(key);
    // keep < 0 is PowerLoss: every tracked file gets its synced bytes in full.
    if (found != s.synced.end()) putBack(path, keep < 0 ? found->second : tornBytes(path, found->second, keep));
  }
  s.synced.clear();
  // Removes the stash links that undo did not move back into place.
  for (const auto& e : fs::directory_iterator(s.stashDir, ec)) fs::remove(e.path(), ec);
  s.stopAt = 0;
  s.stopped = false;
}

}  // namespace testfs
