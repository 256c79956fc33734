// The page cache, the header mirror, the write handle and the write-back
// accounting of the paged record file.
//
// Invariants (between calls, under the global lock):
//  1. A cache entry is free (fileId 0) or holds one page of one open file;
//     entries are keyed by the file's per-open identity, never by the
//     descriptor, which the system hands out again at once after a close.
//  2. Every entry's base checksum is the sum of its page as it stands on
//     disk; a clean entry's image equals the page on disk (zeros past the
//     end of the file).
//  3. For the database file, PfRunningBalance() == (balance word on disk)
//     - (sum of the file on disk), once page 0 carrying that balance word
//     has been written; each write-back keeps it by adding (base - new).
//  4. The header mirror, when set, equals page 0 in the cache (or on disk
//     when page 0 is not cached) of the file it names.
//  5. Below the 8 entries, for files no other process writes (created here
//     or opened for writing; the live database is held by its lock file),
//     a clean copy holds the page's bytes as on disk, never a dirty image,
//     and a known tracked size is the file's size on disk. Every write,
//     truncate and extension made here keeps both; anything else (a close,
//     PfCacheDropFile, PfCacheReset, a write to a descriptor this module
//     does not know) drops them.
#include "servicelayer/db/paged_file.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/db/db_journal.h"
#include "servicelayer/db/page_key_index.h"
#include "servicelayer/platform/language.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/os_print.h"

namespace detail {
PfSlot gPfSlots[kPfSlots];
uint64_t gPfClock = 0;
PfHeaderView gPfHeader;
}  // namespace detail

namespace {

constexpr uint32_t kAllocStartOffset = kPfPageSize;
constexpr uint16_t kFlagDirty = 1;
constexpr uint16_t kFlagFresh = 2;
// The inline hit path of the header sets the flags from the mode bits.
static_assert(kFlagDirty == kPfDirty && kFlagFresh == kPfFresh);

// Ends the inline accesses of every page until full accesses set them
// again.
void pfForgetReads() {
  for (detail::PfSlot& r : detail::gPfSlots) r = detail::PfSlot{};
}

// Ends the inline accesses of `page` (of whichever file): its copy
// changes or leaves, or an entry takes the page.
void pfForgetRead(uint32_t page) {
  detail::PfSlot& r = detail::gPfSlots[page % detail::kPfSlots];
  if (r.page == page) r = detail::PfSlot{};
}

struct OpenFile {
  OsFile handle;
  uint64_t id;
  bool owned = false;  // created here or opened for writing: only this process writes it
  int64_t size = -1;   // tracked byte size of an owned file; -1 unknown
  bool live = false;   // opened under the live database path (journaled)
};

// The second level: clean copies of pages of owned files, at most
// kCleanCopyPages of them, replaced by a clock sweep. Keyed by the file's
// per-open identity and the page number. A read may take a copy in place
// into its page's slot, so every change of a copy ends that slot.
constexpr uint64_t kCleanCopyBytes = uint64_t{32} << 20;
constexpr uint32_t kCleanCopyPages = static_cast<uint32_t>(kCleanCopyBytes / kPfPageSize);
constexpr uint32_t kCleanCopyChunkPages = 256;  // images are allocated this many at a time

class CleanCopies {
 public:
  // The copy of the page, or null. Its bytes stay the page's bytes on disk:
  // whoever is given the pointer only reads.
  uint8_t* Find(uint64_t fileId, uint32_t page) {
    std::optional<uint32_t> slot = index_.Find(Key(fileId, page));
    if (!slot) return nullptr;
    slots_[*slot].referenced = true;
    return Image(*slot);
  }
  // Stores `image` as the page's bytes on disk.
  void Put(uint64_t fileId, uint32_t page, const uint8_t* image) {
    pfForgetRead(page);
    uint64_t key = Key(fileId, page);
    std::optional<uint32_t> found = index_.Find(key);
    uint32_t slot = found ? *found : Take();
    if (!found) index_.Put(key, slot);
    slots_[slot] = Slot{key, true, true};
    std::memcpy(Image(slot), image, kPfPageSize);
  }
  void Erase(uint64_t fileId, uint32_t page) {
    std::optional<uint32_t> slot = index_.Find(Key(fileId, page));
    if (!slot) return;
    pfForgetRead(page);
    Release(*slot);
    index_.Erase(Key(fileId, page));
  }
  // Drops the file's copies from page `first` on (0: all of them).
  void DropFile(uint64_t fileId, uint32_t first = 0) {
    if (index_.empty()) return;
    pfForgetReads();
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      const Slot& sl = slots_[i];
      if (!sl.used || (sl.key >> 32) != fileId || static_cast<uint32_t>(sl.key) < first) continue;
      index_.Erase(sl.key);
      Release(i);
    }
  }
  void Clear() {
    pfForgetReads();
    index_.Clear();
    slots_.clear();
    free_.clear();
    chunks_.clear();
    hand_ = 0;
  }
  // Only identities that fit the key get copies.
  static bool Keyable(uint64_t fileId) { return fileId != 0 && fileId <= 0xFFFFFFFFu; }

