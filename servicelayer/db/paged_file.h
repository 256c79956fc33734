// The paged record file: a file of 512-byte pages whose page 0 is a header,
// holding records of at most 512 bytes that never cross a page boundary and
// are addressed by a DbRef {page, offset}. The database "sldb.dmi" and the
// MIF compiler's token table both use it. The format is in docs/formats.md.
//
// Every page access goes through one process-wide cache of 8 page images.
// For the database file (the one named with PfSetDatabaseFile) the cache
// also keeps the running balance that makes the file on disk sum to zero,
// counts write-backs for the backup thread, obeys the write-back switch and
// writes through the separately opened, reference-counted write handle: the
// database file itself stays open read-only. Other files (the token table)
// are written through their own handle whatever the switch says.
//
// Ownership: a record pointer that PfGetRecord returns points into a cached
// page image and stays valid only until the next call of this module on
// any file (built with SLDB_POISON_CACHE, every page access moves the
// images so that a pointer kept across one fails loudly). Callers copy
// what they keep. Strings returned by the header getters follow the same
// rule.
//
// Thread-safety: none of its own. Every caller holds the service layer's
// global lock (os_locks.h).
//
// Status words: kPfOk 0, kPfIoError 2 (I/O or read failure), kPfBadHandle 4
// (the invalid handle, or a handle this module did not open).
#ifndef SERVICELAYER_DB_PAGED_FILE_H_
#define SERVICELAYER_DB_PAGED_FILE_H_

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

inline constexpr uint32_t kPfOk = 0;
inline constexpr uint32_t kPfIoError = 2;
inline constexpr uint32_t kPfBadHandle = 4;

inline constexpr uint32_t kPfPageSize = 512;
inline constexpr uint32_t kPfCachePages = 8;

// Page 0, the header common to every paged file.
inline constexpr uint32_t kPfHdrVersion = 0;      // u16
inline constexpr uint32_t kPfHdrText = 2;         // char[80], NUL-padded
inline constexpr uint32_t kPfHdrTextSize = 80;
inline constexpr uint32_t kPfHdrCreated = 82;     // u32, seconds since 1970 UTC
inline constexpr uint32_t kPfHdrAllocPage = 86;   // u32
inline constexpr uint32_t kPfHdrAllocOffset = 90; // u16
inline constexpr uint32_t kPfHdrUserStart = 92;   // bytes 92..511 belong to the file's user

inline constexpr uint16_t kPfTokenTableVersion = 0x6969;

// Modes of PfGetRecord (bits).
inline constexpr int kPfRead = 0;
inline constexpr int kPfDirty = 1;  // the caller changes the record
inline constexpr int kPfFresh = 2;  // the page is new (its sum on disk is 0 past the end)
inline constexpr int kPfFreshDirty = 3;

// A reference into a paged file; 6 bytes {u32 page, u16 offset} wherever it
// is stored. (0, 0) is none.
struct DbRef {
  uint32_t page = 0;
  uint16_t offset = 0;
  friend bool operator==(const DbRef&, const DbRef&) = default;
};
inline constexpr uint32_t kDbRefSize = 6;
inline constexpr DbRef kDbRefNone{};

[[nodiscard]] inline bool DbRefIsSet(DbRef r) { return r.page != 0 || r.offset != 0; }
[[nodiscard]] inline DbRef DbRefGet(const uint8_t* p) {
  return DbRef{bytes::Get32(p), bytes::Get16(p + 4)};
}
inline void DbRefPut(uint8_t* p, DbRef r) {
  bytes::Put32(p, r.page);
  bytes::Put16(p + 4, r.offset);
}

// File size as whole pages and the bytes after them.
struct PfSize {
  uint32_t pages = 0;
  uint16_t rest = 0;
};

// ---- Files -------------------------------------------------------------

