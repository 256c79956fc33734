// The BIF codec: every access to a BIF file (layout: bif_format.h) goes
// through these functions, which apply the file's field widths and byte
// order. One BIF file is open at a time, for reading or for writing; the
// codec's state (the file, its widths and byte order, its size) is
// process-global.
//
// Errors: a failed read, seek or write, a read that would end past the end
// of the file (a short read is never data), and a count or length that the
// file cannot hold register MIF error 4900 without writing an error line
// (MifErrGetLast() is then 900, the highest severity 4000) and mark the
// file failed. The mark is sticky until the close: every later access of
// the file does nothing, touches no file and returns zeros, null or 0
// bytes written. Callers test BifFailed where their loops begin, so that a
// failure ends the walk, and their entry (the loader, the writer, the
// exporter) tests it once more and returns its status. Nothing throws.
//
// A file opened for reading that is no larger than kBifWholeFileMax is read
// whole, in one read, at its first read; a larger one is read in small
// windows.
//
// Writes are held in memory in blocks and reach the file in file order
// when many are held, before a read and at the close, so a write that the
// disk refuses may fail only at one of those: BifClose then fails.
//
// Counts are checked where a record is read: every count of a record is
// the number of records at its offset, and count x record size from that
// offset must lie inside the file (64-bit arithmetic), so no caller loops
// over or allocates for more than the file holds. A count with offset 0 is
// refused.
//
// Ownership: records are returned by value. BifReadString and BifReadDate
// return bytes valid until the next call of the same function (a static
// buffer, or for a string the file's own bytes while the whole file is in
// memory; never to be written), except a string longer than 508 bytes,
// which comes in a block of arena 0 that the caller frees with
// MemArenaFree(.., 0).
//
// Thread-safety: none; every caller holds the service layer's global lock.
#ifndef SERVICELAYER_MIF_BIF_CODEC_H_
#define SERVICELAYER_MIF_BIF_CODEC_H_

#include <cstdint>

#include "servicelayer/mif/bif_format.h"

// The open BIF file (opaque; there is at most one).
struct BifFile;

inline constexpr uint64_t kBifWholeFileMax = 16 * 1024 * 1024;

// True once an access of `file` failed (see above), and for a file that
// is not the open one; false while every access so far succeeded.
[[nodiscard]] bool BifFailed(const BifFile* file);

// Creates (or replaces) the file for reading and writing and writes the
// identification "v1.0", byte order 0 and the three widths (0 means 4).
// A width of 3 or above 4 refuses the call and creates nothing. Null on
// failure (no error is registered).
[[nodiscard]] BifFile* BifCreate(const char* path, uint32_t offsetWidth, uint32_t valueWidth,
                                 uint32_t lengthWidth);
// Opens for reading: byte 0 must be "v" and byte 2 "."; the byte order
// (0 little-endian, anything else big-endian) and the widths, each at most
// 4, are taken from the header. Any failure registers 4900, closes the file
// and returns null.
[[nodiscard]] BifFile* BifOpen(const char* path);
// Writes out the held writes and closes the file: 0, or nonzero when that
// write (registered like any write error) or the close failed, an earlier
// access failed (the held writes are then dropped: the file is not whole),
// or `file` is not the open file.
int BifClose(BifFile* file);
// The file's size: for a reader the size at open, for a writer the
// furthest byte written.
[[nodiscard]] uint64_t BifFileSize(const BifFile* file);

[[nodiscard]] uint32_t BifRecordSize(BifRecordKind kind);
// The byte offset of the field at `nominal` (its place with widths of 4)
// within a record of the open file's widths.
[[nodiscard]] uint32_t BifFieldOffset(BifRecordKind kind, uint32_t nominal);

// ---- Records -------------------------------------------------------------------

struct BifHeader {
  uint8_t ident[4] = {};
  uint8_t byteOrder = 0;
  uint8_t offsetWidth = 0;
  uint8_t valueWidth = 0;
  uint8_t lengthWidth = 0;
  uint32_t language = 0;
  uint32_t name = 0;
  uint32_t description = 0;
  uint32_t pragma = 0;
  uint32_t pathCount = 0;
  uint32_t paths = 0;
  uint32_t groupCount = 0;
  uint32_t groups = 0;
  uint32_t reservedCount = 0;
  uint32_t reservedOffset = 0;
};

struct BifPathRecord {
  uint32_t name = 0;
  uint32_t entryCount = 0;
  uint32_t entries = 0;
};

struct BifPathEntry {
  uint32_t env = 0;
  uint32_t file = 0;  // 0 for a direct interface
};

struct BifGroupRecord {
  uint32_t id = 0;
  uint32_t name = 0;
  uint32_t klass = 0;
  uint32_t description = 0;
  uint32_t pragma = 0;
  uint32_t keyCount = 0;
  uint32_t keys = 0;
  uint32_t attrCount = 0;
  uint32_t attrs = 0;
  uint32_t cellCount = 0;  // kBifEmptyTable: a keyed group with an id and no cells
  uint32_t cells = 0;
};

struct BifValueRecord {
  uint32_t attrId = 0;
  uint32_t kind = 0;  // kBifValueLiteral or kBifValuePath
  uint32_t data = 0;
};

