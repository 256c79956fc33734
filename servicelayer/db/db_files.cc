#include "servicelayer/db/db_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_journal.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/os_print.h"

namespace {

constexpr char kMifdbName[] = "mifdb";
constexpr char kMifsName[] = "mifs";
constexpr char kBackupName[] = "backup";
constexpr char kLiveName[] = "sldb.dmi";
constexpr char kSnapshotName[] = "sldbxxx1.bak";
constexpr char kTempName[] = "sldbxxx1.tmp";
constexpr char kLockSuffix[] = ".lck";

struct FilePaths {
  char mifdb[kSlDbPathMax] = "";
  char mifs[kSlDbPathMax] = "";
  char backupDir[kSlDbPathMax] = "";
  char live[kSlDbPathMax] = "";
  char snapshot[kSlDbPathMax] = "";
  char temp[kSlDbPathMax] = "";
  char backup[kSlDbPathMax] = "";
  char backupTemp[kSlDbPathMax] = "";
  char lock[kSlDbPathMax] = "";
  char journal[kSlDbPathMax] = "";
};

FilePaths& paths() {
  static FilePaths p;
  return p;
}

// The hold of the live database: the lock file's handle while locked, and
// how many of this module's own steps are running (their closes and
// reopens keep the hold).
struct Hold {
  OsFile lock = kOsInvalidFile;
  int steps = 0;
};

Hold& hold() {
  static Hold h;
  return h;
}

void slDbReleaseHold() {
  if (hold().lock == kOsInvalidFile) return;
  OsCloseFile(hold().lock);
  hold().lock = kOsInvalidFile;
}

// DbClose of the live database outside this module's steps ends the hold.
void slDbOnLiveClose() {
  PfSetBeforeWriteHook(nullptr);  // a closed database ends any change
  if (hold().steps == 0) slDbReleaseHold();
}

bool slDbTakeHold() {
  if (hold().lock != kOsInvalidFile) return true;
  hold().lock = OsOpenLocked(paths().lock);
  if (hold().lock == kOsInvalidFile) return false;
  // Whatever took the lock file's name between the check and the open is
  // not the lock of this database.
  if (!platform::IsOpenFileAt(hold().lock, paths().lock)) {
    slDbReleaseHold();
    return false;
  }
  DbSetLiveCloseHook(slDbOnLiveClose);
  return true;
}

// Marks one of this module's steps; when the outermost ends with nothing
// open, the hold ends too.
class HoldStep {
 public:
  HoldStep() { ++hold().steps; }
  ~HoldStep() {
    if (--hold().steps == 0 && DbHandle() == kOsInvalidFile) slDbReleaseHold();
  }
  HoldStep(const HoldStep&) = delete;
  HoldStep& operator=(const HoldStep&) = delete;
};

char* oddEntry() {
  static char path[kSlDbPathMax] = "";
  return path;
}

SlDbEventReporter& reporter() {
  static SlDbEventReporter r = nullptr;
  return r;
}

// Why the last copy, snapshot or restore of this module failed, in words
// and with the file it failed on: what the events report. Texts that name
// paths are built whole, never cut to a buffer.
std::string& causeText() {
  static std::string text;
  return text;
}
const char* cause() { return causeText().c_str(); }

// Keeps the system's word for the failure that just happened on `path`.
void slDbNoteCause(const char* path) {
  const int err = errno != 0 ? errno : EIO;
  causeText() = std::string(std::strerror(err)) + ": " + path;
}

void slDbNoteCauseText(const char* path, const char* what) {
  causeText() = std::string(path) + ": " + what;
}

// "YYYY-MM-DD hh:mm:ss UTC" of the file's last change, or "an unknown time".
void slDbFileTime(OsFile h, char* out, size_t size) {
  int64_t seconds = 0;
  std::tm tm{};
  if (platform::FileModifiedTime(h, &seconds)) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    if (gmtime_r(&t, &tm) != nullptr && std::strftime(out, size, "%Y-%m-%d %H:%M:%S UTC", &tm) != 0)
      return;
  }
  std::snprintf(out, size, "an unknown time");
}

bool slDbJoin(char* out, const char* dir, const char* name) {
  int n = std::snprintf(out, kSlDbPathMax, "%s/%s", dir, name);
  return n > 0 && static_cast<uint32_t>(n) < kSlDbPathMax;
}

bool slDbLockPath(FilePaths* p) {
  int n = std::snprintf(p->lock, kSlDbPathMax, "%s%s", p->live, kLockSuffix);
  int m = std::snprintf(p->journal, kSlDbPathMax, "%s%s", p->live, kDbJnlSuffix);
  return n > 0 && static_cast<uint32_t>(n) < kSlDbPathMax && m > 0 && static_cast<uint32_t>(m) < kSlDbPathMax;
}

bool slDbExists(const char* path) { return FileExists(path) != 0; }

// The live path must name a regular file itself: a rollback or restore
// renames a regular file over the name, which would silently take the
// place of a link, and an open would follow a link anywhere or wait on a
// pipe. True when `path` names nothing or a regular file; a link is
// never followed.
bool slDbRegularOrMissing(const char* path) { return platform::IsRegularFileOrMissing(path); }