 private:
  struct Slot {
    uint64_t key = 0;
    bool used = false;
    bool referenced = false;
  };
  static uint64_t Key(uint64_t fileId, uint32_t page) { return fileId << 32 | page; }
  uint8_t* Image(uint32_t slot) {
    return chunks_[slot / kCleanCopyChunkPages].get() + (slot % kCleanCopyChunkPages) * kPfPageSize;
  }
  void Release(uint32_t slot) {
    slots_[slot] = Slot{};
    free_.push_back(slot);
  }
  // A slot for a new copy: a free one, a new one under the cap, or the
  // clock's next unreferenced one.
  uint32_t Take() {
    if (!free_.empty()) {
      uint32_t slot = free_.back();
      free_.pop_back();
      return slot;
    }
    if (slots_.size() < kCleanCopyPages) {
      uint32_t slot = static_cast<uint32_t>(slots_.size());
      if (slot % kCleanCopyChunkPages == 0)
        chunks_.push_back(std::make_unique<uint8_t[]>(size_t{kCleanCopyChunkPages} * kPfPageSize));
      slots_.emplace_back();
      return slot;
    }
    for (;;) {
      uint32_t slot = hand_;
      hand_ = (hand_ + 1) % static_cast<uint32_t>(slots_.size());
      Slot& sl = slots_[slot];
      if (sl.referenced) {
        sl.referenced = false;
        continue;
      }
      pfForgetRead(static_cast<uint32_t>(sl.key));
      index_.Erase(sl.key);
      sl = Slot{};
      return slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  PageKeyIndex index_;
  uint32_t hand_ = 0;
};

struct CacheEntry {
  uint64_t fileId = 0;  // 0: free
  OsFile handle = kOsInvalidFile;
  uint32_t page = 0;
  uint32_t base = 0;  // the page's sum on disk
  uint16_t flags = 0;
  // The access clock at the entry's last use; 0 while it is not taken.
  // The entry taken longest ago is the one a miss evicts.
  uint64_t lastUse = 0;
  std::unique_ptr<uint8_t[]> image = std::make_unique<uint8_t[]>(kPfPageSize);
};

struct HeaderMirror {
  uint64_t fileId = 0;  // 0: not loaded
  // The file's descriptor while fileId is set: a descriptor registered
  // again or closed drops the mirror first, so it names this file alone.
  OsFile handle = kOsInvalidFile;
  uint8_t bytes[kPfPageSize] = {};
};

struct WriteBackCounter {
  bool armed = false;
  uint32_t count = 0;
  uint32_t limit = kPfDefaultWriteBackLimit;
  PfWriteBackSignal signal = nullptr;
};

struct Writer {
  OsFile handle = kOsInvalidFile;
  uint32_t users = 0;
  bool owned = false;  // opened here (closed by the last user) or adopted
};

// Evicted dirty database pages gathered while a write run is open (see
// PfBeginWriteRun): consecutive pages of one file, their bytes in page
// order, written through the write handle (held while pages wait).
constexpr uint32_t kRunPages = 32;
struct WriteRun {
  uint32_t depth = 0;  // PfBeginWriteRun calls not yet ended
  bool failed = false;  // a write of the run failed since it began
  uint64_t fileId = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  OsFile target = kOsInvalidFile;
  std::unique_ptr<uint8_t[]> images = std::make_unique<uint8_t[]>(size_t{kRunPages} * kPfPageSize);
};

// The database as of its last commit, for the pages a change has written
// since: each one's bytes on disk before its first write (pages at or past
// the committed size need none: the rollback cuts the file back). Every
// page not listed is on disk as it was committed, so the list, the
// committed size and the disk together are the committed file.
constexpr uint64_t kUndoBytes = uint64_t{16} << 20;
constexpr uint32_t kUndoPages = static_cast<uint32_t>(kUndoBytes / kPfPageSize);
struct UndoLog {
  int64_t committedSize = -1;  // -1: unknown, no rollback possible
  bool overflow = false;       // a page could not be kept: no rollback possible
  bool pending = false;        // a rollback failed: pages are served from here
  std::vector<uint32_t> pages;
  std::vector<uint8_t> images;  // kPfPageSize bytes a page, in the order of pages
  std::unordered_map<uint32_t, uint32_t> index;  // page -> position in pages
  void Clear() {
    overflow = pending = false;
    pages.clear();
    images.clear();
    index.clear();
  }
  const uint8_t* Find(uint32_t page) const {
    auto it = index.find(page);
    return it == index.end() ? nullptr : images.data() + size_t{it->second} * kPfPageSize;
  }
};

// The rollback journal of the live database (db_journal.h). From the first
// write in place of a change until its commit's sync (or its rollback) the
// change is active: the journal holds the header and, durably, the
// committed bytes of undo.pages[0..journaled) -- every page written in place
// since the commit is among them.
static_assert(kDbJnlPageSize == kPfPageSize);
struct Journal {
  OsFile file = kOsInvalidFile;  // open from the first change to the database's close
  bool active = false;
  bool dirty = true;    // the file may hold records: cut before it is written anew
  uint32_t nonce = 0;
  uint32_t records = 0;  // records written since the header
  size_t journaled = 0;
  std::vector<uint8_t> buffer;  // the bytes of one append
};

// The live file as this process left it at the last commit (or open or
// rollback): its size and page 0, checked before a change writes in place
// so that a file another program wrote meanwhile is never written into.
struct Watch {
  bool set = false;
  int64_t size = -1;
  uint8_t page0[kPfPageSize] = {};
};

struct PagedFileState {
  std::vector<OpenFile> open;
  uint64_t nextId = 1;
  std::array<CacheEntry, kPfCachePages> cache;
  uint32_t used = 0;   // entries taken
  uint32_t headerEntry = 0;  // where page 0 of the header mirror's file was found last
  HeaderMirror mirror;
  uint16_t lastVersion = 0;
  uint64_t databaseId = 0;
  OsFile databaseHandle = kOsInvalidFile;
  bool writeBack = true;
  uint32_t discardedDirty = 0;
  uint32_t runningBalance = 0;
  bool ioError = false;         // sticky: a page read or write failed
  int ioErrno = 0;              // what the last failure of a file operation said
  UndoLog undo;                 // the database's last commit
  Journal journal;
  Watch watch;
  bool foreign = false;  // the live file was changed by another program: no write reaches it
  bool journalOn = true;  // tests: off shows what the journal saves
  uint32_t nonceSeed = std::random_device{}();
  bool databaseUnsynced = false;  // database pages written since the last sync
  WriteBackCounter counter;
  Writer writer;
  PfBeforeWriteHook beforeWrite = nullptr;  // runs before the next database write
  bool buffering = true;  // tracked sizes and clean copies in use
  CleanCopies copies;
  WriteRun run;
#ifdef SLDB_POISON_CACHE
  // The bytes the last read in place was given (a copy of the clean copy,
  // moved away at the next access) and what they were.
  std::unique_ptr<uint8_t[]> lent;
  uint8_t lentWas[kPfPageSize] = {};
#endif
};

// The state, made at its first use. Every record fetch reaches it several
// times, so the check after that is one load, not a guarded static's call.
std::atomic<PagedFileState*> gPfState{nullptr};

[[gnu::noinline]] PagedFileState& pfMakeState() {
  static PagedFileState state;
  gPfState.store(&state, std::memory_order_release);
  return state;
}

inline PagedFileState& pf() {
  PagedFileState* s = gPfState.load(std::memory_order_acquire);
  return s != nullptr ? *s : pfMakeState();
}

// Sets the sticky I/O error after a failed file operation, keeping what
// the system said of it.
void pfIoFailed() {
  pf().ioError = true;
  pf().ioErrno = errno != 0 ? errno : EIO;
}

// Forgets the header mirror and ends the inline header reads with it.
void pfMirrorDrop() {
  pf().mirror.fileId = 0;
  detail::gPfHeader = detail::PfHeaderView{};
}

OpenFile* pfFind(OsFile handle) {
  if (handle == kOsInvalidFile) return nullptr;
  for (OpenFile& f : pf().open)
    if (f.handle == handle) return &f;
  return nullptr;
}

OpenFile* pfFindId(uint64_t id) {
  if (id == 0) return nullptr;
  for (OpenFile& f : pf().open)
    if (f.id == id) return &f;
  return nullptr;
}

uint64_t pfFileId(OsFile handle) {
  const OpenFile* f = pfFind(handle);
  return f == nullptr ? 0 : f->id;
}

// The open file whose tracked size and copies follow the file, or null.
OpenFile* pfBuffered(uint64_t id) {
  if (!pf().buffering) return nullptr;
  OpenFile* f = pfFindId(id);
  return f != nullptr && f->owned ? f : nullptr;
}

// A page of file `id` was written on disk from `image` (null: the write
// failed, what the disk holds there is unknown). `end` is the byte the
// write reached.
void pfWrote(uint64_t id, uint32_t page, const uint8_t* image, uint64_t end) {
  OpenFile* f = pfBuffered(id);
  if (f == nullptr) return;
  if (image == nullptr || (pf().undo.pending && id == pf().databaseId)) {
    pf().copies.Erase(id, page);
    f->size = -1;
    return;
  }
  pf().copies.Put(id, page, image);
  if (f->size >= 0 && end > static_cast<uint64_t>(f->size)) f->size = static_cast<int64_t>(end);
}

// Forgets every tracked size and clean copy.
void pfForgetDisk() {
  pf().copies.Clear();
  for (OpenFile& f : pf().open) f.size = -1;
}

// The open file a write or truncate through `handle` changes: the file
// itself, or the database for its write handle. Null: none known, and then
// nothing known of any file's disk can be trusted.
OpenFile* pfTarget(OsFile handle) {
  OpenFile* f = pfFind(handle);
  if (f == nullptr && handle != kOsInvalidFile && handle == pf().writer.handle)
    f = pfFindId(pf().databaseId);
  if (f == nullptr) pfForgetDisk();
  return f;
}

void pfDropWhere(uint64_t fileId);

// A descriptor still registered here was closed behind this module's back
// and handed out again: its old pages belong to another file.
void pfRegister(OsFile handle, bool owned, int64_t size, bool live) {
  pfForgetReads();
  for (const OpenFile& f : pf().open)
    if (f.handle == handle) pfDropWhere(f.id);
  auto& open = pf().open;
  open.erase(std::remove_if(open.begin(), open.end(),
                            [handle](const OpenFile& f) { return f.handle == handle; }),
             open.end());
  if (pf().databaseHandle == handle) {
    pf().databaseId = 0;
    pf().databaseHandle = kOsInvalidFile;
  }
  uint64_t id = pf().nextId++;
  open.push_back(OpenFile{handle, id, owned && CleanCopies::Keyable(id), size, live});
}

void pfUnregister(OsFile handle) {
  pfForgetReads();
  auto& open = pf().open;
  open.erase(std::remove_if(open.begin(), open.end(),
                            [handle](const OpenFile& f) { return f.handle == handle; }),
             open.end());
}

bool pfIsDatabase(uint64_t fileId) { return fileId != 0 && fileId == pf().databaseId; }

// Under SLDB_POISON_CACHE every page access gives each image a new home and
// fills the old one before releasing it, so a record pointer kept across an
// access reads freed memory (the sanitizers stop there) or 0xA5 bytes. The
// bytes lent by the last read in place go the same way, and must come back
// unchanged: a caller that wrote through a read would have changed the
// clean copy, which must stay the page's bytes on disk.
void pfPoisonImages() {
#ifdef SLDB_POISON_CACHE
  if (std::unique_ptr<uint8_t[]>& lent = pf().lent) {
    if (std::memcmp(lent.get(), pf().lentWas, kPfPageSize) != 0) {
      OsErrorLogPrint("SL ERROR: a page fetched for reading was changed");
      std::abort();
    }
    std::memset(lent.get(), 0xA5, kPfPageSize);
    lent.reset();
  }
  for (CacheEntry& e : pf().cache) {
    auto moved = std::make_unique<uint8_t[]>(kPfPageSize);
    std::memcpy(moved.get(), e.image.get(), kPfPageSize);
    std::memset(e.image.get(), 0xA5, kPfPageSize);
    e.image = std::move(moved);
  }
#endif
}

void pfLogDiscard(const CacheEntry& e) {
  ++pf().discardedDirty;
  char line[96];
  std::snprintf(line, sizeof line, "SL ERROR: dirty database page %u discarded while write-back is off",
                e.page);
  OsErrorLogPrint(line);
}

void pfFreeEntry(CacheEntry& e) {
  detail::PfSlot& r = detail::gPfSlots[e.page % detail::kPfSlots];
  if (r.flags == &e.flags) r = detail::PfSlot{};
  e.fileId = 0;
  e.handle = kOsInvalidFile;
  e.page = 0;
  e.base = 0;
  e.flags = 0;
}

// Marks the entry used now: it becomes the most recently used.
void pfTouch(CacheEntry& e) { e.lastUse = ++detail::gPfClock; }

// Gives the entry back: it holds no page and is not taken.
void pfRelease(CacheEntry& e) {
  pfFreeEntry(e);
  if (e.lastUse != 0) --pf().used;
  e.lastUse = 0;
}

// The taken entries, most recently used first; the count is returned.
uint32_t pfByRecency(std::array<CacheEntry*, kPfCachePages>* out) {
  uint32_t n = 0;
  for (CacheEntry& e : pf().cache) {
    if (e.lastUse == 0) continue;
    uint32_t at = n++;
    for (; at > 0 && (*out)[at - 1]->lastUse < e.lastUse; --at) (*out)[at] = (*out)[at - 1];
    (*out)[at] = &e;
  }
  return n;
}

void pfDropWhere(uint64_t fileId) {
  pfForgetReads();
  PagedFileState& s = pf();
  for (CacheEntry& e : s.cache) {
    if (e.lastUse != 0 && (fileId == 0 || e.fileId == fileId)) pfRelease(e);
  }
  if (fileId == 0 || s.mirror.fileId == fileId) pfMirrorDrop();
  if (fileId == 0) {
    pfForgetDisk();
  } else {
    s.copies.DropFile(fileId);
    if (OpenFile* f = pfFindId(fileId)) f->size = -1;
  }
}

// Writes one entry's image to disk through `target`, keeping the balance
// and the counter for the database. The entry stays dirty on failure.
uint32_t pfFlushRun();

// Keeps the committed bytes of database page `page` before its first write
// since the last commit (UndoLog). A page that cannot be kept ends the
// chance of a rollback, not the write.
void pfKeepCommitted(uint32_t page) {
  PagedFileState& s = pf();
  UndoLog& u = s.undo;
  if (u.overflow || u.committedSize < 0) return;
  uint64_t at = uint64_t{page} * kPfPageSize;
  if (at >= static_cast<uint64_t>(u.committedSize) || u.index.count(page) != 0) return;
  if (u.pages.size() >= kUndoPages) {
    u.overflow = true;
    return;
  }
  uint8_t image[kPfPageSize] = {};
  const uint8_t* copy =
      pfBuffered(s.databaseId) != nullptr && !u.pending ? s.copies.Find(s.databaseId, page) : nullptr;
  if (copy != nullptr) {
    std::memcpy(image, copy, kPfPageSize);
  } else if (platform::Fs().readAt(s.databaseHandle, image, kPfPageSize, at) < 0) {
    u.overflow = true;
    return;
  }
  u.index.emplace(page, static_cast<uint32_t>(u.pages.size()));
  u.pages.push_back(page);
  u.images.insert(u.images.end(), image, image + kPfPageSize);
}

// Runs the hook that must run before the first database write of a change
// (after the pages already gathered reach the file). False when it fails:
// the write must not happen.
bool pfBeforeDatabaseWrite() {
  if (pf().beforeWrite == nullptr) return true;
  if (pfFlushRun() != kPfOk) return false;
  PfBeforeWriteHook hook = pf().beforeWrite;
  pf().beforeWrite = nullptr;
  if (!hook()) {
    // Armed again: no later write of this change may reach the file
    // without the snapshot it needs.
    pf().beforeWrite = hook;
    pfIoFailed();
    return false;
  }
  return true;
}

// The open database is the live file (journaled when written back).
bool pfLiveDatabase() {
  const PagedFileState& s = pf();
  if (s.databaseId == 0 || !s.journalOn) return false;
  const OpenFile* f = pfFindId(s.databaseId);
  return f != nullptr && f->live;
}

// Its changes go through the journal.
bool pfJournaling() { return pf().writeBack && pfLiveDatabase(); }

// Notes the live file as it is now (Watch).
void pfWatchTake() {
  Watch& w = pf().watch;
  w.set = false;
  if (!pfLiveDatabase()) return;
  const OsFile h = pf().databaseHandle;
  std::memset(w.page0, 0, kPfPageSize);
  w.size = platform::Fs().size(h);
  w.set = w.size >= 0 && platform::Fs().readAt(h, w.page0, kPfPageSize, 0) >= 0;
}

// True unless the live file is no longer the one this process left: another
// file under its name, another size, or another page 0 (which every commit
// that changes anything rewrites: its balance word, allocation pointer or
// update count).
bool pfFileAsLeft() {
  const Watch& w = pf().watch;
  if (!w.set) return true;
  const OsFile h = pf().databaseHandle;
  uint8_t now[kPfPageSize] = {};
  return platform::IsOpenFileAt(h, OsDatabasePath()) && platform::Fs().size(h) == w.size &&
         platform::Fs().readAt(h, now, kPfPageSize, 0) >= 0 && std::memcmp(now, w.page0, kPfPageSize) == 0;
}

bool pfJournalFailed(int err) {
  if (err != 0) errno = err;
  pfIoFailed();
  return false;
}

// Before any write in place of the live database: makes the journal hold,
// synced, the committed bytes of every page the change has written or is
// about to write (the dirty database pages of the cache are kept now too,
// so that a commit's writes cost one append), opening the change with the
// header at its first write. False, with the I/O error set, when the
// journal cannot be written or the file was changed by another program:
// the write must not happen.
bool pfJournalBefore() {
  PagedFileState& s = pf();
  if (!pfJournaling()) return true;
  Journal& j = s.journal;
  if (s.foreign) return pfJournalFailed(ESTALE);
  if (!j.active && !pfFileAsLeft()) {
    s.foreign = true;
    return pfJournalFailed(ESTALE);
  }
  UndoLog& u = s.undo;
  if (u.committedSize < 0) return pfJournalFailed(EIO);
  for (const CacheEntry& e : s.cache)
    if (pfIsDatabase(e.fileId) && (e.flags & kFlagDirty) != 0) pfKeepCommitted(e.page);
  const size_t fresh = u.pages.size() - j.journaled;
  if (j.active && fresh == 0) return true;
  if (j.file == kOsInvalidFile) {
    bool created = false;
    j.file = DbJnlOpen(std::string(OsDatabasePath()) + kDbJnlSuffix, true, &created);
    if (j.file == kOsInvalidFile) return pfJournalFailed(0);
    j.dirty = !created;
  }
  if (!j.active) {
    if (j.dirty && !platform::Fs().truncate(j.file, 0)) return pfJournalFailed(0);
    j.records = 0;
    j.journaled = 0;
    j.nonce = s.nonceSeed++;
  }
  const size_t head = j.active ? 0 : kDbJnlHeaderSize;
  j.buffer.resize(head + fresh * kDbJnlRecordSize);
  if (!j.active) DbJnlPutHeader(j.buffer.data(), j.nonce, static_cast<uint64_t>(u.committedSize));
  for (size_t i = 0; i < fresh; ++i) {
    const size_t at = j.journaled + i;
    DbJnlPutRecord(j.buffer.data() + head + i * kDbJnlRecordSize, j.nonce, u.pages[at],
                   u.images.data() + at * kPfPageSize);
  }
  const uint64_t offset = j.active ? kDbJnlHeaderSize + uint64_t{j.records} * kDbJnlRecordSize : 0;
  j.dirty = true;
  if (platform::Fs().writeAt(j.file, j.buffer.data(), j.buffer.size(), offset) !=
          static_cast<int64_t>(j.buffer.size()) ||
      !platform::Fs().sync(j.file)) {
    // The change stays unopened: the next write begins the journal anew.
    j.active = false;
    return pfJournalFailed(0);
  }
  j.active = true;
  j.records += static_cast<uint32_t>(fresh);
  j.journaled = u.pages.size();
  return true;
}

// Ends the active change's journal once the database is durable (or put
// back): cut to 0 bytes and synced. False, with the I/O error set, when
// the records may still be there.
bool pfJournalEnd() {
  Journal& j = pf().journal;
  if (!j.active) return true;
  j.active = false;
  j.records = 0;
  j.journaled = 0;
  const bool ok = platform::Fs().truncate(j.file, 0) && platform::Fs().sync(j.file);
  j.dirty = !ok;
  return ok || pfJournalFailed(0);
}

// Forgets the journal of a database that is closed or replaced.
void pfJournalClose() {
  Journal& j = pf().journal;
  if (j.file != kOsInvalidFile) platform::Fs().close(j.file);
  j.file = kOsInvalidFile;
  j.active = false;
  j.dirty = true;
  j.records = 0;
  j.journaled = 0;
  pf().watch.set = false;
}

void pfEntryWritten(CacheEntry& e);

uint32_t pfWriteEntry(CacheEntry& e, OsFile target) {
  if (pfFlushRun() != kPfOk) return kPfIoError;
  if (pfIsDatabase(e.fileId)) {
    if (!pfBeforeDatabaseWrite()) return kPfIoError;
    pfKeepCommitted(e.page);
    if (!pfJournalBefore()) return kPfIoError;
  }
  uint64_t at = static_cast<uint64_t>(e.page) * kPfPageSize;
  if (platform::Fs().writeAt(target, e.image.get(), kPfPageSize, at) != static_cast<int64_t>(kPfPageSize)) {
    pfIoFailed();
    pfWrote(e.fileId, e.page, nullptr, 0);
    return kPfIoError;
  }
  pfEntryWritten(e);
  return kPfOk;
}

// What a write of the entry's image changes besides the file: the clean
// copy and tracked size, the balance and the counter of the database, and
// the entry, clean now.
void pfEntryWritten(CacheEntry& e) {
  uint64_t at = static_cast<uint64_t>(e.page) * kPfPageSize;
  pfWrote(e.fileId, e.page, e.image.get(), at + kPfPageSize);
  uint32_t now = PfPageChecksum(e.image.get());
  if (pfIsDatabase(e.fileId)) {
    pf().databaseUnsynced = true;
    pf().runningBalance += e.base - now;
    PfCountWriteBack();
  }
  e.base = now;
  e.flags = 0;
}

// Writes the gathered pages, in page order, and gives the write handle
// back. 0, or 2 (the I/O error is then set, and what the disk holds at
// the pages not written whole is unknown).
uint32_t pfFlushRun() {
  WriteRun& r = pf().run;
  if (r.count == 0) return kPfOk;
  size_t done = 0;
  if (!pfIsDatabase(r.fileId) || pfJournalBefore())
    done = platform::WritePiecesAt(r.target, r.images.get(), kPfPageSize, r.count,
                                   uint64_t{r.first} * kPfPageSize);
  bool ok = done == r.count;
  if (!ok) {
    pfIoFailed();
    r.failed = true;
    for (uint32_t i = static_cast<uint32_t>(done); i < r.count; ++i) pfWrote(r.fileId, r.first + i, nullptr, 0);
  }
  r.count = 0;
  r.target = kOsInvalidFile;
  PfCloseWriter();
  return ok ? kPfOk : kPfIoError;
}

// Gathers an evicted dirty database page into the open run (the run that
// it does not continue is written first): the entry is clean from here on
// as if its page had been written, and the bytes reach the file, in the
// order of the evictions, before anything else of this module touches
// the disk.
uint32_t pfGatherVictim(CacheEntry& e) {
  if (!pfBeforeDatabaseWrite()) return kPfIoError;
  pfKeepCommitted(e.page);
  WriteRun& r = pf().run;
  if (r.count != 0 && (r.fileId != e.fileId || e.page != r.first + r.count || r.count == kRunPages) &&
      pfFlushRun() != kPfOk)
    return kPfIoError;
  if (r.count == 0) {
    if (PfOpenWriter(&r.target) != kPfOk) {
      pfIoFailed();
      return kPfIoError;
    }
    r.fileId = e.fileId;
    r.first = e.page;
  }
  std::memcpy(r.images.get() + size_t{r.count} * kPfPageSize, e.image.get(), kPfPageSize);
  ++r.count;
  pfEntryWritten(e);
  return kPfOk;
}

// Writes back an evicted dirty entry: the database through the write handle
// (opened for the occasion, or gathered into the open run), any other file
// through its own handle.
uint32_t pfWriteVictim(CacheEntry& e) {
  if (!pfIsDatabase(e.fileId)) return pfWriteEntry(e, e.handle);
  if (pf().run.depth != 0) return pfGatherVictim(e);
  OsFile w = kOsInvalidFile;
  if (PfOpenWriter(&w) != kPfOk) {
    pfIoFailed();
    return kPfIoError;
  }
  uint32_t rc = pfWriteEntry(e, w);
  PfCloseWriter();
  return rc;
}

// Fills `image` with the page as on disk (zeros past the end): from its
// clean copy, as zeros past the tracked end, or read from the file. False
// when the read fails. *zeros tells that the image is zeros for certain
// (past the tracked end), so that its sum is known to be 0.
bool pfLoadImage(OsFile handle, uint64_t id, uint32_t page, uint8_t* image, bool* zeros) {
  *zeros = false;
  uint64_t at = static_cast<uint64_t>(page) * kPfPageSize;
  const UndoLog& u = pf().undo;
  if (u.pending && pfIsDatabase(id)) {
    // The file on disk is not the committed one: the committed bytes are
    // the kept ones, zeros past the committed end, and the disk's bytes
    // of every page no change has written.
    std::memset(image, 0, kPfPageSize);
    if (const uint8_t* kept = u.Find(page)) {
      std::memcpy(image, kept, kPfPageSize);
      return true;
    }
    if (u.committedSize >= 0 && at >= static_cast<uint64_t>(u.committedSize)) {
      *zeros = true;
      return true;
    }
    return pfFlushRun() == kPfOk && platform::Fs().readAt(handle, image, kPfPageSize, at) >= 0;
  }
  OpenFile* f = pfBuffered(id);
  if (f != nullptr) {
    if (const uint8_t* copy = pf().copies.Find(id, page)) {
      std::memcpy(image, copy, kPfPageSize);
      return true;
    }
    if (f->size < 0 && pfFlushRun() == kPfOk) f->size = platform::Fs().size(handle);  // -1 again when it fails
    if (f->size >= 0 && at >= static_cast<uint64_t>(f->size)) {
      std::memset(image, 0, kPfPageSize);
      *zeros = true;
      return true;
    }
  }
  std::memset(image, 0, kPfPageSize);
  if (pfFlushRun() != kPfOk || platform::Fs().readAt(handle, image, kPfPageSize, at) < 0) return false;
  if (f != nullptr) pf().copies.Put(id, page, image);
  return true;
}

// The page's clean copy for a read that takes it in place, or null (a file
// without copies, or no copy of the page). SLDB_POISON_CACHE builds lend a
// copy of it instead, which the next access moves away.
uint8_t* pfReadInPlace(uint64_t id, uint32_t page) {
  if (pfBuffered(id) == nullptr) return nullptr;
  uint8_t* copy = pf().copies.Find(id, page);
#ifdef SLDB_POISON_CACHE
  if (copy != nullptr) {
    std::memcpy(pf().lentWas, copy, kPfPageSize);
    pf().lent = std::make_unique<uint8_t[]>(kPfPageSize);
    copy = pf().lent.get();
    std::memcpy(copy, pf().lentWas, kPfPageSize);
  }
#endif
  return copy;
}

bool pfMayWrite(const CacheEntry& e) { return !pfIsDatabase(e.fileId) || pf().writeBack; }

// Loads the mirror from page 0 of `handle` unless it already holds it.
uint32_t pfLoadMirror(OsFile handle) {
  HeaderMirror& m = pf().mirror;
  if (m.fileId != 0 && m.handle == handle) return kPfOk;
  uint64_t id = pfFileId(handle);
  if (id == 0) return kPfBadHandle;
  if (m.fileId == id) return kPfOk;
  const uint8_t* p = PfGetRecord(handle, kDbRefNone, kPfPageSize, kPfRead);
  if (p == nullptr) return kPfIoError;
  std::memcpy(m.bytes, p, kPfPageSize);
  m.fileId = id;
  m.handle = handle;
  detail::gPfHeader = detail::PfHeaderView{handle, m.bytes};
  return kPfOk;
}

#ifndef SLDB_POISON_CACHE
// The entry that holds page 0 of the mirror's file, or null. The index
// found last is tried first. (SLDB_POISON_CACHE builds take every header
// change through a full page access, which moves the images.)
CacheEntry* pfHeaderEntry() {
  PagedFileState& s = pf();
  uint64_t id = s.mirror.fileId;
  auto holds = [id](const CacheEntry& e) { return e.lastUse != 0 && e.fileId == id && e.page == 0; };
  if (holds(s.cache[s.headerEntry])) return &s.cache[s.headerEntry];
  for (uint32_t i = 0; i < kPfCachePages; ++i) {
    if (!holds(s.cache[i])) continue;
    s.headerEntry = i;
    return &s.cache[i];
  }
  return nullptr;
}

// The same entry for a header change, used now and dirty as a dirty access
// of page 0 would leave it; the slots stay as they are, so that the
// record access that follows a header change (an allocation) is answered
// inline. Null when no entry holds page 0.
CacheEntry* pfHeaderEntryToChange() {
  CacheEntry* e = pfHeaderEntry();
  if (e != nullptr) {
    pfTouch(*e);
    e->flags |= kFlagDirty;
  }
  return e;
}
#endif

uint32_t pfHeaderWrite(OsFile handle, uint32_t offset, const uint8_t* src, uint32_t cb) {
  uint32_t rc = pfLoadMirror(handle);
  if (rc != kPfOk) return rc;
#ifndef SLDB_POISON_CACHE
  if (CacheEntry* e = pfHeaderEntryToChange()) {
    std::memcpy(e->image.get() + offset, src, cb);
    std::memcpy(pf().mirror.bytes + offset, src, cb);
    return kPfOk;
  }
#endif
  uint8_t* p = PfGetRecord(handle, kDbRefNone, kPfPageSize, kPfDirty);
  if (p == nullptr) return kPfIoError;
  std::memcpy(p + offset, src, cb);
  std::memcpy(pf().mirror.bytes + offset, src, cb);
  return kPfOk;
}

const uint8_t* pfHeaderRead(OsFile handle) {
  return pfLoadMirror(handle) == kPfOk ? pf().mirror.bytes : nullptr;
}

bool pfUserOffset(uint32_t offset, uint32_t cb) {
  return offset >= kPfHdrUserStart && offset + cb <= kPfPageSize;
}

}  // namespace

// ---- Files ------------------------------------------------------------------

OsFile PfCreate(const char* path, uint16_t version, const char* text) {
  if (path == nullptr) return kOsInvalidFile;
  if (pfFlushRun() != kPfOk) return kOsInvalidFile;
  OsFile h = OsCreateFile(path);
  if (h == kOsInvalidFile) return kOsInvalidFile;
  if (OsIsDatabasePath(path)) {
    // The live database stays open read-only; writes take the write handle.
    OsCloseFile(h);
    h = OsOpenFile(path);
    if (h == kOsInvalidFile) return kOsInvalidFile;
  }
  pfRegister(h, true, 0, OsIsDatabasePath(path));
  if (version == 0) return h;

  uint8_t* p = PfGetRecord(h, kDbRefNone, kPfPageSize, kPfFreshDirty);
  if (p == nullptr) {
    PfClose(h);
    return kOsInvalidFile;
  }
  std::memset(p, 0, kPfPageSize);
  bytes::Put16(p + kPfHdrVersion, version);
  if (text != nullptr)
    std::memcpy(p + kPfHdrText, text, std::min<size_t>(std::strlen(text), kPfHdrTextSize));
  bytes::Put32(p + kPfHdrCreated, static_cast<uint32_t>(std::time(nullptr)));
  bytes::Put32(p + kPfHdrAllocPage, 0);
  bytes::Put16(p + kPfHdrAllocOffset, kAllocStartOffset);
  pf().lastVersion = version;
  return h;
}

OsFile PfOpen(const char* path, int forWriting, uint16_t version, uint16_t* badVersion) {
  if (badVersion != nullptr) *badVersion = 0;
  if (path == nullptr) return kOsInvalidFile;
  if (pfFlushRun() != kPfOk) return kOsInvalidFile;
  OsFile h = forWriting ? OsOpenFile(path)
                        : platform::Fs().open(path, platform::FileAccess::kRead,
                                             platform::FileDisposition::kOpenExisting, platform::kNewFileMode);
  if (h == kOsInvalidFile) return kOsInvalidFile;
  if (version != 0) {
    uint8_t word[2] = {0, 0};
    if (platform::Fs().readAt(h, word, sizeof word, 0) != static_cast<int64_t>(sizeof word)) {
      OsCloseFile(h);
      return kOsInvalidFile;
    }
    uint16_t found = bytes::Get16(word);
    pf().lastVersion = found;
    if (found != version && !DbVersionOk(found)) {
      OsCloseFile(h);
      if (badVersion != nullptr) *badVersion = 1;
      return kOsInvalidFile;
    }
  }
  pfRegister(h, forWriting != 0, -1, OsIsDatabasePath(path));
  return h;
}

uint32_t PfClose(OsFile handle) {
  if (handle == kOsInvalidFile) return kPfBadHandle;
  bool flushed = pfFlushRun() == kPfOk;
  pfForgetReads();
  uint64_t id = pfFileId(handle);
  if (id != 0) {
    pfDropWhere(id);
    if (pf().databaseId == id) {
      pfJournalClose();
      pf().databaseId = 0;
      pf().databaseHandle = kOsInvalidFile;
      pf().undo.Clear();
      pf().undo.committedSize = -1;
    }
    pfUnregister(handle);
  }
  // An adopted write handle is this very descriptor; it must not outlive it.
  if (pf().writer.handle == handle && !pf().writer.owned) pf().writer = Writer{};
  return platform::Fs().close(handle) && flushed ? kPfOk : kPfIoError;
}

uint32_t PfDelete(const char* path) {
  return path != nullptr && OsDeleteFile(path) ? kPfOk : kPfIoError;
}

uint32_t PfTruncate(OsFile handle, uint32_t byteOffset) {
  if (handle == kOsInvalidFile) return kPfBadHandle;
  if (pfFlushRun() != kPfOk) return kPfIoError;
  bool ok = platform::Fs().truncate(handle, byteOffset);
  if (OpenFile* f = pfTarget(handle)) {
    // What a cut takes is gone for a rollback too (only bytes past every
    // record are ever cut).
    UndoLog& u = pf().undo;
    if (pfIsDatabase(f->id) && u.committedSize > int64_t{byteOffset}) u.committedSize = byteOffset;
    if (pfIsDatabase(f->id) && ok) pf().watch.size = byteOffset;
    // The page the new end cuts and every one after it change.
    pf().copies.DropFile(f->id, byteOffset / kPfPageSize);
    f->size = ok ? int64_t{byteOffset} : -1;
  }
  return ok ? kPfOk : kPfIoError;
}

uint32_t PfGetSize(OsFile handle, PfSize* out) {
  (void)pfFlushRun();  // a failure is the sticky I/O error
  PfSize size;
  int64_t cb = handle == kOsInvalidFile ? -1 : OsFileSize(handle);
  if (cb >= 0) {
    size.pages = static_cast<uint32_t>(cb / kPfPageSize);
    size.rest = static_cast<uint16_t>(cb % kPfPageSize);
  }
  if (out != nullptr) *out = size;
  return cb >= 0 ? kPfOk : kPfIoError;
}

uint32_t PfReadPage(OsFile handle, uint32_t page, uint8_t* buffer, uint16_t count) {
  if (handle == kOsInvalidFile) return kPfBadHandle;
  if (pfFlushRun() != kPfOk) return kPfIoError;
  return platform::Fs().readAt(handle, buffer, count, static_cast<uint64_t>(page) * kPfPageSize) >= 0
             ? kPfOk
             : kPfIoError;
}

uint32_t PfWritePage(OsFile handle, uint32_t page, const uint8_t* buffer, uint16_t count) {
  return PfWriteAt(handle, static_cast<uint64_t>(page) * kPfPageSize, buffer, count);
}

uint32_t PfWriteAt(OsFile handle, uint64_t byteOffset, const uint8_t* buffer, size_t count) {
  if (handle == kOsInvalidFile) return kPfBadHandle;
  if (pfFlushRun() != kPfOk) return kPfIoError;
  const OpenFile* known = pfFind(handle);
  if (count != 0 && ((known != nullptr && pfIsDatabase(known->id)) ||
                     (known == nullptr && handle == pf().writer.handle && pf().databaseId != 0))) {
    for (uint64_t page = byteOffset / kPfPageSize; page <= (byteOffset + count - 1) / kPfPageSize; ++page)
      pfKeepCommitted(static_cast<uint32_t>(page));
    if (!pfJournalBefore()) return kPfIoError;
  }
  bool ok = platform::Fs().writeAt(handle, buffer, count, byteOffset) ==
            static_cast<int64_t>(count);
  if (OpenFile* f = pfTarget(handle)) {
    if (count != 0) {
      uint64_t last = (byteOffset + count - 1) / kPfPageSize;
      for (uint64_t page = byteOffset / kPfPageSize; page <= last; ++page) {
        pf().copies.Erase(f->id, static_cast<uint32_t>(page));
      }
    }
    if (!ok) {
      f->size = -1;
    } else if (f->size >= 0 && byteOffset + count > static_cast<uint64_t>(f->size)) {
      f->size = static_cast<int64_t>(byteOffset + count);
    }
  }
  return ok ? kPfOk : kPfIoError;
}

// ---- Header fields --------------------------------------------------------------

uint16_t PfGetVersion(OsFile handle) {
  const uint8_t* h = pfHeaderRead(handle);
  if (h == nullptr) return 0;
  pf().lastVersion = bytes::Get16(h + kPfHdrVersion);
  return pf().lastVersion;
}

uint32_t PfSetVersion(OsFile handle, uint16_t version) {
  uint8_t b[2];
  bytes::Put16(b, version);
  uint32_t rc = pfHeaderWrite(handle, kPfHdrVersion, b, sizeof b);
  if (rc == kPfOk) pf().lastVersion = version;
  return rc;
}

const char* PfGetHeaderText(OsFile handle) {
  const uint8_t* h = pfHeaderRead(handle);
  return h == nullptr ? nullptr : reinterpret_cast<const char*>(h + kPfHdrText);
}

uint32_t PfSetHeaderText(OsFile handle, const char* text) {
  uint8_t b[kPfHdrTextSize] = {};
  if (text != nullptr) std::memcpy(b, text, std::min<size_t>(std::strlen(text), kPfHdrTextSize));
  return pfHeaderWrite(handle, kPfHdrText, b, sizeof b);
}

uint32_t PfSetCreationTime(OsFile handle, uint32_t seconds) {
  uint8_t b[4];
  bytes::Put32(b, seconds);
  return pfHeaderWrite(handle, kPfHdrCreated, b, sizeof b);
}

DbRef detail::PfGetAllocPointerFull(OsFile handle) {
  const uint8_t* h = pfHeaderRead(handle);
  if (h == nullptr) return kDbRefNone;
  return DbRef{bytes::Get32(h + kPfHdrAllocPage), bytes::Get16(h + kPfHdrAllocOffset)};
}

uint32_t PfSetAllocPointer(OsFile handle, uint32_t page, uint16_t offset) {
#ifndef SLDB_POISON_CACHE
  // Every allocation comes here: with the mirror and page 0's entry at
  // hand the pointer is stored into both at once.
  const HeaderMirror& m = pf().mirror;
  if (m.fileId != 0 && m.handle == handle) {
    if (CacheEntry* e = pfHeaderEntryToChange()) {
      for (uint8_t* p : {e->image.get(), pf().mirror.bytes}) {
        bytes::Put32(p + kPfHdrAllocPage, page);
        bytes::Put16(p + kPfHdrAllocOffset, offset);
      }
      return kPfOk;
    }
  }
#endif
  uint8_t b[6];
  bytes::Put32(b, page);
  bytes::Put16(b + 4, offset);
  return pfHeaderWrite(handle, kPfHdrAllocPage, b, sizeof b);
}

uint16_t PfLastVersion() { return pf().lastVersion; }

uint32_t PfHeaderGet16(OsFile handle, uint32_t offset, uint16_t* out) {
  if (out != nullptr) *out = 0;
  if (!pfUserOffset(offset, 2)) return kPfBadHandle;
  const uint8_t* h = pfHeaderRead(handle);
  if (h == nullptr) return kPfIoError;
  if (out != nullptr) *out = bytes::Get16(h + offset);
  return kPfOk;
}

uint32_t PfHeaderGet32(OsFile handle, uint32_t offset, uint32_t* out) {
  if (out != nullptr) *out = 0;
  if (!pfUserOffset(offset, 4)) return kPfBadHandle;
  const uint8_t* h = pfHeaderRead(handle);
  if (h == nullptr) return kPfIoError;
  if (out != nullptr) *out = bytes::Get32(h + offset);
  return kPfOk;
}

uint32_t PfHeaderPut16(OsFile handle, uint32_t offset, uint16_t value) {
  if (!pfUserOffset(offset, 2)) return kPfBadHandle;
  uint8_t b[2];
  bytes::Put16(b, value);
  return pfHeaderWrite(handle, offset, b, sizeof b);
}

uint32_t PfHeaderPut32(OsFile handle, uint32_t offset, uint32_t value) {
  if (!pfUserOffset(offset, 4)) return kPfBadHandle;
  uint8_t b[4];
  bytes::Put32(b, value);
  return pfHeaderWrite(handle, offset, b, sizeof b);
}

void PfHeaderForget(OsFile handle) {
  uint64_t id = pfFileId(handle);
  if (id != 0 && pf().mirror.fileId == id) pfMirrorDrop();
}

// ---- Records and pages ----------------------------------------------------------------

DbRef PfAlloc(OsFile handle, uint16_t length) {
  OsAssertGlobalLockHeld();
  uint32_t cb = std::min<uint32_t>(length, kPfPageSize);
#ifndef SLDB_POISON_CACHE
  // Most allocations fit the allocation page, of a file whose header the
  // mirror and an entry hold: the pointer moves in both at once.
  HeaderMirror& m = pf().mirror;
  if (m.fileId != 0 && m.handle == handle) {
    uint32_t page = bytes::Get32(m.bytes + kPfHdrAllocPage);
    uint16_t offset = bytes::Get16(m.bytes + kPfHdrAllocOffset);
    if ((page != 0 || offset != 0) && offset <= kPfPageSize && offset + cb <= kPfPageSize) {
      if (CacheEntry* e = pfHeaderEntryToChange()) {
        auto next = static_cast<uint16_t>(offset + cb);
        bytes::Put16(e->image.get() + kPfHdrAllocOffset, next);
        bytes::Put16(m.bytes + kPfHdrAllocOffset, next);
        return DbRef{page, offset};
      }
    }
  }
#endif
  DbRef at = PfGetAllocPointer(handle);
  if (!DbRefIsSet(at) || at.offset > kPfPageSize) return kDbRefNone;
  DbRef rec;
  DbRef next;
  if (at.offset + cb <= kPfPageSize) {
    rec = at;
    next = DbRef{at.page, static_cast<uint16_t>(at.offset + cb)};
  } else {
    DbRef fresh{at.page + 1, 0};
    uint8_t* p = PfGetRecord(handle, fresh, kPfPageSize, kPfFreshDirty);
    if (p == nullptr) return kDbRefNone;
    std::memset(p, 0, kPfPageSize);
    rec = fresh;
    next = DbRef{fresh.page, static_cast<uint16_t>(cb)};
  }
  if (PfSetAllocPointer(handle, next.page, next.offset) != kPfOk) return kDbRefNone;
  return rec;
}

uint8_t* detail::PfGetRecordFull(OsFile handle, DbRef ref, uint32_t length, int mode) {
  OsAssertGlobalLockHeld();
  if (handle == kOsInvalidFile || ref.offset > kPfPageSize ||
      length > kPfPageSize - ref.offset)
    return nullptr;
  uint64_t id = pfFileId(handle);
  if (id == 0) return nullptr;
  pfPoisonImages();
  PagedFileState& s = pf();

  CacheEntry* e = nullptr;
  for (CacheEntry& c : s.cache) {
    if (c.fileId == id && c.page == ref.page) {  // a free entry's fileId is 0
      pfTouch(c);
      e = &c;
      break;
    }
  }

  // A read of a page none of the entries holds: its clean copy is the page
  // as it stands, and reading it in place leaves the entries as they are.
  if (e == nullptr && (mode & (kFlagDirty | kFlagFresh)) == 0) {
    if (uint8_t* copy = pfReadInPlace(id, ref.page)) {
#ifndef SLDB_POISON_CACHE
      detail::gPfSlots[ref.page % kPfSlots] = detail::PfSlot{handle, ref.page, copy};
#endif
      return copy + ref.offset;
    }
  }

  if (e == nullptr) {
    if (s.used < kPfCachePages) {
      // Any free entry will do: dropped files leave gaps anywhere.
      e = &s.cache[0];
      while (e->lastUse != 0) ++e;
      ++s.used;
    } else {
      CacheEntry* victim = &s.cache[0];
      for (CacheEntry& c : s.cache)
        if (c.lastUse < victim->lastUse) victim = &c;
      if (victim->fileId != 0 && (victim->flags & kFlagDirty)) {
        if (pfMayWrite(*victim)) {
          if (pfWriteVictim(*victim) != kPfOk) return nullptr;
        } else {
          pfLogDiscard(*victim);
        }
      }
      e = victim;
    }
    pfTouch(*e);
    if (s.mirror.fileId != 0 && s.mirror.fileId == e->fileId && e->page == 0 &&
        (e->flags & kFlagDirty) && !pfMayWrite(*e))
      pfMirrorDrop();  // its page 0 was just discarded
    pfFreeEntry(*e);
    // The entry holds the page from now on: its copy is no longer read in
    // place.
    pfForgetRead(ref.page);
    bool zeros = false;
    if (!pfLoadImage(handle, id, ref.page, e->image.get(), &zeros)) {
      pfIoFailed();
      pfRelease(*e);
      return nullptr;
    }
    e->fileId = id;
    e->handle = handle;
    e->page = ref.page;
    // The image is the page as on disk (zeros past the end), so its sum is
    // the base whatever the mode and the switch: a page taken fresh that
    // the disk already holds, or one changed while write-back was off and
    // written later, still keeps the balance right.
    e->base = zeros ? 0 : PfPageChecksum(e->image.get());
  }

  e->flags |= static_cast<uint16_t>(mode & (kFlagDirty | kFlagFresh));
#ifndef SLDB_POISON_CACHE
  detail::gPfSlots[ref.page % kPfSlots] =
      detail::PfSlot{handle, ref.page, e->image.get(), &e->flags, &e->lastUse};
#endif
  return e->image.get() + ref.offset;
}

uint32_t PfFlush(OsFile handle, int drop) {
  uint64_t id = pfFileId(handle);
  if (id == 0) return handle == kOsInvalidFile ? kPfBadHandle : kPfIoError;
  if (pfFlushRun() != kPfOk) return kPfIoError;
  PagedFileState& s = pf();
  bool database = pfIsDatabase(id);
  bool write = !database || s.writeBack;
  OsFile target = handle;
  bool writerOpen = false;
  uint32_t rc = kPfOk;
  std::array<CacheEntry*, kPfCachePages> recent;
  uint32_t taken = pfByRecency(&recent);
  for (uint32_t i = 0; i < taken && rc == kPfOk && write; ++i) {
    CacheEntry& e = *recent[i];
    if (e.fileId != id || !(e.flags & kFlagDirty)) continue;
    if (database && !writerOpen) {
      if (PfOpenWriter(&target) != kPfOk) {
        pfIoFailed();
        rc = kPfIoError;
        break;
      }
      writerOpen = true;
    }
    rc = pfWriteEntry(e, target);
  }
  if (writerOpen) PfCloseWriter();
  if (rc != kPfOk) return rc;
  if (drop) {
    for (uint32_t i = 0; i < taken; ++i) {
      const CacheEntry& e = *recent[i];
      if (e.fileId == id && (e.flags & kFlagDirty)) pfLogDiscard(e);
    }
    pfDropWhere(id);
  }
  return kPfOk;
}

void PfCacheReset() {
  (void)pfFlushRun();  // a failure is the sticky I/O error
  pfDropWhere(0);
}

bool PfIoErrorPending() { return pf().ioError; }
void PfClearIoError() { pf().ioError = false; }

uint32_t PfExtendDatabase(uint64_t byteSize) {
  PagedFileState& s = pf();
  if (pfFlushRun() != kPfOk) return kPfIoError;
  OsFile w = kOsInvalidFile;
  if (PfOpenWriter(&w) != kPfOk) {
    pfIoFailed();
    return kPfIoError;
  }
  int64_t have = platform::Fs().size(w);
  bool ok = have >= 0 &&
            (static_cast<uint64_t>(have) >= byteSize || platform::Fs().truncate(w, byteSize));
  PfCloseWriter();
  OpenFile* f = pfFindId(s.databaseId);
  if (!ok) {
    pfIoFailed();
    if (f != nullptr) f->size = -1;
    return kPfIoError;
  }
  if (static_cast<uint64_t>(have) < byteSize) {
    s.databaseUnsynced = true;
    s.watch.size = static_cast<int64_t>(byteSize);
    // The new bytes are zeros, as the pages past the old end read already.
    if (f != nullptr && f->size >= 0) f->size = static_cast<int64_t>(std::max<uint64_t>(byteSize, f->size));
  }
  return kPfOk;
}

uint32_t PfSyncDatabase() {
  PagedFileState& s = pf();
  if (pfFlushRun() != kPfOk) return kPfIoError;
  if (s.databaseUnsynced) {
    OsFile w = kOsInvalidFile;
    if (PfOpenWriter(&w) != kPfOk) {
      pfIoFailed();
      return kPfIoError;
    }
    bool ok = platform::Fs().sync(w);
    PfCloseWriter();
    if (!ok) {
      pfIoFailed();
      return kPfIoError;
    }
    s.databaseUnsynced = false;
  }
  // Only now may the journal go: until the sync, a crash must undo.
  return pfJournalEnd() ? kPfOk : kPfIoError;
}

uint32_t PfSync(OsFile handle) {
  if (handle == kOsInvalidFile) return kPfBadHandle;
  if (pfFlushRun() != kPfOk) return kPfIoError;
  return platform::Fs().sync(handle) ? kPfOk : kPfIoError;
}

void PfCacheDropFile(OsFile handle) {
  (void)pfFlushRun();  // a failure is the sticky I/O error
  uint64_t id = pfFileId(handle);
  if (id != 0) pfDropWhere(id);
}

void PfSetBufferingForTest(bool on) {
  (void)pfFlushRun();
  pfForgetDisk();
  pf().buffering = on;
}

uint32_t PfPageChecksum(const uint8_t* image) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < kPfPageSize; i += 4) sum += bytes::Get32(image + i);
  return sum;
}

