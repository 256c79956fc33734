// The files around the live database: the snapshot taken before a change,
// the backup copy in "mifs/backup", the open of the live file with its
// start-up results, the restores, and the recovery that start-up runs.
//
//   P/mifdb/sldb.dmi           the live database
//   P/mifdb/sldbxxx1.bak       snapshot; exists only while a change runs
//   P/mifdb/sldbxxx1.tmp       a snapshot or restored copy being written
//   P/mifs/backup/sldb.dmi     backup copy of the last consistent database
//   P/mifs/backup/sldbxxx1.tmp a backup copy being written
//   P/mifdb/sldb.dmi.jnl       rollback journal of a change in place (db_journal.h)
//
// Every replacement of the live file or of the backup copy is one atomic
// rename of a complete copy over it, so there is never a moment without a
// live file or a backup copy. No recovery path deletes a database that
// may hold data: a file that fails to open or to check is kept aside under
// a numbered name beside it (sldb.000, sldb.001, ...).
//
// Events (the start-up report's indices) go to the reporter set with
// SlDbSetEventReporter; until one is set they are written to "errors.log".
//
// Ownership: the path getters return module buffers valid until the next
// SlDbSetDmiPath. Thread-safety: none; every caller holds the global lock
// (the start-up thread, the task thread and the backup thread do).
#ifndef SERVICELAYER_DB_DB_FILES_H_
#define SERVICELAYER_DB_DB_FILES_H_

#include <cstdint>

// The longest path this module builds, terminator included.
inline constexpr uint32_t kSlDbPathMax = 4096;

// SlDbOpen results; they double as event indices.
inline constexpr uint32_t kSlDbOpenOk = 0;
inline constexpr uint32_t kSlDbOpenUnreadable = 2;
inline constexpr uint32_t kSlDbOpenCannotCreate = 5;
inline constexpr uint32_t kSlDbOpenCopyFailed = 10;
inline constexpr uint32_t kSlDbOpenCorruptVersion = 11;
inline constexpr uint32_t kSlDbOpenOldVersion = 12;
inline constexpr uint32_t kSlDbOpenWrongText = 13;
// Another process holds the database (not an event index).
inline constexpr uint32_t kSlDbOpenInUse = 1000;
// One of the database's own names other than the live file (its lock
// file, snapshot, temporary file, backup copy or the backup's temporary
// file) holds something that is not a regular file: a folder, a pipe, a
// link. Nothing was touched (not an event index; SlDbOddEntry names it).
inline constexpr uint32_t kSlDbOpenOddEntry = 1001;

// Further events of this module.
inline constexpr uint32_t kSlDbEventBadChecksum = 16;
inline constexpr uint32_t kSlDbEventBackupNotRefreshed = 39;
inline constexpr uint32_t kSlDbEventMifNotInstalled = 40;
inline constexpr uint32_t kSlDbEventRecovered = 42;
// A backup copy held more than the database created anew (kept aside).
inline constexpr uint32_t kSlDbEventNoDatabase = 8;
// A write, flush or sync of a change failed: the change is not made.
inline constexpr uint32_t kSlDbEventWriteFailed = 29;

// Version words refused as older versions (result 12).
inline constexpr uint16_t kSlDbOldVersionA = 0x4259;
inline constexpr uint16_t kSlDbOldVersionB = 0x425A;

// SlDbRestore sources.
inline constexpr int kSlDbFromSnapshot = 0;
inline constexpr int kSlDbFromBackup = 1;
// Only closes and opens the live file again.
inline constexpr int kSlDbReopen = 2;

// Builds every path under the DMI path `dmiPath` and names the live file
// as the database (OsSetDatabasePath). 1, or 0 when a path would not fit
// kSlDbPathMax (nothing changes then).
[[nodiscard]] int SlDbSetDmiPath(const char* dmiPath);
// For a database outside a DMI path (the MIF compiler's tool): the live
// file at `livePath`, its snapshot, temporary file and error files in the
// same folder, and no backup copy or "mifs". 1, or 0 as above.
[[nodiscard]] int SlDbSetLivePath(const char* livePath);
[[nodiscard]] const char* SlDbMifdbDir();    // "P/mifdb"
[[nodiscard]] const char* SlDbMifsDir();     // "P/mifs"
[[nodiscard]] const char* SlDbBackupDir();   // "P/mifs/backup"
[[nodiscard]] const char* SlDbLivePath();
[[nodiscard]] const char* SlDbSnapshotPath();
[[nodiscard]] const char* SlDbBackupPath();
[[nodiscard]] const char* SlDbJournalPath();  // "P/mifdb/sldb.dmi.jnl"

// The mode a new live database gets; the snapshot takes the live file's
// mode and owner, the backup copy those without access for other accounts.
inline constexpr uint32_t kSlDbLiveFileMode = 0600;

// The start-up report: `insertion` may be null.
using SlDbEventReporter = void (*)(uint32_t event, const char* insertion);
// Null restores the "errors.log" default.
void SlDbSetEventReporter(SlDbEventReporter reporter);
void SlDbReportEvent(uint32_t event, const char* insertion);