// Whether `path` is an entry of its folder at all (a dangling link is).
bool slDbEntryExists(const char* path) { return platform::EntryExists(path); }

// True when the open database is the regular file that the live path
// names now, so that nothing was put in its place between the check and
// the open.
bool slDbOpenedTheLiveFile() { return platform::IsOpenFileAt(DbHandle(), paths().live); }

// Gives `to` the owner and permission bits of `like`, so that a copy
// renamed over the live file leaves it as it was (a read-only file stays
// read-only, a private one private).
bool slDbTakeModeAndOwner(OsFile like, OsFile to) { return platform::CopyModeAndOwner(like, to); }

// Creates `path` anew, copies the whole of `from` into it, gives it the mode
// and owner of `like` unless that is kOsInvalidFile (without any access for
// other accounts with `noOthers`), and syncs it. True, or false with `path`
// deleted.
bool slDbCopyInto(OsFile from, const char* path, OsFile like, bool noOthers = false) {
  // A name left by a cut (the snapshot's second name) may be a hard link
  // to the live file: it is removed, never truncated through. The copy is
  // then made exclusively, so that a link put in its place after the
  // removal is refused, never followed.
  if (slDbEntryExists(path) && OsDeleteFile(path) == 0) {
    slDbNoteCause(path);
    return false;
  }
  OsFile to = OsCreateNewFile(path);
  if (to == kOsInvalidFile) {
    slDbNoteCause(path);
    return false;
  }
  // The mode and owner come first, so that no other account can open a
  // copy of a private database while it is written.
  bool ok = (like == kOsInvalidFile || slDbTakeModeAndOwner(like, to)) &&
            (!noOthers || platform::DropOtherAccess(to)) && OsCopyFileData(from, to) &&
            OsSyncFile(to);
  if (!ok) slDbNoteCause(path);
  OsCloseFile(to);
  if (!ok) OsDeleteFile(path);
  return ok;
}

// The live file as a handle to copy from: the open database's own handle
// when it is open, else a fresh one that *opened tells the caller to close.
OsFile slDbLiveSource(bool* opened) {
  *opened = false;
  if (DbHandle() != kOsInvalidFile) return DbHandle();
  OsFile h = OsOpenFile(paths().live);
  *opened = h != kOsInvalidFile;
  if (!*opened) slDbNoteCause(paths().live);
  return h;
}

// The first free numbered name beside `path`, in `aside` (kSlDbPathMax).
bool slDbAsideName(const char* path, char* aside) {
  const char* base = FileBaseName(path);
  uint32_t prefix = static_cast<uint32_t>(base - path);
  if (prefix >= kSlDbPathMax) return false;
  std::memcpy(aside, path, prefix);
  aside[prefix] = '\0';
  return SlDbUniqueName(base, aside, kSlDbPathMax, prefix) != 0;
}

// Renames `path` to a free numbered name beside it, returned in `aside`.
bool slDbKeepAside(const char* path, char* aside) {
  return slDbAsideName(path, aside) && OsMoveFile(path, aside) == 0 && OsSyncFolderOf(aside);
}

// Gives `path` a second, free numbered name beside it, returned in
// `aside`, and makes that name durable.
bool slDbLinkAside(const char* path, char* aside) {
  if (!slDbAsideName(path, aside) || !OsLinkFile(path, aside)) return false;
  if (!OsSyncFolderOf(aside)) {
    OsDeleteFile(aside);
    return false;
  }
  return true;
}

// Why the last SlDbOpen failed, in words (for the recovery's event).
char* openWhy() {
  static char text[96] = "";
  return text;
}

// The live database was created anew by this process and the backup copy
// has not been refreshed since: a backup copy found then holds more.
bool& createdAnew() {
  static bool anew = false;
  return anew;
}

// A backup copy that a restore may read is there.
bool slDbHasBackup() {
  const char* b = paths().backup;
  return b[0] != '\0' && slDbEntryExists(b) && slDbRegularOrMissing(b);
}

// A live file shorter than its header page holds no database. With a
// backup copy to take its place it is a file that does not open (false:
// the recovery restores the backup and keeps the file aside); without one
// it is what a creation cut short by an older version left: a 0-byte one
// is removed, a longer one kept aside, and true lets the open create the
// database anew. False too when such a file is still there.
bool slDbClearHeaderless(const char* path) {
  OsFile h = OsOpenFile(path);
  if (h == kOsInvalidFile) return true;  // the open reports it
  int64_t size = OsFileSize(h);
  OsCloseFile(h);
  if (size < 0 || size >= static_cast<int64_t>(kPfPageSize)) return true;
  std::snprintf(openWhy(), 96, "is shorter than its header (%lld bytes)",
                static_cast<long long>(size));
  if (slDbHasBackup()) return false;
  char aside[kSlDbPathMax];
  if (size == 0) {
    if (OsDeleteFile(path) == 0 || !OsSyncFolderOf(path)) return false;
    const std::string text = std::string(path) +
                             " is empty and no backup copy is there: it is removed, and a new database is created";
    SlDbReportEvent(kSlDbEventNoDatabase, text.c_str());
    return true;
  }
  if (!slDbKeepAside(path, aside)) return false;
  const std::string text = std::string(path) + " " + openWhy() + " and no backup copy is there: kept aside as " +
                           aside + ", and a new database is created";
  SlDbReportEvent(kSlDbEventNoDatabase, text.c_str());
  return true;
}

