// The open database and its balance.
//
// Balance rule: PfRunningBalance() is the value the balance word must hold
// for the file on disk to sum to 0, given the balance word that page 0 on
// disk carries. A commit writes every dirty page, then, when that value
// differs from the one stored last, puts it into page 0 and writes page 0
// alone; because the page's sum then changes by exactly the change of its
// balance word, the running balance is set back to the value just stored.
// Should that write fail, page 0 gets the stored value back, so that the
// dirty image again carries the word that is on disk.
#include "servicelayer/db/database.h"

#include <cstring>

#include "servicelayer/db/db_directory.h"
#include "servicelayer/platform/language.h"
#include "servicelayer/platform/os_locks.h"

namespace detail {
OsFile gDbHandle = kOsInvalidFile;
}  // namespace detail

namespace {

struct DatabaseState {
  bool adoptedWriter = false;
  uint32_t storedBalance = 0;
  uint32_t generation = 0;
  bool installMode = false;
  DbLiveCloseHook liveCloseHook = nullptr;
};

DatabaseState& db() {
  static DatabaseState state;
  return state;
}

void dbBecomeOpen(OsFile h, const char* path) {
  detail::gDbHandle = h;
  ++db().generation;
  PfSetDatabaseFile(h);
  // A database under any other path than the live one is written through
  // its own handle, never through a writer opened on the live path.
  db().adoptedWriter = !OsIsDatabasePath(path);
  if (db().adoptedWriter) PfUseWriter(h);
}

void dbForget() {
  OsFile h = detail::gDbHandle;
  PfHeaderForget(h);
  if (db().adoptedWriter) PfReleaseWriter();
  db().adoptedWriter = false;
  detail::gDbHandle = kOsInvalidFile;
  ++db().generation;
}

uint16_t dbGet16(OsFile handle, uint32_t offset) {
  uint16_t v = 0;
  return PfHeaderGet16(handle, offset, &v) == kPfOk ? v : 0;
}

uint32_t dbGet32(OsFile handle, uint32_t offset) {
  uint32_t v = 0;
  return PfHeaderGet32(handle, offset, &v) == kPfOk ? v : 0;
}

uint32_t dbStatus(uint32_t rc) { return rc == kPfOk ? kPfOk : kPfIoError; }

// True when the header's allocation pointer lies in the file and its
// highest component id fits the directory that a file of this size can
// hold at all (kDbDirSlots ids a page). Every bound on a walk over the
// file derives from the two: beyond the file they would let a damaged
// file keep a walk over its ids or chains running for billions of steps.
bool dbHeaderPlausible(OsFile h) {
  PfSize size;
  if (PfGetSize(h, &size) != kPfOk) return false;
  uint64_t pages = uint64_t{size.pages} + (size.rest != 0 ? 1 : 0);
  DbRef alloc = PfGetAllocPointer(h);
  return alloc.page < pages && alloc.offset <= kPfPageSize &&
         dbGet32(h, kDbHdrHighestId) <= pages * kDbDirSlots;
}

}  // namespace

uint32_t DbCreate(const char* path, const char* text, uint32_t slots) {
  OsAssertGlobalLockHeld();
  if (detail::gDbHandle != kOsInvalidFile) DbClose(1);
  PfClearIoError();
  OsFile h = PfCreate(path, kDbVersion, text);
  if (h == kOsInvalidFile) return kPfIoError;
  dbBecomeOpen(h, path);
  uint32_t rc = kPfIoError;
  const uint8_t* p0 = PfGetRecord(h, kDbRefNone, kPfPageSize, kPfFreshDirty);
  if (p0 != nullptr) {
    uint32_t sum = PfPageChecksum(p0);
    rc = PfHeaderPut32(h, kDbHdrBalance, sum);
    if (rc == kPfOk) {
      db().storedBalance = sum;
      PfSetRunningBalance(sum);
      DbDirReset(0);
      rc = DbDirInit(static_cast<uint16_t>(slots > 0xFFFF ? 0xFFFF : slots));
    }
  }
  if (rc != kPfOk) {
    dbForget();
    PfClose(h);
    return kPfIoError;
  }
  return kPfOk;
}

uint32_t DbOpen(const char* path, const char* text) {
  OsAssertGlobalLockHeld();
  if (detail::gDbHandle != kOsInvalidFile) DbClose(1);
  PfClearIoError();
  uint16_t bad = 0;
  OsFile h = PfOpen(path, 1, kDbVersion, &bad);
  if (h == kOsInvalidFile) return bad ? kDbOpenBadVersion : kDbOpenCannotOpen;
  dbBecomeOpen(h, path);
  uint32_t result = kDbOpenOk;
  const char* stored = PfGetHeaderText(h);
  uint32_t balance = 0;
  if (stored == nullptr || PfHeaderGet32(h, kDbHdrBalance, &balance) != kPfOk) {
    result = kDbOpenUnreadable;
  } else {
    size_t n = text == nullptr ? 0 : std::strlen(text);
    if (n > kPfHdrTextSize || std::memcmp(stored, text, n) != 0 ||
        (n < kPfHdrTextSize && stored[n] != '\0'))
      result = kDbOpenWrongText;
    else if (!dbHeaderPlausible(h))
      result = kDbOpenUnreadable;
  }
  if (result != kDbOpenOk) {
    dbForget();
    PfClose(h);
    return result;
  }
  db().storedBalance = balance;
  PfSetRunningBalance(balance);
  DbDirReset(dbGet16(h, kDbHdrFirstDirPage));
  return kDbOpenOk;
}