// Creates or truncates `path`. The live database path is created and then
// held read-only (its writes go through the write handle); any other path
// read/write. With version 0 the bare handle is returned; otherwise the
// header (version, text, creation time now, allocation pointer (0, 512))
// is written into page 0 in the cache. -1 on failure (the file is closed).
[[nodiscard]] OsFile PfCreate(const char* path, uint16_t version, const char* text);

// Opens an existing file: read-only unless forWriting, and the live
// database path read-only in any case. With a nonzero version, page 0's
// version word must equal it or pass DbVersionOk; otherwise the file is
// closed, *badVersion = 1 and -1 returned. *badVersion is 0 in every other
// case (it may be null).
[[nodiscard]] OsFile PfOpen(const char* path, int forWriting, uint16_t version,
                            uint16_t* badVersion);

// Forgets the file's header mirror and drops its cached pages unwritten
// (flush first), then closes. 0, 4 for a bad handle, 2 when the close fails.
uint32_t PfClose(OsFile handle);
// 0 or 2.
uint32_t PfDelete(const char* path);
// Sets the end of the file; the handle must be open for writing (for the
// database, the write handle). 0, 4, 2.
uint32_t PfTruncate(OsFile handle, uint32_t byteOffset);
// 0, or 2 with *out zeroed.
uint32_t PfGetSize(OsFile handle, PfSize* out);
// Uncached reads and writes of count bytes at page x 512 (any handle).
// A read past the end of the file leaves the rest of buffer as it was.
// 0, 4 for -1, 2.
uint32_t PfReadPage(OsFile handle, uint32_t page, uint8_t* buffer, uint16_t count);
uint32_t PfWritePage(OsFile handle, uint32_t page, const uint8_t* buffer, uint16_t count);
// The same for count bytes at any byte offset. Every write of a paged file
// that bypasses the cache goes through here, so that the tracked size and
// the clean copies follow it.
uint32_t PfWriteAt(OsFile handle, uint64_t byteOffset, const uint8_t* buffer, size_t count);

// ---- Header fields -------------------------------------------------------
// Setters write the field into page 0 in the cache at once (the page
// becomes dirty) and return 0, or 2 when page 0 cannot be read (4 for a
// bad handle). Getters return 0, none or null on failure.

[[nodiscard]] uint16_t PfGetVersion(OsFile handle);  // also sets PfLastVersion
uint32_t PfSetVersion(OsFile handle, uint16_t version);
// The 80 header-text bytes (not necessarily terminated).
[[nodiscard]] const char* PfGetHeaderText(OsFile handle);
// Stores up to 80 bytes of text, NUL-padded.
uint32_t PfSetHeaderText(OsFile handle, const char* text);
uint32_t PfSetCreationTime(OsFile handle, uint32_t seconds);
[[nodiscard]] inline DbRef PfGetAllocPointer(OsFile handle);
uint32_t PfSetAllocPointer(OsFile handle, uint32_t page, uint16_t offset);
// The version word most recently read from or written to any header.
[[nodiscard]] uint16_t PfLastVersion();

// The file user's fields at bytes 92..511 of page 0, kept in the same
// mirror as the fields above. Offsets outside the user's bytes are
// refused (getters 0, setters 4).
[[nodiscard]] uint32_t PfHeaderGet16(OsFile handle, uint32_t offset, uint16_t* out);
[[nodiscard]] uint32_t PfHeaderGet32(OsFile handle, uint32_t offset, uint32_t* out);
uint32_t PfHeaderPut16(OsFile handle, uint32_t offset, uint16_t value);
uint32_t PfHeaderPut32(OsFile handle, uint32_t offset, uint32_t value);
// Drops the mirror when it belongs to this handle.
void PfHeaderForget(OsFile handle);

// ---- Records and pages -----------------------------------------------------

// A new record of `length` bytes (clipped to 512), or none. A record that
// does not fit the rest of the allocation page opens the next page
// (zero-filled, fresh and dirty); the rest of the old page stays unused.
[[nodiscard]] DbRef PfAlloc(OsFile handle, uint16_t length);