struct BifAttributeRecord {
  uint32_t name = 0;
  uint32_t description = 0;
  uint32_t pragma = 0;
  uint32_t access = 0;
  uint32_t storage = 0;
  uint32_t type = 0;
  uint32_t enumCount = 0;
  uint32_t enumEntries = 0;
  uint32_t maxSize = 0;
  uint32_t id = 0;
  uint32_t valueKind = 0;
  uint32_t value = 0;
};

struct BifEnumEntry {
  uint32_t value = 0;
  uint32_t symbol = 0;
};

// Readers, each of the record at an absolute offset; counts are checked as
// said above.
[[nodiscard]] BifHeader BifReadHeader(BifFile* file);
[[nodiscard]] BifPathRecord BifReadPath(BifFile* file, uint32_t offset);
[[nodiscard]] BifPathEntry BifReadPathEntry(BifFile* file, uint32_t offset);
[[nodiscard]] BifGroupRecord BifReadGroup(BifFile* file, uint32_t offset);
[[nodiscard]] uint32_t BifReadKey(BifFile* file, uint32_t offset);
[[nodiscard]] BifValueRecord BifReadValue(BifFile* file, uint32_t offset);
[[nodiscard]] BifAttributeRecord BifReadAttribute(BifFile* file, uint32_t offset);
[[nodiscard]] BifEnumEntry BifReadEnumEntry(BifFile* file, uint32_t offset);

// Writers, each returning the bytes written. The header writer keeps the
// identification, byte order and widths that BifCreate wrote.
uint32_t BifWriteHeader(BifFile* file, const BifHeader& header);
uint32_t BifWritePath(BifFile* file, uint32_t offset, const BifPathRecord& record);
uint32_t BifWritePathEntry(BifFile* file, uint32_t offset, const BifPathEntry& record);
uint32_t BifWriteGroup(BifFile* file, uint32_t offset, const BifGroupRecord& record);
uint32_t BifWriteKey(BifFile* file, uint32_t offset, uint32_t attrId);
uint32_t BifWriteValue(BifFile* file, uint32_t offset, const BifValueRecord& record);
uint32_t BifWriteAttribute(BifFile* file, uint32_t offset, const BifAttributeRecord& record);
uint32_t BifWriteEnumEntry(BifFile* file, uint32_t offset, const BifEnumEntry& record);

// ---- Strings and fields ------------------------------------------------------

// The string's length field alone (0 for offset 0), checked like a count:
// the length and the bytes behind it must lie inside the file.
[[nodiscard]] uint32_t BifReadStringLength(BifFile* file, uint32_t offset);
// The counted string {u32 little-endian length, bytes} at `offset`, null
// for offset 0 and after a failure. *allocated is 1 when it came from
// arena 0 (above 508 bytes), else 0.
[[nodiscard]] const uint8_t* BifReadString(BifFile* file, uint32_t offset, int* allocated);
// Writes the length in the string-length width and the bytes: length +
// width, or 0 and nothing written when the length does not fit the width
// (256 and above for width 1, above 0x7FFF for width 2).
uint32_t BifWriteString(BifFile* file, uint32_t offset, const uint8_t* bytes, uint32_t length);

// o and u fields in their widths, zero-extended (0 for a width of 0 or 3).
[[nodiscard]] uint32_t BifReadOffset(BifFile* file, uint32_t offset);
[[nodiscard]] uint32_t BifReadUnsigned(BifFile* file, uint32_t offset);
// Bytes written, or 0 and nothing written when the value does not fit the
// width (256 and above for width 1, above 0xFFFF for width 2).
uint32_t BifWriteOffset(BifFile* file, uint32_t offset, uint32_t value);
uint32_t BifWriteUnsigned(BifFile* file, uint32_t offset, uint32_t value);

// 28 static bytes (zeros after a failure), null for offset 0.
[[nodiscard]] const uint8_t* BifReadDate(BifFile* file, uint32_t offset);
uint32_t BifWriteDate(BifFile* file, uint32_t offset, const uint8_t* date);

[[nodiscard]] uint8_t BifReadU8(BifFile* file, uint32_t offset);
[[nodiscard]] uint16_t BifReadU16(BifFile* file, uint32_t offset);
[[nodiscard]] uint32_t BifReadU32(BifFile* file, uint32_t offset);
[[nodiscard]] uint64_t BifReadInt64(BifFile* file, uint32_t offset);
// Raw bytes, no byte-order handling (string bodies, value copies).
void BifReadBytes(BifFile* file, uint32_t offset, uint8_t* out, uint32_t count);
uint32_t BifWriteU8(BifFile* file, uint32_t offset, uint8_t value);
uint32_t BifWriteU16(BifFile* file, uint32_t offset, uint16_t value);
uint32_t BifWriteU32(BifFile* file, uint32_t offset, uint32_t value);
uint32_t BifWriteInt64(BifFile* file, uint32_t offset, uint64_t value);
uint32_t BifWriteBytes(BifFile* file, uint32_t offset, const uint8_t* bytes, uint32_t count);

// Registers 4900 and marks the file failed: for callers that find a file
// inconsistent beyond what the codec checks, or that cannot address it.
void BifFail(BifFile* file);
// Fails the file (4900) unless count records of recordSize bytes at
// `offset` lie inside it; a nonzero count needs a nonzero offset.
void BifCheckSpan(BifFile* file, uint32_t offset, uint64_t count, uint32_t recordSize);

#endif  // SERVICELAYER_MIF_BIF_CODEC_H_