uint32_t DbClose(int commit) {
  OsAssertGlobalLockHeld();
  OsFile h = detail::gDbHandle;
  if (h == kOsInvalidFile) return kPfOk;
  // A file left between two states by a failed rollback gets one more try
  // before its kept pages go with the close.
  if (PfRollbackPending()) (void)PfRollBackDatabase();
  uint32_t rc = commit ? DbCommit(h) : kPfOk;
  bool live = !db().adoptedWriter;
  dbForget();
  if (PfClose(h) != kPfOk) rc = kPfIoError;
  DbDirReset(0);
  PfClearIoError();
  if (live && db().liveCloseHook != nullptr) db().liveCloseHook();
  return dbStatus(rc);
}

uint32_t DbCommit(OsFile handle) {
  OsAssertGlobalLockHeld();
  // A change that met a failed read or write may have taken it for "not
  // there": it must be rolled back, never made durable.
  if (PfIoErrorPending() || PfRollbackPending()) return kPfIoError;
  uint32_t rc = PfFlush(handle, 0);
  if (rc != kPfOk) return dbStatus(rc);
  if (!PfWriteBackOn()) return kPfOk;
  uint32_t target = PfRunningBalance();
  if (target != db().storedBalance) {
    rc = PfHeaderPut32(handle, kDbHdrBalance, target);
    if (rc == kPfOk) rc = PfFlush(handle, 0);
    if (rc == kPfOk) {
      db().storedBalance = target;
      PfSetRunningBalance(target);
    } else {
      (void)PfHeaderPut32(handle, kDbHdrBalance, db().storedBalance);
      return dbStatus(rc);
    }
  }
  // Pages given out but never written (dropped while write-back was off)
  // leave the allocation page past the end of the file. Zero pages, which
  // sum to 0, cover it, so that every committed file holds its allocation
  // page and every open can hold the header to the file's size.
  DbRef alloc = PfGetAllocPointer(handle);
  rc = PfExtendDatabase((uint64_t{alloc.page} + 1) * kPfPageSize);
  if (rc == kPfOk) rc = PfSyncDatabase();
  if (rc == kPfOk) PfDatabaseCommitted();
  return dbStatus(rc);
}

uint32_t DbRollBack() {
  OsAssertGlobalLockHeld();
  if (detail::gDbHandle == kOsInvalidFile) return kPfBadHandle;
  uint32_t rc = PfRollBackDatabase();
  PfSetRunningBalance(db().storedBalance);
  return dbStatus(rc);
}

void DbSetLiveCloseHook(DbLiveCloseHook hook) { db().liveCloseHook = hook; }

uint32_t DbFileGeneration() { return db().generation; }
uint32_t DbStoredBalance() { return db().storedBalance; }

uint32_t DbHdrGetHighestId(OsFile handle) { return dbGet32(handle, kDbHdrHighestId); }
uint32_t DbHdrSetHighestId(OsFile handle, uint32_t id) {
  return dbStatus(PfHeaderPut32(handle, kDbHdrHighestId, id));
}
uint16_t DbHdrGetFirstDirPage(OsFile handle) { return dbGet16(handle, kDbHdrFirstDirPage); }
uint32_t DbHdrSetFirstDirPage(OsFile handle, uint16_t page) {
  return dbStatus(PfHeaderPut16(handle, kDbHdrFirstDirPage, page));
}
uint16_t DbHdrGetDirPageCount(OsFile handle) { return dbGet16(handle, kDbHdrDirPageCount); }
uint32_t DbHdrSetDirPageCount(OsFile handle, uint16_t count) {
  return dbStatus(PfHeaderPut16(handle, kDbHdrDirPageCount, count));
}
uint32_t DbHdrSetReserved(OsFile handle, uint16_t value) {
  return dbStatus(PfHeaderPut16(handle, kDbHdrReserved, value));
}
uint32_t DbHdrGetUpdateCount(OsFile handle) { return dbGet32(handle, kDbHdrRemovals); }

uint32_t DbHdrBumpUpdateCount(OsFile handle) {
  uint32_t count = 0;
  uint32_t rc = PfHeaderGet32(handle, kDbHdrRemovals, &count);
  if (rc == kPfOk) rc = PfHeaderPut32(handle, kDbHdrRemovals, count + 1);
  if (rc == kPfOk) rc = PfFlush(handle, 0);
  return dbStatus(rc);
}

void DbHdrForget(OsFile handle) { PfHeaderForget(handle); }

void DbSetInstallMode(bool on) { db().installMode = on; }
bool DbInstallMode() { return db().installMode; }

uint32_t DbWholeFileSum(OsFile handle, uint32_t* out) {
  if (out != nullptr) *out = 0;
  if (db().installMode) return kPfOk;
  PfSize size;
  if (PfGetSize(handle, &size) != kPfOk || size.rest != 0) return kPfIoError;
  uint8_t page[kPfPageSize];
  uint32_t sum = 0;
  for (uint32_t p = 0; p < size.pages; ++p) {
    std::memset(page, 0, sizeof page);
    if (PfReadPage(handle, p, page, kPfPageSize) != kPfOk) return kPfIoError;
    sum += PfPageChecksum(page);
  }
  if (out != nullptr) *out = sum;
  return kPfOk;
}

int DbVerifyChecksum(OsFile handle) {
  if (db().installMode) return 1;
  uint32_t sum = 1;
  return DbWholeFileSum(handle, &sum) == kPfOk && sum == 0 ? 1 : 0;
}

uint32_t DbHdrUpdateChecksum(OsFile handle) {
  if (db().installMode) return kPfOk;
  // Dirty pages first, so that the sum read below is what the balance
  // word has to make up for.
  uint32_t rc = PfFlush(handle, 0);
  uint32_t sum = 0;
  if (rc == kPfOk) rc = DbWholeFileSum(handle, &sum);
  if (rc != kPfOk) return kPfIoError;
  PfSetRunningBalance(db().storedBalance - sum);
  return DbCommit(handle);
}