// ---- The database file ----------------------------------------------------------

void PfSetDatabaseFile(OsFile handle) {
  (void)pfFlushRun();  // a failure is the sticky I/O error
  pf().databaseUnsynced = false;
  if (pfFileId(handle) != pf().databaseId) pfJournalClose();
  pf().databaseId = pfFileId(handle);
  pf().databaseHandle = pf().databaseId != 0 ? handle : kOsInvalidFile;
  // The file as it is now is the state a rollback goes back to.
  pf().undo.Clear();
  pf().undo.committedSize = pf().databaseId != 0 ? platform::Fs().size(handle) : -1;
  pfWatchTake();
}

void PfDatabaseCommitted() {
  PagedFileState& s = pf();
  s.undo.Clear();
  const OpenFile* f = pfFindId(s.databaseId);
  if (f == nullptr) {
    s.undo.committedSize = -1;
    return;
  }
  s.undo.committedSize = f->size >= 0 && s.buffering ? f->size : platform::Fs().size(f->handle);
  pfWatchTake();
}

bool PfRollbackPending() { return pf().undo.pending; }

uint32_t PfRollBackDatabase() {
  PagedFileState& s = pf();
  UndoLog& u = s.undo;
  if (s.databaseId == 0) return kPfBadHandle;
  // Pages gathered for a run are dropped with the rest: their committed
  // bytes are kept already.
  WriteRun& r = s.run;
  if (r.count != 0) {
    r.count = 0;
    r.target = kOsInvalidFile;
    PfCloseWriter();
  }
  pfDropWhere(s.databaseId);
  if (s.foreign && !s.journal.active) {
    // Nothing of the change reached the file, which is another program's
    // now: it is left alone.
    const int64_t committed = u.committedSize;
    u.Clear();
    u.committedSize = committed;
    s.databaseUnsynced = false;
    return kPfOk;
  }
  bool ok = !u.overflow && u.committedSize >= 0;
  OsFile w = kOsInvalidFile;
  if (ok && PfOpenWriter(&w) != kPfOk) ok = false;
  if (w != kOsInvalidFile) {
    for (size_t i = 0; ok && i < u.pages.size(); ++i) {
      ok = platform::Fs().writeAt(w, u.images.data() + i * kPfPageSize, kPfPageSize,
                                  uint64_t{u.pages[i]} * kPfPageSize) == int64_t{kPfPageSize};
    }
    int64_t size = ok ? platform::Fs().size(w) : -1;
    ok = ok && size >= 0 &&
         (size <= u.committedSize || platform::Fs().truncate(w, static_cast<uint64_t>(u.committedSize)));
    ok = ok && platform::Fs().sync(w);
    PfCloseWriter();
  }
  if (!ok) {
    pfIoFailed();
    u.pending = true;
    return kPfIoError;
  }
  const int64_t committed = u.committedSize;
  u.Clear();
  u.committedSize = committed;
  s.databaseUnsynced = false;
  // The file is the committed one again: the journal may go (should that
  // fail, its records are those very bytes, and the next change cuts it).
  (void)pfJournalEnd();
  s.ioError = false;
  pfWatchTake();
  return kPfOk;
}

