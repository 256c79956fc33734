// The token table: the whole source stored token by token in a paged
// record file (servicelayer/db/paged_file.h), which the parser walks with
// a cursor. Layout (little-endian, records never span a page):
//
//   page 0     paged-file header, version 0x6969, text "Token Table v1.1";
//              byte 92 u32 page and byte 96 u16 offset of the start record
//   TokenRecord, 34 bytes:
//     0 u32 token number   4 u32 line   8 u32 column
//    12 u16 text length, terminator included   14 u16 TokenType
//    16 u32 keyword id (keywords) or page of the text (types 2, 3, 5, 6)
//    20 u16 offset of the text in its page
//    22 DbRef previous record   28 DbRef next record
//   text record: exactly the token's length bytes.
//
// The chain is a start record, the source's tokens in order and an
// end-of-file record. Identifiers are stored as MifLexKeywordId rewrote
// them; keywords store no text. Adjacent string literals are joined into
// one token whose text may run on over the following pages.
//
// The build lays the records out in the table's own image of its pages
// and writes that to the file in runs of whole pages; while the image is
// at most kTokImageLimit bytes it stays after the build and the walk
// reads the records from it, else the walk reads the file through the
// page cache. Either way the file holds the same bytes.
//
// Records that cannot be allocated or read raise FATAL 4900 (at line 0,
// column 0), which throws MifFatalError; the walking functions are used
// inside a stage entry. Returned texts, and tokens the walk decodes from
// the table, point into the context's static buffers and are overwritten
// by the next call of the same function. Not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_TOKEN_TABLE_H_
#define SERVICELAYER_MIF_MIF_TOKEN_TABLE_H_

#include <cstdint>

#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/mif_lexer.h"

inline constexpr uint32_t kTokRecordSize = 34;
inline constexpr uint32_t kTokHdrStartPage = 92;
inline constexpr uint32_t kTokHdrStartOffset = 96;
inline constexpr const char* kTokTableText = "Token Table v1.1";

enum class TokenType : uint16_t {
  kNone = 0,
  kStart = 1,
  kPunctuation = 2,
  kIdentifier = 3,
  kKeyword = 4,
  kString = 5,
  kNumber = 6,
  kEndOfFile = 7,
};

// A copy of one token record.
struct MifToken {
  DbRef self;
  uint32_t number = 0;
  uint32_t line = 0;
  uint32_t column = 0;
  uint16_t length = 0;  // text bytes, terminator included
  TokenType type = TokenType::kNone;
  MifKeywordId keyword = MifKeywordId::kNone;
  DbRef text;  // types 2, 3, 5, 6
  DbRef prev;
  DbRef next;
};

// The most bytes of pages the table keeps in memory for the walk.
inline constexpr uint64_t kTokImageLimit = 64ull * 1024 * 1024;
// For tests: another limit (0: the walk always reads the file).
void TokTableSetImageLimit(uint64_t bytes);

// Creates (or replaces) the token-table file; the cursor becomes none.
// 0, or 2 when the file cannot be created.
[[nodiscard]] uint16_t TokTableOpen(const char* path);
// Fills the table from the open source through the lexer and leaves the
// cursor on the start record. A stage entry: returns the highest severity
// x 1000 of the scan, 4000 after a FATAL report.
int16_t TokTableBuild();
// Flushes and closes the file (nothing when none is open).
void TokTableClose();
// The open token-table file, kOsInvalidFile when none.
[[nodiscard]] OsFile TokTableFile();
// 2 when the table was built from a UCS-2 source, else 1.
[[nodiscard]] uint32_t TokTableCharWidth();

// Walking. TokNext stays on the end-of-file record. While the table's
// image is held (see above) the build has decoded every record once and
// the walk reads them by reference in place; the returned token then
// stays valid until the table is closed or built again.
namespace detail {
// The decoded record under the cursor while the walk reads the decoded
// records, else null, for the inline TokCurrent and TokNext (TokNext
// moves it along the records; the token table sets it whenever it moves
// the cursor itself and clears it with them, and the compiler's reset
// with its state).
extern const MifToken* gTokAtCursor;
// The last decoded record (the end-of-file record, where TokNext stays),
// set with gTokAtCursor; the inline TokNext moves gTokAtCursor up to it.
extern const MifToken* gTokLastDecoded;
[[nodiscard]] const MifToken& TokCurrentFromTable();
const MifToken& TokNextFromTable();
}  // namespace detail
[[nodiscard]] inline const MifToken& TokCurrent() {
  const MifToken* t = detail::gTokAtCursor;
  return t != nullptr ? *t : detail::TokCurrentFromTable();
}
inline const MifToken& TokNext() {
  const MifToken* t = detail::gTokAtCursor;
  if (t != nullptr && t != detail::gTokLastDecoded) {
    detail::gTokAtCursor = ++t;
    return *t;
  }
  return detail::TokNextFromTable();
}
void TokPrev();
[[nodiscard]] DbRef TokSavePos();
void TokSetPos(DbRef pos);
// A cursor position to come back to at no cost within one walk of the
// same table (TokSavePos's ref and its place among the decoded records).
inline constexpr uint32_t kTokNoIndex = 0xFFFFFFFFu;
struct TokMark {
  DbRef ref;
  uint32_t index = kTokNoIndex;
};
[[nodiscard]] TokMark TokMarkPos();
void TokRewind(const TokMark& mark);
// Null for none or an unreadable record (no report).
[[nodiscard]] const MifToken* TokReadRecord(DbRef ref);

// Texts. TokGetText: the text up to its terminator, at most 508 bytes,
// terminated (two zero bytes). TokGetBytes: the first min(length, 508)
// bytes, terminated. A token's text that the held image has whole in one
// page is returned in place, ending with the token's own terminator (one
// zero byte in an 8-bit table, a zero code unit in UCS-2) and valid while
// the image is; read no further than that. TokGetString: a counted string {u32 length, text} of
// the text at `ref`, cut to 508 bytes (254 characters in UCS-2); null for
// none.
[[nodiscard]] const uint8_t* TokGetText(const MifToken& token);
[[nodiscard]] const uint8_t* TokGetBytes(const MifToken& token);
[[nodiscard]] const uint8_t* TokGetString(DbRef ref);
// Copies from *ref until the terminator or 508 bytes into `buffer`
// (kMifTokenTextSize + 2 bytes), advancing *ref; terminates; 1 when more
// text follows, else 0.
int TokReadText(uint8_t* buffer, DbRef* ref);
// TokGetText(token)[0] without copying the text: 0 for a token with none.
[[nodiscard]] uint8_t TokFirstByte(const MifToken& token);
// Exactly min(length, 508) bytes, terminated.
void TokReadBytes(uint8_t* buffer, DbRef* ref, uint32_t length);
// Bytes of a string token's text without its terminator.
[[nodiscard]] uint32_t TokStringTextBytes(const MifToken& token);

#endif  // SERVICELAYER_MIF_MIF_TOKEN_TABLE_H_