// The wrapping sum of the first `pages` pages of the file as on disk.
bool slDbPrefixSum(OsFile h, uint32_t pages, uint32_t* sum) {
  uint8_t page[kPfPageSize];
  *sum = 0;
  for (uint32_t p = 0; p < pages; ++p) {
    std::memset(page, 0, sizeof page);
    if (PfReadPage(h, p, page, kPfPageSize) != kPfOk) return false;
    *sum += PfPageChecksum(page);
  }
  return true;
}

// Cuts the open database at the end of its last allocated page, but only
// when the bytes before that point sum to 0 on their own: a cut that would
// not make the file whole could only lose data.
void slDbCutTrailing() {
  OsFile h = DbHandle();
  DbRef alloc = PfGetAllocPointer(h);
  uint64_t pages = uint64_t{alloc.page} + (alloc.offset != 0 ? 1 : 0);
  int64_t size = OsFileSize(h);
  uint64_t keep = pages * kPfPageSize;
  if (pages == 0 || size < 0 || keep >= static_cast<uint64_t>(size)) return;
  uint32_t sum = 1;
  if (!slDbPrefixSum(h, static_cast<uint32_t>(pages), &sum) || sum != 0) return;
  OsFile writer = kOsInvalidFile;
  if (PfOpenWriter(&writer) != kPfOk) return;
  (void)PfTruncate(writer, static_cast<uint32_t>(keep));
  PfCloseWriter();
}

}  // namespace

int SlDbSetDmiPath(const char* dmiPath) {
  FilePaths p;
  const char* root = dmiPath == nullptr ? "" : dmiPath;
  if (!slDbJoin(p.mifdb, root, kMifdbName) || !slDbJoin(p.mifs, root, kMifsName) ||
      !slDbJoin(p.backupDir, p.mifs, kBackupName) || !slDbJoin(p.live, p.mifdb, kLiveName) ||
      !slDbJoin(p.snapshot, p.mifdb, kSnapshotName) || !slDbJoin(p.temp, p.mifdb, kTempName) ||
      !slDbJoin(p.backup, p.backupDir, kLiveName) ||
      !slDbJoin(p.backupTemp, p.backupDir, kTempName) || !slDbLockPath(&p))
    return 0;
  slDbReleaseHold();
  paths() = p;
  createdAnew() = false;
  OsSetDatabasePath(paths().live);
  return 1;
}

int SlDbSetLivePath(const char* livePath) {
  if (livePath == nullptr || std::strlen(livePath) >= kSlDbPathMax) return 0;
  FilePaths p;
  const char* base = FileBaseName(livePath);
  size_t folder = static_cast<size_t>(base - livePath);
  if (folder == 0) {
    std::memcpy(p.mifdb, ".", 2);
  } else {
    std::memcpy(p.mifdb, livePath, folder - 1);
    p.mifdb[folder - 1] = '\0';
  }
  std::memcpy(p.live, livePath, std::strlen(livePath) + 1);
  if (!slDbJoin(p.snapshot, p.mifdb, kSnapshotName) || !slDbJoin(p.temp, p.mifdb, kTempName) ||
      !slDbLockPath(&p))
    return 0;
  slDbReleaseHold();
  paths() = p;
  OsSetDatabasePath(paths().live);
  return 1;
}

const char* SlDbMifdbDir() { return paths().mifdb; }
const char* SlDbMifsDir() { return paths().mifs; }
const char* SlDbBackupDir() { return paths().backupDir; }
const char* SlDbLivePath() { return paths().live; }
const char* SlDbSnapshotPath() { return paths().snapshot; }
const char* SlDbBackupPath() { return paths().backup; }
const char* SlDbJournalPath() { return paths().journal; }

void SlDbSetEventReporter(SlDbEventReporter r) { reporter() = r; }

void SlDbReportEvent(uint32_t event, const char* insertion) {
  if (reporter() != nullptr) {
    reporter()(event, insertion);
    return;
  }
  const std::string line =
      "error# " + std::to_string(event) + " " + (insertion == nullptr ? "" : insertion);
  OsErrorLogPrint(line.c_str());
}

namespace {

// Creates the empty database under the temporary name, commits it and
// only then renames it to the live name, so that a creation cut short
// never leaves a live file without its header. A failed create removes
// what it made. 0 with the database open, or 5.
uint32_t slDbCreateLive() {
  const FilePaths& p = paths();
  if (slDbExists(p.temp)) OsDeleteFile(p.temp);
  bool made = DbCreate(p.temp, kDbHeaderText, kDbDefaultSlots) == kPfOk;
  // Private to the service's account; an administrator may open it to a
  // group (0640), and every copy follows.
  if (made && !platform::SetFileMode(p.temp, kSlDbLiveFileMode)) made = false;
  if (DbClose(made ? 1 : 0) != kPfOk) made = false;
  if (made && OsMoveFile(p.temp, p.live) != 0) made = false;
  if (!made) {
    if (slDbExists(p.temp)) OsDeleteFile(p.temp);
    return kSlDbOpenCannotCreate;
  }
  if (!OsSyncFolderOf(p.live) || DbOpen(p.live, kDbHeaderText) != kDbOpenOk) {
    DbClose(0);
    OsDeleteFile(p.live);
    return kSlDbOpenCannotCreate;
  }
  createdAnew() = true;
  return kSlDbOpenOk;
}

}  // namespace