const char* PfLastIoErrorText() { return std::strerror(pf().ioErrno != 0 ? pf().ioErrno : EIO); }

OsFile PfDatabaseFile() { return pf().databaseHandle; }

bool PfForeignChangeSeen() { return pf().foreign; }
void PfForgetForeignChange() { pf().foreign = false; }
bool PfJournalActive() { return pf().journal.active; }
void PfSetJournalingForTest(bool on) { pf().journalOn = on; }

void PfSetBeforeWriteHook(PfBeforeWriteHook hook) { pf().beforeWrite = hook; }

void PfSetWriteBack(bool on) {
  (void)pfFlushRun();  // gathered while it was on; a failure is the sticky I/O error
  pf().writeBack = on;
}

void PfBeginWriteRun() { ++pf().run.depth; }

uint32_t PfEndWriteRun() {
  WriteRun& r = pf().run;
  if (r.depth == 0 || --r.depth != 0) return kPfOk;
  bool ok = pfFlushRun() == kPfOk && !r.failed;
  r.failed = false;
  return ok ? kPfOk : kPfIoError;
}

uint32_t PfWriteRunFlush() { return pfFlushRun(); }
bool PfWriteBackOn() { return pf().writeBack; }
uint32_t PfDiscardedDirtyPages() { return pf().discardedDirty; }