// The hold: SlDbOpen first takes the exclusive lock of "<live path>.lck"
// (created when missing), before it looks at any file, and keeps it until
// DbClose closes the live database outside this module's own steps (a
// restore's close and reopen keep it), or the paths change. A second
// process, the service or a tool, gets kSlDbOpenInUse at once and touches
// nothing.
//
// Opens the live database, first rolling a leftover snapshot back over it.
// 0 with *existing 1 (opened) or 0 (created, when no file was there);
// kSlDbOpenInUse, kSlDbOpenOddEntry (above; an odd entry is never
// followed, opened, renamed or removed);
// 10 the snapshot could not be put in place; 5 the file could not be
// created; 11 or 12 a wrong version word (12 for 0x4259 and 0x425A); 13
// another header text; 2 page 0 cannot be read, or the file exists but
// cannot be opened (it is never replaced by a new one). *existing is 0 on
// failure.
[[nodiscard]] uint32_t SlDbOpen(uint32_t* existing);
// The path of the odd entry that the last kSlDbOpenOddEntry was about
// (a module buffer, "" before any).
[[nodiscard]] const char* SlDbOddEntry();

// Begins a change: writes a complete copy of the live file to the
// snapshot name. 1 or 0 (no snapshot is left then, and event 29 names the
// cause and the file). In install mode it
// returns 1 at once and the copy is written just before the change writes
// its first database page (a failed copy fails that write); SlDbEndChange,
// SlDbRestore and a close of the database end the change.
[[nodiscard]] int SlDbSnapshot();
// Closes the database without a commit, resets the lookup caches, then:
// kSlDbFromSnapshot renames a snapshot over the live file when one exists
// (without one, as in install mode before the change wrote a page, the
// file is only reopened);
// kSlDbFromBackup gives the live file a second, numbered name and renames
// a synced copy of the backup over it (nothing changes when no copy can be
// made, and a backup name that is not a regular file is never read); any
// other source skips the file step. Then opens the live file: 1 when it
// opened.
[[nodiscard]] int SlDbRestore(int source);
// Ends a change that SlDbSnapshot began and whose commit returned 0:
// removes the snapshot and makes the removal durable, so that the change
// is never undone. 1, or 0 when the snapshot may still be found at the
// next start (the change is to be rolled back then).
[[nodiscard]] int SlDbEndChange();
// A change made under the global lock by the task thread (a set, a row
// added or deleted) ends here: DbCommit, and when that fails (a write,
// flush or sync failed, or a read did during the change) the database goes
// back to its last commit (SlDbRollBack) and event 29 names the cause and
// the file. 1 when the change is durable (or nothing is open), 0 when it
// is not made.
[[nodiscard]] int SlDbCommitChange();
// Puts the open database back to its last commit and opens it again (the
// lookup caches start afresh). 1, or 0 when the file could not be put back
// yet: commits refuse, and the open database reads as the last commit,
// until a later call succeeds.
[[nodiscard]] int SlDbRollBack();
// Before a change: 1 when it may run, after retrying a pending rollback;
// 0 while the rollback still fails (the change is refused).
[[nodiscard]] int SlDbChangeMayBegin();
// Writes a copy of the live file beside the backup and renames it over the
// backup copy; outside install mode the copy must sum to 0 first. 1, or 0
// after event 39 (naming the cause and the file) with the old backup copy
// untouched. When the live database was created anew by this process and
// a backup copy is there, that copy is first kept aside under a numbered
// name, with event 8 naming it.
[[nodiscard]] int SlDbRefreshBackup();
// Creates `path` and copies the live file into it as it stands on disk,
// with the live file's mode and owner but no access for other accounts. 1,
// or 0 with `path` deleted.
[[nodiscard]] int SlDbWriteCopy(const char* path);
// Copies `from` to `to`. 1, or 0 with `to` deleted.
[[nodiscard]] int SlDbCopyFile(const char* from, const char* to);
// Builds in `buffer` (bufferSize bytes) its first prefixLength characters
// followed by `name` whose part after the last "." is replaced by "000",
// then "001" ... "999", stopping at the first name no file has. 1, or 0
// when `name` has no ".", every name exists, or the result would not fit
// (the buffer's first prefixLength characters are kept in every case).
[[nodiscard]] int SlDbUniqueName(const char* name, char* buffer, uint32_t bufferSize,
                                 uint32_t prefixLength);
// Renames `path` to the first free numbered name beside it. 1 or 0.
[[nodiscard]] int SlDbKeepAside(const char* path);

// The recovery at start: open (rolling a snapshot back), on failure the
// backup copy; with setChecksum the checksum is made to hold, otherwise an
// existing database is checked, trailing bytes past its last allocated
// page are cut when that alone makes it sum to 0, a bad file is replaced
// by the backup copy (event 42), and when both are bad both are kept aside
// (event 16) and an empty database is created. Returns 0 with the database
// open (*existing as SlDbOpen's), or the event the start fails with (10,
// 16, or an open result) with nothing open; kSlDbOpenInUse, with no event
// and nothing touched, when another process holds the database; 2 after
// event 2 with the path as insertion, with nothing touched, for an odd
// entry (kSlDbOpenOddEntry).
[[nodiscard]] uint32_t SlDbRecover(int setChecksum, uint32_t* existing);

#endif  // SERVICELAYER_DB_DB_FILES_H_