namespace detail {
// Pages used lately, mirrored here so that the next accesses of them are
// answered inline: slot page % kPfSlots holds the page last reached
// through the full path, either in one of the 8 entries (flags and lastUse
// point at the entry's; any mode is answered, and the entry is used now
// as a full access would use it) or as a clean copy that a read took in
// place (flags null; only reads are answered). handle kOsInvalidFile:
// none. paged_file.cc fills a slot after each full access, clears an
// entry's slot when the entry is freed, clears the page's slot whenever
// an entry takes the page or its copy changes or leaves, and clears them
// all whenever copies are dropped, a descriptor is registered or closed,
// or the images move (never set in SLDB_POISON_CACHE builds).
inline constexpr uint32_t kPfSlots = 8;
struct PfSlot {
  OsFile handle = kOsInvalidFile;
  uint32_t page = 0;
  uint8_t* image = nullptr;
  uint16_t* flags = nullptr;
  uint64_t* lastUse = nullptr;
};
extern PfSlot gPfSlots[kPfSlots];
// The access clock of the entries: each use of an entry stores the next
// value in its lastUse, and a miss evicts the entry used longest ago.
extern uint64_t gPfClock;
// The header mirror's file, mirrored here so that header reads of it are
// answered inline: bytes is the mirror's copy of page 0 while handle is
// set. paged_file.cc sets it when it loads the mirror and clears it
// whenever the mirror is dropped.
struct PfHeaderView {
  OsFile handle = kOsInvalidFile;
  const uint8_t* bytes = nullptr;
};
extern PfHeaderView gPfHeader;
// PfGetAllocPointer for a file the mirror does not hold.
[[nodiscard]] DbRef PfGetAllocPointerFull(OsFile handle);
// Every access that no slot answers.
[[nodiscard]] uint8_t* PfGetRecordFull(OsFile handle, DbRef ref, uint32_t length, int mode);
}  // namespace detail

// The bytes of the record `length` bytes long at `ref`, inside the cached
// page image, or null: for a bad handle, offset + length above 512, a page
// that cannot be read, or a dirty victim that cannot be written back.
// Modes kPfRead, kPfDirty, kPfFresh, kPfFreshDirty. With kPfRead the
// caller only reads the bytes: a page none of the 8 entries holds may be
// answered from its clean copy in place, without taking an entry.
[[nodiscard]] inline uint8_t* PfGetRecord(OsFile handle, DbRef ref, uint32_t length, int mode) {
  OsAssertGlobalLockHeld();
  const detail::PfSlot& r = detail::gPfSlots[ref.page % detail::kPfSlots];
  if (handle == r.handle && ref.page == r.page && handle != kOsInvalidFile &&
      ref.offset <= kPfPageSize && length <= kPfPageSize - ref.offset) {
    if (r.flags != nullptr) {
      *r.flags = static_cast<uint16_t>(*r.flags | (mode & kPfFreshDirty));
      *r.lastUse = ++detail::gPfClock;
      return r.image + ref.offset;
    }
    // Callers that only read are given a clean copy's bytes.
    if ((mode & kPfFreshDirty) == 0) return r.image + ref.offset;
  }
  return detail::PfGetRecordFull(handle, ref, length, mode);
}

inline DbRef PfGetAllocPointer(OsFile handle) {
  const detail::PfHeaderView& v = detail::gPfHeader;
  if (handle == v.handle && handle != kOsInvalidFile)
    return DbRef{bytes::Get32(v.bytes + kPfHdrAllocPage), bytes::Get16(v.bytes + kPfHdrAllocOffset)};
  return detail::PfGetAllocPointerFull(handle);
}