namespace {

// True when `path` is empty (a name this setup does not use) or names
// nothing or a regular file; otherwise the path is kept for SlDbOddEntry.
bool slDbOwnNameUsable(const char* path) {
  if (path[0] == '\0' || slDbRegularOrMissing(path)) return true;
  // Every path of this module is shorter than kSlDbPathMax.
  const size_t n = strnlen(path, kSlDbPathMax - 1);
  std::memcpy(oddEntry(), path, n);
  oddEntry()[n] = '\0';
  return false;
}

}  // namespace

const char* SlDbOddEntry() { return oddEntry(); }

namespace {

const char* slDbResultWords(uint32_t rc) {
  switch (rc) {
    case kSlDbOpenCannotCreate:
      return "cannot be created";
    case kSlDbOpenCopyFailed:
      return "cannot take the place of its snapshot";
    case kSlDbOpenCorruptVersion:
      return "has a corrupt version word";
    case kSlDbOpenOldVersion:
      return "has the version word of an older version";
    case kSlDbOpenWrongText:
      return "has another header text";
    default:
      return "does not open as a database";
  }
}

uint32_t slDbOpenLive(uint32_t* existing);

// Keeps the journal aside (event 16 says why and where); false when it
// cannot be moved (the open then fails, so that it is never lost).
bool slDbJournalAside(const char* why) {
  const FilePaths& p = paths();
  char aside[kSlDbPathMax];
  if (!slDbKeepAside(p.journal, aside)) {
    slDbNoteCause(p.journal);
    std::snprintf(openWhy(), 96, "has a journal that cannot be kept aside");
    return false;
  }
  const std::string text = std::string(p.journal) + " " + why + ": kept aside as " + aside +
                           "; " + p.live + " is opened as it is";
  SlDbReportEvent(kSlDbEventBadChecksum, text.c_str());
  return true;
}

// Plays a journal left by a change that a kill or power cut stopped back
// into the live file: its committed pages written back, the file cut to
// its committed size and synced, then the journal emptied (event 42 says
// so). An empty journal, or none, leaves everything as it is, and so does
// one without a live file (it is emptied); a journal that is not one, or
// is another account's, is kept aside. False when the live file could not
// be put back (openWhy).
bool slDbPlayBackJournal() {
  const FilePaths& p = paths();
  if (p.journal[0] == '\0' || !slDbEntryExists(p.journal)) return true;
  const platform::FileOps& fs = platform::Fs();
  bool created = false;
  OsFile j = DbJnlOpen(p.journal, false, &created);
  if (j == kOsInvalidFile) return slDbJournalAside("does not open as this account's own file");
  const int64_t size = fs.size(j);
  if (size == 0) {
    fs.close(j);
    return true;
  }
  std::vector<uint8_t> bytes;
  DbJnlContents contents;
  DbJnlState state = DbJnlState::kInvalid;
  if (size > 0 && static_cast<uint64_t>(size) <= kDbJnlMaxBytes) {
    bytes.resize(static_cast<size_t>(size));
    if (fs.readAt(j, bytes.data(), bytes.size(), 0) == size)
      state = DbJnlParse(bytes.data(), bytes.size(), &contents);
  }
  if (state != DbJnlState::kValid) {
    fs.close(j);
    return slDbJournalAside("is not a valid journal");
  }
  if (!slDbEntryExists(p.live)) {
    // The pages of a file that is gone (a new database whose creation
    // failed) put nothing back.
    const bool emptied = fs.truncate(j, 0) && fs.sync(j);
    fs.close(j);
    return emptied || slDbJournalAside("cannot be emptied");
  }
  OsFile live = fs.openNoFollow(p.live, platform::FileAccess::kWrite,
                                platform::FileDisposition::kOpenExisting, kSlDbLiveFileMode);
  bool ok = live != kOsInvalidFile && platform::IsOpenFileAt(live, p.live);
  for (size_t i = 0; ok && i < contents.pages.size(); ++i) {
    ok = fs.writeAt(live, contents.pages[i].image, kPfPageSize,
                    uint64_t{contents.pages[i].page} * kPfPageSize) == int64_t{kPfPageSize};
  }
  ok = ok && fs.truncate(live, contents.committedSize) && fs.sync(live);
  if (!ok) slDbNoteCause(p.live);
  if (live != kOsInvalidFile) fs.close(live);
  if (!ok) {
    fs.close(j);
    std::snprintf(openWhy(), 96, "cannot be put back from its journal");
    return false;
  }
  // Should the cut fail, the records are the bytes just written: a later
  // play back writes them again.
  (void)(fs.truncate(j, 0) && fs.sync(j));
  fs.close(j);
  const std::string text = std::string(p.live) + ": a change cut short was undone from " + p.journal +
                           " (" + std::to_string(contents.pages.size()) + " pages)";
  SlDbReportEvent(kSlDbEventRecovered, text.c_str());
  return true;
}

}  // namespace