uint32_t PfRunningBalance() { return pf().runningBalance; }
void PfSetRunningBalance(uint32_t balance) { pf().runningBalance = balance; }

void PfSetWriteBackSignal(PfWriteBackSignal signal) { pf().counter.signal = signal; }

void PfArmWriteBackCounter(uint32_t limit) {
  WriteBackCounter& c = pf().counter;
  c.armed = true;
  c.count = 0;
  c.limit = limit;
}

void PfDisarmWriteBackCounter() { pf().counter.armed = false; }
bool PfWriteBackCounterArmed() { return pf().counter.armed; }
uint32_t PfWriteBackCount() { return pf().counter.count; }

void PfCountWriteBack() {
  WriteBackCounter& c = pf().counter;
  if (!c.armed) return;
  if (c.count++ == 0 && c.signal != nullptr) c.signal();
  if (c.count >= c.limit) {
    c.armed = false;
    if (c.signal != nullptr) c.signal();
  }
}

uint32_t PfOpenWriter(OsFile* out) {
  Writer& w = pf().writer;
  if (w.handle == kOsInvalidFile) {
    const char* path = OsDatabasePath();
    if (path == nullptr || *path == '\0') {
      if (out != nullptr) *out = kOsInvalidFile;
      return kPfIoError;
    }
    OsFile h = platform::Fs().open(path, platform::FileAccess::kWrite,
                                  platform::FileDisposition::kOpenExisting, platform::kNewFileMode);
    if (h == kOsInvalidFile) {
      if (out != nullptr) *out = kOsInvalidFile;
      return kPfIoError;
    }
    w.handle = h;
    w.owned = true;
    w.users = 0;
  }
  ++w.users;
  if (out != nullptr) *out = w.handle;
  return kPfOk;
}

void PfCloseWriter() {
  Writer& w = pf().writer;
  if (w.users == 0) return;
  if (--w.users == 0) {
    if (w.owned) platform::Fs().close(w.handle);
    w = Writer{};
  }
}

void PfUseWriter(OsFile handle) {
  Writer& w = pf().writer;
  if (w.handle == kOsInvalidFile) {
    w.handle = handle;
    w.owned = false;
    w.users = 0;
  }
  ++w.users;
}

void PfReleaseWriter() {
  Writer& w = pf().writer;
  if (w.users == 0) return;
  if (--w.users == 0) w = Writer{};
}

OsFile PfWriterHandle() { return pf().writer.handle; }
uint32_t PfWriterUsers() { return pf().writer.users; }