// Writes back every dirty cached page of the file (for the database only
// while write-back is on); with drop also forgets the file's pages. 0, or
// 2 at the first failed write.
uint32_t PfFlush(OsFile handle, int drop);
// Makes the file's bytes durable (any handle). 0, 4, 2.
uint32_t PfSync(OsFile handle);
// Extends the database file with zeros to `byteSize` bytes through the
// write handle (nothing when it is that long already); the next
// PfSyncDatabase makes it durable. 0, or 2 (the I/O error is then set).
uint32_t PfExtendDatabase(uint64_t byteSize);
// Syncs the database file through the write handle when a database page
// was written since the last sync. 0, or 2 (the I/O error is then set).
uint32_t PfSyncDatabase();
// Write runs, for a long change that fills many new pages (a load).
// While a run is open, each dirty database page the cache evicts is not
// written at once but gathered: pages that follow each other go to the
// file together, in one write, when the next eviction does not continue
// them, when 32 wait, or before anything else of this module reaches the
// disk (any other write, read, size, truncate, sync, open or close, the
// before-write hook, the end of the run). The file meets the same bytes
// in the same order as without the run; only the number of system calls
// changes (through a table other than the default of file_ops.h the pages
// still go one writeAt each). A gathered page counts as written for the
// balance and the write-back counter at once; a failed write of the run
// sets the I/O error. Runs nest; the outermost end writes what waits:
// 0, or 2 when a write of the run failed since it began (the I/O error is
// then set). Under the global lock, in one call
// that holds it, so that no other thread meets the file in between.
void PfBeginWriteRun();
uint32_t PfEndWriteRun();
// Writes what the run gathered now, for a caller about to touch another
// file whose order against the database's writes must stay as it would be
// without the run (the BIF loader's reads). 0 or 2, as at the end.
uint32_t PfWriteRunFlush();
// A run for the scope; End reports the final write (the destructor ends
// it without reporting when End was not called).
class PfWriteRunScope {
 public:
  PfWriteRunScope() { PfBeginWriteRun(); }
  ~PfWriteRunScope() {
    if (!ended_) (void)PfEndWriteRun();
  }
  PfWriteRunScope(const PfWriteRunScope&) = delete;
  PfWriteRunScope& operator=(const PfWriteRunScope&) = delete;
  uint32_t End() {
    if (ended_) return kPfOk;
    ended_ = true;
    return PfEndWriteRun();
  }

 private:
  bool ended_ = false;
};

// The sticky I/O error: set by every page read or write (and write-handle
// open or sync) that fails, on any file, and kept until cleared. A caller
// running a change clears it when the change starts and checks it before
// committing, so that a failed read is never taken for "not there".
[[nodiscard]] bool PfIoErrorPending();
void PfClearIoError();
// What the system said of the last failed file operation that set the
// I/O error ("No space left on device"), a static text.
[[nodiscard]] const char* PfLastIoErrorText();

// The rollback of the database to its last commit. From the moment a file
// becomes the database (PfSetDatabaseFile) and after each commit
// (PfDatabaseCommitted) the module keeps, for each page a write is about
// to change for the first time since, the bytes the file held there
// (pages past the committed size need none), up to 16 MB of them.
// PfRollBackDatabase drops the database's cached pages unwritten, writes
// the kept bytes back, cuts the file to its committed size and syncs it:
// the file on disk is the committed one again. 0, or 2 when that failed
// or more than 16 MB would have had to be kept; the rollback is then
// pending: until one succeeds, pages the 8 entries load are the committed
// ones (the kept bytes, zeros past the committed end), so readers still
// see the last commit. Cuts through PfTruncate are not undone (they only
// drop bytes past every record).
void PfDatabaseCommitted();
uint32_t PfRollBackDatabase();
[[nodiscard]] bool PfRollbackPending();