uint32_t SlDbOpen(uint32_t* existing) {
  OsAssertGlobalLockHeld();
  openWhy()[0] = '\0';
  uint32_t rc = slDbOpenLive(existing);
  if (rc != kSlDbOpenOk && openWhy()[0] == '\0')
    std::snprintf(openWhy(), 96, "%s (result %u)", slDbResultWords(rc), rc);
  return rc;
}

namespace {

uint32_t slDbOpenLive(uint32_t* existing) {
  OsAssertGlobalLockHeld();
  *existing = 0;
  HoldStep step;
  const FilePaths& p = paths();
  // The lock file is opened (and created) only where nothing else stands:
  // a link would lock, or create, a file anywhere.
  if (!slDbOwnNameUsable(p.lock)) return kSlDbOpenOddEntry;
  if (!slDbTakeHold()) {
    return slDbOwnNameUsable(p.lock) ? kSlDbOpenInUse : kSlDbOpenOddEntry;
  }
  // The other names the database's steps write, rename or read: a folder,
  // pipe or link there would fail every change or be rolled back, copied
  // or followed over the live file.
  for (const char* own : {p.snapshot, p.temp, p.backup, p.backupTemp, p.journal}) {
    if (!slDbOwnNameUsable(own)) return kSlDbOpenOddEntry;
  }
  if (!slDbRegularOrMissing(p.live)) return kSlDbOpenUnreadable;
  if (!slDbPlayBackJournal()) return kSlDbOpenUnreadable;
  if (slDbExists(p.snapshot) && !OsReplaceFile(p.snapshot, p.live)) return kSlDbOpenCopyFailed;
  if (slDbExists(p.live) && !slDbClearHeaderless(p.live)) return kSlDbOpenUnreadable;
  switch (DbOpen(p.live, kDbHeaderText)) {
    case kDbOpenOk:
      if (!slDbOpenedTheLiveFile()) {
        DbClose(0);
        return kSlDbOpenUnreadable;
      }
      *existing = 1;
      return kSlDbOpenOk;
    case kDbOpenCannotOpen:
      // A file that is there but cannot be opened is never truncated.
      if (slDbExists(p.live)) return kSlDbOpenUnreadable;
      return slDbCreateLive();
    case kDbOpenBadVersion: {
      uint16_t v = PfLastVersion();
      return v == kSlDbOldVersionA || v == kSlDbOldVersionB ? kSlDbOpenOldVersion
                                                            : kSlDbOpenCorruptVersion;
    }
    case kDbOpenWrongText:
      return kSlDbOpenWrongText;
    default:
      return kSlDbOpenUnreadable;
  }
}

}  // namespace

namespace {

// A copy of the live file at `path`; with keepModeAndOwner it takes the
// live file's mode and owner too.
bool slDbWriteLiveCopy(const char* path, bool keepModeAndOwner, bool noOthers = false) {
  bool opened = false;
  OsFile from = slDbLiveSource(&opened);
  if (from == kOsInvalidFile) return false;
  bool ok = slDbCopyInto(from, path, keepModeAndOwner ? from : kOsInvalidFile, noOthers);
  if (opened) OsCloseFile(from);
  return ok;
}

// A copy of `from` at `to` that takes the mode and owner of the regular
// file at `like`, when there is one there; `fromTime` (kSlDbTimeSize)
// receives the time of the last change of `from`.
constexpr size_t kSlDbTimeSize = 40;
bool slDbCopyFileLike(const char* from, const char* to, const char* like, char* fromTime) {
  OsFile in = OsOpenFile(from);
  if (in == kOsInvalidFile) {
    slDbNoteCause(from);
    return false;
  }
  slDbFileTime(in, fromTime, kSlDbTimeSize);
  OsFile model = kOsInvalidFile;
  if (slDbEntryExists(like) && slDbRegularOrMissing(like)) {
    model = OsOpenFile(like);
    if (model == kOsInvalidFile) {
      slDbNoteCause(like);
      OsCloseFile(in);
      return false;
    }
  }
  bool ok = slDbCopyInto(in, to, model);
  if (model != kOsInvalidFile) OsCloseFile(model);
  OsCloseFile(in);
  return ok;
}

}  // namespace

// A copy holds every value the live file does, and may lie in a folder
// others can enter: it takes the live file's mode and owner, without any
// access for other accounts (a live file left world-readable by an
// earlier version gives a private copy still).
int SlDbWriteCopy(const char* path) { return slDbWriteLiveCopy(path, true, true) ? 1 : 0; }

int SlDbCopyFile(const char* from, const char* to) {
  OsFile in = OsOpenFile(from);
  if (in == kOsInvalidFile) {
    slDbNoteCause(from);
    return 0;
  }
  bool ok = slDbCopyInto(in, to, kOsInvalidFile);
  OsCloseFile(in);
  return ok ? 1 : 0;
}

