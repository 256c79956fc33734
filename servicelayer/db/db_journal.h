// The rollback journal of the live database: "<live path>.jnl" beside it.
// Before a change writes the live file in place, the page layer writes the
// bytes each page it will change held at the last commit, with the page
// numbers and the committed size, into the journal and syncs it; the
// journal is cut to 0 bytes once the database's sync has made the change
// durable. A journal found holding records at open is played back before
// anything else (db_files.h), so a change cut short by a kill or a power
// cut is undone instead of leaving a torn file. The format is in
// docs/formats.md ("The rollback journal"); this module builds and checks
// its bytes and opens the file.
//
//   header  32 bytes at 0:  magic "SLDBJRNL", u16 version 1, u16 page size
//                           512, u32 nonce, u64 committed size, u32 0,
//                           u32 CRC-32 of bytes 0..27
//   record  520 bytes each: u32 page, u32 CRC-32 of {nonce, page, image},
//                           the page's 512 committed bytes
//
// A record whose CRC does not hold (a write cut short, or bytes of an
// older journal under another nonce) is skipped: its page was not yet
// written in place, because the journal is synced before every such write.
//
// Thread-safety: none needed (pure functions and file opens).
#ifndef SERVICELAYER_DB_DB_JOURNAL_H_
#define SERVICELAYER_DB_DB_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "servicelayer/platform/os_file.h"

inline constexpr char kDbJnlSuffix[] = ".jnl";
inline constexpr char kDbJnlMagic[8] = {'S', 'L', 'D', 'B', 'J', 'R', 'N', 'L'};
inline constexpr uint16_t kDbJnlVersion = 1;
inline constexpr uint32_t kDbJnlPageSize = 512;
inline constexpr uint32_t kDbJnlHeaderSize = 32;
inline constexpr uint32_t kDbJnlRecordSize = 8 + kDbJnlPageSize;
// The mode of a journal this module creates.
inline constexpr uint32_t kDbJnlFileMode = 0600;
// The largest journal an open reads: the page layer keeps at most 16 MB of
// committed pages a change.
inline constexpr uint64_t kDbJnlMaxPages = (uint64_t{16} << 20) / kDbJnlPageSize;
inline constexpr uint64_t kDbJnlMaxBytes = kDbJnlHeaderSize + kDbJnlMaxPages * kDbJnlRecordSize;

// CRC-32 (the reflected 0xEDB88320 polynomial, as zlib's) of n bytes,
// continuing `crc` (0 to start).
[[nodiscard]] uint32_t DbJnlCrc32(const uint8_t* p, size_t n, uint32_t crc = 0);

// The header's 32 bytes into `out`.
void DbJnlPutHeader(uint8_t* out, uint32_t nonce, uint64_t committedSize);
// One record's 520 bytes into `out`.
void DbJnlPutRecord(uint8_t* out, uint32_t nonce, uint32_t page, const uint8_t* image);

enum class DbJnlState {
  kEmpty,    // no bytes: nothing to undo
  kValid,    // a header that holds; the records whose CRC holds are listed
  kInvalid,  // bytes that are no journal of this format (kept aside by the caller)
};
struct DbJnlPage {
  uint32_t page = 0;
  const uint8_t* image = nullptr;  // points into the bytes parsed
};
struct DbJnlContents {
  uint64_t committedSize = 0;
  std::vector<DbJnlPage> pages;
};
// Checks n bytes of a journal; *out is filled for kValid (cleared
// otherwise). A record that appears twice counts once, the first one.
[[nodiscard]] DbJnlState DbJnlParse(const uint8_t* bytes, size_t n, DbJnlContents* out);

// Opens the journal at `path` for reading and writing without following a
// link: an existing one must be a regular file of this account and the
// very file the path names; a missing one is created (kDbJnlFileMode)
// exclusively and its folder synced, *created 1 then. -1 on failure.
[[nodiscard]] OsFile DbJnlOpen(const std::string& path, bool create, bool* created);
// Cuts the journal at `path` to 0 bytes and syncs it (nothing to do when
// it is missing or empty). True when no record is left there.
[[nodiscard]] bool DbJnlDiscard(const std::string& path);

#endif  // SERVICELAYER_DB_DB_JOURNAL_H_