// The rollback journal (db_journal.h) of the database opened under the live
// path, with write-back on. Before the first write in place after a
// commit (or open, or rollback) the module checks that the file is the
// one it left (the same file under the path, of the same size, with the
// same page 0) and writes the journal's header; before every write in
// place the committed bytes of each page written since the commit, and of
// every dirty database page cached, are in the journal and synced.
// PfSyncDatabase cuts the journal to 0 bytes (and syncs it) after the
// database's sync, and so does a rollback that succeeded; a failed cut
// fails the commit. A change whose pages past the 16 MB of kept bytes
// reach the file is not covered (installs have their snapshot).
//
// A live file found changed by another program is never written again by
// this process until PfForgetForeignChange (the next start): every write
// fails as an I/O error (ESTALE), and a rollback drops the change's pages
// without writing (nothing of it had reached the file).
[[nodiscard]] bool PfForeignChangeSeen();
void PfForgetForeignChange();
// A change has written the journal and not yet been committed or rolled back.
[[nodiscard]] bool PfJournalActive();
// Tests only: with false no journal is written (on at start), to show
// what it keeps.
void PfSetJournalingForTest(bool on);

// Empties the cache (and the header mirror) without writing anything.
void PfCacheReset();
// Forgets every cached page of the file without writing it.
void PfCacheDropFile(OsFile handle);

// Tests only: with false, every page the 8 entries miss is read from the
// file and nothing is kept below them (the file's tracked size and the
// clean page copies are set aside), so a test can compare the files a run
// makes with and without them. On at start.
void PfSetBufferingForTest(bool on);

// Wrapping sum of the 128 little-endian u32 words of a 512-byte image.
[[nodiscard]] uint32_t PfPageChecksum(const uint8_t* image);

// ---- The database file -----------------------------------------------------

// Names the open file that is the database (kOsInvalidFile: none). Closing
// it with PfClose clears the mark.
void PfSetDatabaseFile(OsFile handle);
[[nodiscard]] OsFile PfDatabaseFile();

// The write-back switch (on at start). While it is off no database page is
// written or counted; a dirty database page that must leave the cache is
// discarded, counted in PfDiscardedDirtyPages and logged.
void PfSetWriteBack(bool on);
[[nodiscard]] bool PfWriteBackOn();
[[nodiscard]] uint32_t PfDiscardedDirtyPages();

// Called once before the next database page is written (by any write:
// an evicted page, a flush, a commit); the hook is cleared before it runs.
// When it returns false the write fails as an I/O error would. Null: none.
// The database files module uses it to take a change's snapshot only once
// the change is about to reach the file.
using PfBeforeWriteHook = bool (*)();
void PfSetBeforeWriteHook(PfBeforeWriteHook hook);

// The value the database's balance word must hold for the file on disk to
// sum to zero; each database write-back adds (base - new checksum).
[[nodiscard]] uint32_t PfRunningBalance();
void PfSetRunningBalance(uint32_t balance);

// The write-back counter for the backup thread. While armed each database
// write-back counts one; the signal is raised when the count leaves 0 and
// once more when it reaches the limit, which disarms the counter.
inline constexpr uint32_t kPfDefaultWriteBackLimit = 200;
using PfWriteBackSignal = void (*)();
// The backup module's release of its semaphore (null: none).
void PfSetWriteBackSignal(PfWriteBackSignal signal);
// Arms the counter with count 0 and the given limit.
void PfArmWriteBackCounter(uint32_t limit);
void PfDisarmWriteBackCounter();
[[nodiscard]] bool PfWriteBackCounterArmed();
[[nodiscard]] uint32_t PfWriteBackCount();
// Counts one database write-back (see above).
void PfCountWriteBack();

// The database write handle {handle, user count}.
// Opens the live database path for writing when there is no write handle,
// counts one more user and stores the handle. 0, or 2 with *out = -1.
uint32_t PfOpenWriter(OsFile* out);
// One user less; the last one closes the handle.
void PfCloseWriter();
// Adopts `handle` as the write handle when there is none; one more user.
void PfUseWriter(OsFile handle);
// One user less; the last one forgets the handle without closing it.
void PfReleaseWriter();
[[nodiscard]] OsFile PfWriterHandle();
[[nodiscard]] uint32_t PfWriterUsers();

#endif  // SERVICELAYER_DB_PAGED_FILE_H_