namespace {

// Writes the snapshot: a complete, synced copy of the live file as it is
// on disk, under the snapshot name, durable before it returns true.
bool slDbWriteSnapshot() {
  const FilePaths& p = paths();
  if (slDbExists(p.snapshot)) {
    OsDeleteFile(p.snapshot);
    if (slDbExists(p.snapshot)) {
      slDbNoteCause(p.snapshot);
      return false;
    }
  }
  // A rollback renames the snapshot over the live file: it must leave the
  // live file's mode and owner as they were.
  if (!slDbWriteLiveCopy(p.temp, true)) return false;
  if (OsMoveFile(p.temp, p.snapshot) != 0) {
    slDbNoteCause(p.snapshot);
    OsDeleteFile(p.temp);
    return false;
  }
  // The change may begin only once its snapshot is sure to be found.
  if (!OsSyncFolderOf(p.snapshot)) {
    slDbNoteCause(p.mifdb);
    OsDeleteFile(p.snapshot);
    return false;
  }
  return true;
}

// The snapshot, or the event that says why there is none (the change it
// was for is refused).
bool slDbTakeSnapshot() {
  if (slDbWriteSnapshot()) return true;
  SlDbReportEvent(kSlDbEventWriteFailed,
                  (causeText() + "; no snapshot, the change is not made").c_str());
  return false;
}

// The change has ended: a snapshot not taken yet never will be.
void slDbEndDeferredSnapshot() { PfSetBeforeWriteHook(nullptr); }

}  // namespace

int SlDbSnapshot() {
  OsAssertGlobalLockHeld();
  slDbEndDeferredSnapshot();
  // Install mode takes the snapshot only when the change is about to
  // write its first page (until then the file on disk is as the change
  // found it), so that a change that never leaves the cache costs no copy
  // and one whose pages reached the file is still rolled back whole.
  if (DbInstallMode()) {
    PfSetBeforeWriteHook(slDbTakeSnapshot);
    return 1;
  }
  return slDbTakeSnapshot() ? 1 : 0;
}

namespace {

// What a restore from the backup did: the name the old live file was
// given (empty when there was none) and the time of the backup copy.
struct BackupServed {
  char aside[kSlDbPathMax] = "";
  char when[kSlDbTimeSize] = "";
};

// Puts a synced copy of the backup in the live file's place, the old live
// file keeping a second, numbered name, so that there is a live file at
// every moment. False, with cause() set and nothing changed, when no copy
// can be made.
bool slDbPutBackupInPlace(BackupServed* served) {
  const FilePaths& p = paths();
  if (!slDbRegularOrMissing(p.backup)) {
    slDbNoteCauseText(p.backup, "is not a regular file");
    return false;
  }
  if (!slDbRegularOrMissing(p.temp)) {
    slDbNoteCauseText(p.temp, "is not a regular file");
    return false;
  }
  if (!slDbCopyFileLike(p.backup, p.temp, p.live, served->when)) return false;
  // A copy that does not open would only take the place of a live file
  // that does not either, and each retry would keep one more aside.
  const uint32_t opens = DbOpen(p.temp, kDbHeaderText);
  (void)DbClose(0);
  if (opens != kDbOpenOk) {
    OsDeleteFile(p.temp);
    const std::string what = "does not open as a database (result " + std::to_string(opens) + ")";
    slDbNoteCauseText(p.backup, what.c_str());
    return false;
  }
  // The journal's pages belong to the file the backup replaces.
  if (!DbJnlDiscard(p.journal)) {
    slDbNoteCause(p.journal);
    OsDeleteFile(p.temp);
    return false;
  }
  if (slDbEntryExists(p.live) && !slDbLinkAside(p.live, served->aside)) {
    slDbNoteCause(p.live);
    OsDeleteFile(p.temp);
    return false;
  }
  if (!OsReplaceFile(p.temp, p.live)) {
    slDbNoteCause(p.live);
    OsDeleteFile(p.temp);
    if (served->aside[0] != '\0') OsDeleteFile(served->aside);
    served->aside[0] = '\0';
    return false;
  }
  return true;
}

// SlDbRestore, telling what a restore from the backup did.
int slDbRestore(int source, BackupServed* served) {
  OsAssertGlobalLockHeld();
  HoldStep step;
  slDbEndDeferredSnapshot();
  // A change rolled back because a write failed says why.
  if (source == kSlDbFromSnapshot && PfIoErrorPending()) {
    const std::string text = std::string(PfLastIoErrorText()) + ": " + paths().live +
                             "; the change was undone";
    SlDbReportEvent(kSlDbEventWriteFailed, text.c_str());
  }
  DbClose(0);
  DbResetCaches();
  DbTableCacheClear();
  const FilePaths& p = paths();
  if (source == kSlDbFromSnapshot) {
    if (slDbExists(p.snapshot)) {
      if (!OsReplaceFile(p.snapshot, p.live)) {
        slDbNoteCause(p.live);
        return 0;
      }
      // The snapshot is the file as committed; the journal's pages are the
      // same bytes, but belong to the file replaced.
      (void)DbJnlDiscard(p.journal);
    }
  } else if (source == kSlDbFromBackup) {
    if (!slDbPutBackupInPlace(served)) return 0;
  }
  uint32_t rc = DbOpen(p.live, kDbHeaderText);
  if (rc == kDbOpenOk && slDbOpenedTheLiveFile()) return 1;
  if (rc == kDbOpenOk) DbClose(0);
  char what[64];
  std::snprintf(what, sizeof what, "does not open as a database (result %u)", rc);
  slDbNoteCauseText(source == kSlDbFromBackup ? p.backup : p.live, what);
  return 0;
}

}  // namespace

