// The database "sldb.dmi": its header fields behind the paged file's common
// header, the whole-file checksum rule (the wrapping sum of every u32 word
// of the file is 0, kept by the balance word), and the open, create, close
// and commit of the single process-wide open database. The component
// directory is in db_directory.h. Layouts: docs/formats.md.
//
// Thread-safety: none of its own; every caller holds the global lock.
// Status words: 0 success, 2 failure (kPfIoError); DbOpen has its own
// results below.
#ifndef SERVICELAYER_DB_DATABASE_H_
#define SERVICELAYER_DB_DATABASE_H_

#include <cstdint>

#include "servicelayer/db/paged_file.h"

inline constexpr char kDbHeaderText[] = "MIF Database Engine v1.0";

// Page 0 behind the common header.
inline constexpr uint32_t kDbHdrFirstDirPage = 92;  // u16
inline constexpr uint32_t kDbHdrDirPageCount = 94;  // u16, pages made at creation
inline constexpr uint32_t kDbHdrReserved = 96;      // u16, 0
inline constexpr uint32_t kDbHdrHighestId = 98;     // u32
inline constexpr uint32_t kDbHdrBalance = 112;      // u32
inline constexpr uint32_t kDbHdrRemovals = 116;     // u32

// The directory size the database files module creates with.
inline constexpr uint32_t kDbDefaultSlots = 256;

// DbOpen results.
inline constexpr uint32_t kDbOpenOk = 0;
inline constexpr uint32_t kDbOpenCannotOpen = 1;
inline constexpr uint32_t kDbOpenUnreadable = 2;
inline constexpr uint32_t kDbOpenWrongText = 3;
inline constexpr uint32_t kDbOpenBadVersion = 8;

// Creates the database at `path` with the header `text` and a directory of
// (slots + 83) div 84 pages; it becomes the open database. 0, or 2 (the
// file is closed and nothing is open).
uint32_t DbCreate(const char* path, const char* text, uint32_t slots);
// Opens the database at `path`, whose header text must be exactly `text`.
// 0; 1 cannot be opened; 8 the version word is neither 0x425C nor 0x425B
// (PfLastVersion tells which it was); 2 page 0 cannot be read, or its
// allocation pointer or highest component id cannot belong to a file of
// its size (every open checks this, so that no walk over a damaged file
// runs for billions of steps); 3 another text. On any result but 0 nothing is open and nothing was written.
uint32_t DbOpen(const char* path, const char* text);
// Nothing when no database is open; with commit, DbCommit first; then the
// file is closed (unwritten pages are dropped) and the sticky I/O error
// cleared. 0, or 2 when the commit or
// the close failed (the database is closed either way).
uint32_t DbClose(int commit);
// Called by DbClose after it closed a database opened at the live path
// (OsSetDatabasePath); null: none. The database files module releases its
// hold of the live database there.
using DbLiveCloseHook = void (*)();
void DbSetLiveCloseHook(DbLiveCloseHook hook);
// Writes back every dirty page, stores the balance word so that the file
// on disk sums to 0, and syncs the file when a page was written: a commit
// that returns 0 is durable, and is the state DbRollBack returns to. 2 at
// once, writing nothing, while the paged file's sticky I/O error is set or
// a rollback is pending (the caller rolls back); 2 on failure. While write-back is off nothing is
// written and 0 is returned.
uint32_t DbCommit(OsFile handle);
// Puts the database file back as the last commit (or the open) left it
// (PfRollBackDatabase); the cached pages are dropped, so the caller closes
// and opens the database again for its caches. 0, or 2 when the rollback
// is still pending (commits refuse until one succeeds), 4 nothing open.
uint32_t DbRollBack();

namespace detail {
// The open database's handle, set by database.cc alone; read through
// DbHandle, inline because every record fetch asks for it.
extern OsFile gDbHandle;
}  // namespace detail

// The open database's handle, or -1.
[[nodiscard]] inline OsFile DbHandle() { return detail::gDbHandle; }
// Counts every open, create and close; memos taken on one file are ignored
// once it changes.
[[nodiscard]] uint32_t DbFileGeneration();

// Header fields of the open database. Getters give 0 when page 0 cannot be
// read; setters store into page 0 in the cache (dirty): 0, or 2.
[[nodiscard]] uint32_t DbHdrGetHighestId(OsFile handle);
uint32_t DbHdrSetHighestId(OsFile handle, uint32_t id);
[[nodiscard]] uint16_t DbHdrGetFirstDirPage(OsFile handle);
uint32_t DbHdrSetFirstDirPage(OsFile handle, uint16_t page);
[[nodiscard]] uint16_t DbHdrGetDirPageCount(OsFile handle);
uint32_t DbHdrSetDirPageCount(OsFile handle, uint16_t count);
uint32_t DbHdrSetReserved(OsFile handle, uint16_t value);
[[nodiscard]] uint32_t DbHdrGetUpdateCount(OsFile handle);
// Adds one removal, stores it and writes back the file's dirty pages.
uint32_t DbHdrBumpUpdateCount(OsFile handle);
void DbHdrForget(OsFile handle);

// Install mode (the service host's "-o INSTALL"): the checksum is neither
// computed nor checked.
void DbSetInstallMode(bool on);
[[nodiscard]] bool DbInstallMode();

// The wrapping sum of every page as stored on disk (read directly). 0, or
// 2 when the size cannot be had, is not a multiple of 512 or a read fails
// (*out 0). In install mode 0 with *out 0.
uint32_t DbWholeFileSum(OsFile handle, uint32_t* out);
// 1 when the file sums to 0 (always in install mode), else 0.
[[nodiscard]] int DbVerifyChecksum(OsFile handle);
// Makes the file sum to 0 again whatever it held ("-o SET_CHECKSUM").
// Nothing in install mode. 0 or 2.
uint32_t DbHdrUpdateChecksum(OsFile handle);

// The balance value last stored by a commit.
[[nodiscard]] uint32_t DbStoredBalance();

#endif  // SERVICELAYER_DB_DATABASE_H_
