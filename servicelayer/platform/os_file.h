// The file primitives of the paged record file and the database files.
// Handles are the platform's file handles; -1 (kOsInvalidFile) is the
// invalid handle. Nothing here logs: failures come back as the values each
// function names, with the platform's last error set. No state but the
// database path; safe on any thread.
//
// Results: the primitives whose results the system defines keep them, so
// read each one's line (OsDeleteFile and OsCopyFile nonzero on success,
// OsMoveFile 0 on success, OsReadFile 1 or -1, OsCopyFileData 1 or 0,
// OsWriteWholeFile a status). Every primitive added beside them (sync,
// folder sync, replace, link) returns bool, true on success.
#ifndef SERVICELAYER_PLATFORM_OS_FILE_H_
#define SERVICELAYER_PLATFORM_OS_FILE_H_

#include <cstdint>
#include <string>

#include "servicelayer/platform/sl_status.h"

using OsFile = int;
inline constexpr OsFile kOsInvalidFile = -1;
inline constexpr uint32_t kOsTempNameSize = 260;
inline constexpr uint32_t kOsCopyBlock = 4096;
inline constexpr uint32_t kSlErrFileError = SLERR_FILE_ERROR;

enum OsSeekMethod : int { kOsSeekBegin = 0, kOsSeekCurrent = 1, kOsSeekEnd = 2 };

// The live database file's path. OsOpenFile opens that path read-only (its
// writes go through the paged file's separate write handle); any other
// path read/write. The database files module sets it.
void OsSetDatabasePath(const char* path);
// The path set last, or "" (valid until the next OsSetDatabasePath).
[[nodiscard]] const char* OsDatabasePath();
[[nodiscard]] bool OsIsDatabasePath(const char* path);

// Creates or truncates `path`, read/write.
[[nodiscard]] OsFile OsCreateFile(const char* path);
// Creates `path` read/write only when it names nothing: an existing entry,
// a link (dangling or not) included, fails with 80 and is not touched.
[[nodiscard]] OsFile OsCreateNewFile(const char* path);
// Opens an existing file (see OsSetDatabasePath for the access).
[[nodiscard]] OsFile OsOpenFile(const char* path);
// Returns 0.
int OsCloseFile(OsFile h);
// Nonzero on success.
int OsDeleteFile(const char* path);
// Whole-file copy; nonzero on success. A new target takes the source's
// mode (and owner, where the account may give it). With failIfExists an
// existing target is left alone and the copy fails (80); a copy onto the
// source itself fails (32) and leaves it alone; a failed copy removes a
// target it made, never one that existed.
int OsCopyFile(const char* from, const char* to, int failIfExists);
// Renames without replacing an existing target; 0 on success.
int OsMoveFile(const char* from, const char* to);
// 1 when the read succeeded (a short read at the end of the file too),
// -1 on failure. *cbRead, when given, receives the bytes read.
int OsReadFile(OsFile h, void* buffer, uint32_t count, uint32_t* cbRead = nullptr);
// Moves from the start, the current position or the end; the new position
// or -1.
[[nodiscard]] int64_t OsSeekFile(OsFile h, int64_t distance, int method);
// Size in bytes, or -1.
[[nodiscard]] int64_t OsFileSize(OsFile h);
// Makes the file's bytes durable.
[[nodiscard]] bool OsSyncFile(OsFile h);
// Makes the entries of the folder holding `path` durable.
[[nodiscard]] bool OsSyncFolderOf(const char* path);
// Renames `from` over `to` atomically and syncs the folders involved; the
// caller has synced `from`.
[[nodiscard]] bool OsReplaceFile(const char* from, const char* to);
// Gives the file `from` the second name `to` (which must not exist).
[[nodiscard]] bool OsLinkFile(const char* from, const char* to);
// Opens (creating it, mode 0600, when missing) the lock file `path` and
// takes its exclusive lock without waiting; the lock lasts until the
// handle is closed. A link at `path` is never followed, and anything but a
// regular file is refused (5). -1 on failure, with the last error 33 when
// another holder has it.
[[nodiscard]] OsFile OsOpenLocked(const char* path);
// Creates or truncates `path`, writes the buffer, closes; 0 or 525.
uint32_t OsWriteWholeFile(const char* path, const void* buffer, uint32_t size);
// Creates a fresh empty file exclusively (mode 0600) in folder `dir` ("."
// when null or empty) and returns its name in a kOsTempNameSize-byte pool-1
// buffer (MemFree(.., kMemPool) it); null on failure.
[[nodiscard]] char* OsTempFileName(const char* dir);
// Copies the whole of `from` to the current position of `to` in blocks of
// 4096 bytes; the source position is the same afterwards. 1 on success,
// 0 on any failure.
int OsCopyFileData(OsFile from, OsFile to);

#endif  // SERVICELAYER_PLATFORM_OS_FILE_H_