int SlDbRestore(int source) {
  OsAssertGlobalLockHeld();
  BackupServed served;
  return slDbRestore(source, &served);
}

int SlDbRollBack() {
  OsAssertGlobalLockHeld();
  if (DbHandle() == kOsInvalidFile) return 0;
  if (DbRollBack() != kPfOk) return 0;
  return SlDbRestore(kSlDbReopen);
}

int SlDbCommitChange() {
  OsAssertGlobalLockHeld();
  if (DbHandle() == kOsInvalidFile) return 1;
  // A step run while an earlier rollback is pending made no change (the
  // change steps are refused then); the rollback is tried again, quietly.
  if (PfRollbackPending()) return SlDbRollBack();
  if (DbCommit(DbHandle()) == kPfOk) return 1;
  if (PfForeignChangeSeen()) {
    (void)SlDbRollBack();
    const std::string text = std::string(paths().live) +
                             " was changed by another program; the change is not made, and no "
                             "change is written to it until the next start";
    SlDbReportEvent(kSlDbEventWriteFailed, text.c_str());
    return 0;
  }
  std::string text = std::string(PfLastIoErrorText()) + ": " + paths().live;
  const bool back = SlDbRollBack() != 0;
  text += back ? "; the change was undone"
               : "; the change is being undone, changes are refused until it is";
  SlDbReportEvent(kSlDbEventWriteFailed, text.c_str());
  return 0;
}

int SlDbChangeMayBegin() {
  OsAssertGlobalLockHeld();
  if (!PfRollbackPending()) return 1;
  return SlDbRollBack();
}

namespace {

// Renames the written copy over the backup copy. A database created anew
// holds less than a backup copy it finds: that copy is kept aside first,
// under a numbered name beside it, and event 8 names both.
bool slDbReplaceBackup() {
  const FilePaths& p = paths();
  if (createdAnew() && slDbHasBackup()) {
    char aside[kSlDbPathMax];
    if (!slDbKeepAside(p.backup, aside)) {
      slDbNoteCause(p.backup);
      return false;
    }
    const std::string text = std::string(p.live) + " was created anew; the backup copy " + p.backup +
                             " is kept as " + aside;
    SlDbReportEvent(kSlDbEventNoDatabase, text.c_str());
  }
  if (!OsReplaceFile(p.backupTemp, p.backup)) {
    slDbNoteCause(p.backup);
    return false;
  }
  createdAnew() = false;
  return true;
}

}  // namespace

int SlDbRefreshBackup() {
  OsAssertGlobalLockHeld();
  const FilePaths& p = paths();
  // A live file a failed rollback left between two states is no copy to
  // keep.
  int ok = PfRollbackPending() ? 0 : 1;
  if (!ok) slDbNoteCauseText(p.live, "is being put back to its last commit");
  // A file another program wrote is no copy of this database.
  if (ok && PfForeignChangeSeen()) {
    ok = 0;
    slDbNoteCauseText(p.live, "was changed by another program");
  }
  if (ok) ok = SlDbWriteCopy(p.backupTemp);
  if (ok && !DbInstallMode()) {
    // A copy that does not sum to 0 would make the backup worse than the
    // one it replaces.
    OsFile h = OsOpenFile(p.backupTemp);
    uint32_t sum = 1;
    ok = h != kOsInvalidFile && DbWholeFileSum(h, &sum) == kPfOk && sum == 0;
    if (!ok) slDbNoteCauseText(p.live, "gives a copy that does not sum to 0");
    OsCloseFile(h);
  }
  if (ok) ok = slDbReplaceBackup();
  if (!ok) {
    OsDeleteFile(p.backupTemp);
    SlDbReportEvent(kSlDbEventBackupNotRefreshed,
                    (causeText() + "; the backup copy stays as it was").c_str());
  }
  return ok;
}

int SlDbEndChange() {
  OsAssertGlobalLockHeld();
  slDbEndDeferredSnapshot();
  const FilePaths& p = paths();
  if (!slDbExists(p.snapshot)) return 1;
  // The snapshot keeps a second name until its removal is durable, so
  // that a failed sync can put it back and the change be rolled back.
  if (slDbExists(p.temp)) OsDeleteFile(p.temp);
  bool linked = OsLinkFile(p.snapshot, p.temp);
  OsDeleteFile(p.snapshot);
  if (slDbExists(p.snapshot)) {
    if (linked) OsDeleteFile(p.temp);
    return 0;
  }
  if (OsSyncFolderOf(p.snapshot)) {
    // A copy of this name left by a cut is written over by the next one.
    if (linked) OsDeleteFile(p.temp);
    return 1;
  }
  if (linked) (void)OsMoveFile(p.temp, p.snapshot);
  return 0;
}

int SlDbUniqueName(const char* name, char* buffer, uint32_t bufferSize, uint32_t prefixLength) {
  if (name == nullptr || buffer == nullptr || prefixLength >= bufferSize) return 0;
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) return 0;
  size_t stem = static_cast<size_t>(dot - name) + 1;
  if (uint64_t{prefixLength} + stem + 3 + 1 > bufferSize) return 0;
  std::memcpy(buffer + prefixLength, name, stem);
  char* digits = buffer + prefixLength + stem;
  for (int n = 0; n <= 999; ++n) {
    std::snprintf(digits, 4, "%03d", n);
    if (!slDbExists(buffer)) return 1;
  }
  return 0;
}

int SlDbKeepAside(const char* path) {
  char aside[kSlDbPathMax];
  return slDbKeepAside(path, aside) ? 1 : 0;
}

namespace {

// "<live> <why>: kept aside as <aside>; the backup copy <backup> of <time>
// is served", the insertion of the events of a restore at start.
std::string slDbServedText(const char* why, const BackupServed& served) {
  const FilePaths& p = paths();
  return std::string(p.live) + " " + why + ": " +
         (served.aside[0] != '\0' ? "kept aside as " : "no file to keep aside") + served.aside +
         "; the backup copy " + p.backup + " of " + served.when + " is served";
}

}  // namespace

uint32_t SlDbRecover(int setChecksum, uint32_t* existing) {
  OsAssertGlobalLockHeld();
  *existing = 0;
  PfForgetForeignChange();
  uint32_t found = 0;
  bool restored = false;
  HoldStep step;
  const FilePaths& p = paths();
  std::string text;
  uint32_t rc = SlDbOpen(&found);
  // Another process has the database: nothing here is this start's to touch.
  if (rc == kSlDbOpenInUse) return rc;
  // Something else holds one of the database's names: the live file may be
  // sound, so it is neither replaced nor kept aside.
  if (rc == kSlDbOpenOddEntry) {
    SlDbReportEvent(kSlDbOpenUnreadable, SlDbOddEntry());
    return kSlDbOpenUnreadable;
  }
  if (rc != kSlDbOpenOk) {
    char why[96];
    std::snprintf(why, sizeof why, "%s", openWhy());
    BackupServed served;
    if (!slDbRestore(kSlDbFromBackup, &served)) {
      text = std::string(p.live) + " " + why + ", and no backup copy takes its place: " + cause();
      SlDbReportEvent(kSlDbOpenCannotCreate, text.c_str());
      SlDbReportEvent(kSlDbOpenCopyFailed, cause());
      return kSlDbOpenCopyFailed;
    }
    text = slDbServedText(why, served);
    SlDbReportEvent(kSlDbOpenCannotCreate, text.c_str());
    found = 1;
    restored = true;
  }
  if (setChecksum) {
    (void)DbHdrUpdateChecksum(DbHandle());
    *existing = found;
    return 0;
  }
  if (found && !DbVerifyChecksum(DbHandle())) {
    slDbCutTrailing();
    if (!DbVerifyChecksum(DbHandle())) {
      DbClose(0);
      bool good = false;
      BackupServed served;
      if (!restored && slDbRestore(kSlDbFromBackup, &served)) {
        restored = true;
        good = DbVerifyChecksum(DbHandle()) != 0;
      }
      if (good) {
        text = slDbServedText("does not sum to 0", served);
        SlDbReportEvent(kSlDbEventRecovered, text.c_str());
      } else {
        // Neither file is whole: both are kept aside, named in the event,
        // and an empty database is started.
        DbClose(0);
        char liveAside[kSlDbPathMax] = "";
        char backupAside[kSlDbPathMax] = "";
        if (slDbExists(p.live) && !slDbKeepAside(p.live, liveAside)) {
          text = std::string(p.live) + " does not sum to 0 and cannot be kept aside";
          SlDbReportEvent(kSlDbEventBadChecksum, text.c_str());
          return kSlDbEventBadChecksum;
        }
        if (restored && slDbExists(p.backup)) (void)slDbKeepAside(p.backup, backupAside);
        // A backup that was put in place but did not open left the old
        // live file under the name the restore gave it.
        const char* firstAside = served.aside[0] != '\0' ? served.aside : liveAside;
        const char* secondAside = served.aside[0] != '\0' ? liveAside : "";
        std::string both = std::string(p.live) + " does not sum to 0, nor does the backup copy " +
                           p.backup + "; kept aside as " +
                           (firstAside[0] != '\0' ? firstAside : "(nothing)");
        for (const char* more : {secondAside, static_cast<const char*>(backupAside)})
          if (more[0] != '\0') both += std::string(" and ") + more;
        both += "; an empty database is started";
        SlDbReportEvent(kSlDbEventBadChecksum, both.c_str());
        rc = SlDbOpen(&found);
        if (rc != kSlDbOpenOk) {
          SlDbReportEvent(rc, openWhy());
          return kSlDbEventBadChecksum;
        }
      }
    }
  }
  *existing = found;
  return 0;
}
