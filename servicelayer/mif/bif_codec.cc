#include "servicelayer/mif/bif_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "base/bytes.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/memory.h"

namespace {

constexpr int kBifArena = 0;
// Reads are served from one window of the file. A file opened for reading
// that is no larger than kBifWholeFileMax is read whole at its first read:
// a load walks its records back and forth, many times over the file. A
// larger one, and a file being written, is read in windows of this size.
constexpr uint32_t kBifWindowSize = 4096;
constexpr uint32_t kBifIdentSize = 8;  // identification, byte order, widths
// Writes are kept in blocks and written out in file order when too many are
// held, before a read and at the close: the writers fill records field by
// field, and a lone write of every field would cost a system call each.
constexpr uint32_t kBifBlockSize = 64 * 1024;
constexpr size_t kBifMaxBlocks = 64;

// The layout strings of the record kinds: "b" one byte, "o" an offset
// field, "u" a value field, a digit that many bytes.
constexpr const char* kBifLayouts[kBifRecordKinds] = {
    "4bbbbooouououo", "ouo", "uo", "uooouououo", "o", "uuo", "oouuuuouuuo", "uo"};
constexpr uint32_t kBifSizes[kBifRecordKinds] = {
    kBifHeaderSize, kBifPathSize,  kBifPathEntrySize, kBifGroupSize,
    kBifKeySize,    kBifValueSize, kBifAttrSize,      kBifEnumEntrySize};

}  // namespace

struct BifFile {
  platform::FileHandle handle = platform::kInvalidFile;
  std::string path;  // named in the cause of a failed write
  bool open = false;
  bool writable = false;  // made by BifCreate; BifOpen opens for reading
  bool bigEndian = false;
  bool failed = false;    // an access failed: every later one does nothing
  uint8_t offsetWidth = kBifMaxWidth;
  uint8_t valueWidth = kBifMaxWidth;
  uint8_t lengthWidth = kBifMaxWidth;
  uint64_t size = 0;      // the file's logical size, held blocks included
  uint64_t diskSize = 0;  // what the file on disk holds
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> blocks;  // by block number
  // The held block written last, so that a writer filling records field by
  // field finds it without a lookup (null: none; cleared with blocks).
  uint64_t lastBlockNumber = 0;
  uint8_t* lastBlock = nullptr;
  std::unique_ptr<uint8_t[]> window;
  uint64_t windowCapacity = 0;
  uint64_t windowStart = 0;
  uint64_t windowLength = 0;
};

namespace {

struct BifCodecState {
  BifFile file;
  uint8_t string[kBifCountedHeader + kBifStaticStringMax] = {};
  uint8_t date[kBifDateSize] = {};
};

BifCodecState& state() {
  static BifCodecState s;
  return s;
}

// The codec's state holds the only BifFile there is (the type is complete
// here alone), so a file that is open is the open one.
bool bifIsOpen(const BifFile* f) { return f != nullptr && f->open; }

void bifRegisterError() {
  MifErrSetLast(kMifErrFileIo);
  MifErrRaiseSeverity(kMifFatalResult);
}

// Registers the error and marks the open file failed; the caller goes on
// with zeros.
void bifError(BifFile* f) {
  bifRegisterError();
  if (bifIsOpen(f)) f->failed = true;
}

// An open file that failed before: the access does nothing, reports nothing
// again and touches no file.
bool bifStuck(const BifFile* f) { return bifIsOpen(f) && f->failed; }

void bifCloseHandle(BifFile* f) {
  if (f->handle != platform::kInvalidFile) (void)platform::Fs().close(f->handle);
  *f = BifFile{};
}

bool bifFlush(BifFile* f);

// Reads the window that holds the `count` bytes at `offset`: the whole file,
// or kBifWindowSize bytes from `offset` (fewer at the end). False when the
// read fails or ends before those bytes.
bool bifFillWindow(BifFile* f, uint64_t offset, uint32_t count) {
  bool whole = !f->writable && f->size <= kBifWholeFileMax;
  uint64_t start = whole ? 0 : offset;
  uint64_t want = whole ? f->size : std::min<uint64_t>(kBifWindowSize, f->size - offset);
  if (f->windowCapacity < want) {
    // No memory for the whole file is an error of this file, never an
    // exception through the loader.
    f->window.reset(new (std::nothrow) uint8_t[static_cast<size_t>(want)]);
    f->windowCapacity = f->window ? want : 0;
    if (!f->window) return false;
  }
  f->windowLength = 0;
  // The database pages a load gathered reach the file before this read,
  // as they would without the gathering (a failure is the run's to report).
  (void)PfWriteRunFlush();
  int64_t got = platform::Fs().readAt(f->handle, f->window.get(), static_cast<size_t>(want), start);
  if (got < 0 || static_cast<uint64_t>(got) < offset - start + count) return false;
  f->windowStart = start;
  f->windowLength = static_cast<uint64_t>(got);
  return true;
}

// The `count` bytes at `offset` where the read window already holds them
// and a read of them would simply succeed; null otherwise (the caller then
// reads through bifRead, which fills the window or reports the failure).
const uint8_t* bifPeek(const BifFile* f, uint64_t offset, uint32_t count) {
  if (f == nullptr || !f->open || f->failed || !f->blocks.empty() ||
      offset + count > f->size || offset < f->windowStart ||
      offset + count > f->windowStart + f->windowLength)
    return nullptr;
  return f->window.get() + (offset - f->windowStart);
}

// `count` bytes at `offset` into `out`, or zeros after an error.
bool bifRead(BifFile* f, uint64_t offset, uint8_t* out, uint32_t count) {
  if (const uint8_t* p = bifPeek(f, offset, count)) {
    std::memcpy(out, p, count);
    return true;
  }
  if (bifStuck(f)) {
    std::memset(out, 0, count);
    return false;
  }
  if (!bifIsOpen(f) || offset + count > f->size || (!f->blocks.empty() && !bifFlush(f))) {
    std::memset(out, 0, count);
    bifError(f);
    return false;
  }
  if (count == 0) return true;
  bool inWindow = offset >= f->windowStart && offset + count <= f->windowStart + f->windowLength;
  if (!inWindow && (count <= kBifWindowSize || (!f->writable && f->size <= kBifWholeFileMax))) {
    inWindow = bifFillWindow(f, offset, count);
    if (!inWindow) {
      std::memset(out, 0, count);
      bifError(f);
      return false;
    }
  }
  if (inWindow) {
    std::memcpy(out, f->window.get() + (offset - f->windowStart), count);
    return true;
  }
  (void)PfWriteRunFlush();  // as above
  if (platform::Fs().readAt(f->handle, out, count, offset) == static_cast<int64_t>(count)) {
    return true;
  }
  std::memset(out, 0, count);
  bifError(f);
  return false;
}

// Notes the cause of a failed write of the file: what the system said
// (errno of the call just made), so that the install names it.
void bifNoteWriteFailure(const BifFile* f, int err) {
  MifErrNoteFileFailure(f->path, err != 0 ? std::strerror(err) : "the write was cut short");
}

// Writes the held blocks out in file order; false after a failed write.
bool bifFlush(BifFile* f) {
  bool ok = true;
  for (const auto& [number, block] : f->blocks) {
    uint64_t start = number * kBifBlockSize;
    auto length = static_cast<uint32_t>(std::min<uint64_t>(kBifBlockSize, f->size - start));
    errno = 0;
    if (platform::Fs().writeAt(f->handle, block.get(), length, start) != static_cast<int64_t>(length)) {
      bifNoteWriteFailure(f, errno);
      ok = false;
      break;
    }
    f->diskSize = std::max(f->diskSize, start + length);
  }
  f->blocks.clear();
  f->lastBlock = nullptr;
  return ok;
}

// The held block `number`, read in from the file where it already has bytes.
uint8_t* bifBlock(BifFile* f, uint64_t number) {
  if (f->lastBlock != nullptr && f->lastBlockNumber == number) return f->lastBlock;
  auto it = f->blocks.find(number);
  if (it != f->blocks.end()) {
    f->lastBlockNumber = number;
    f->lastBlock = it->second.get();
    return f->lastBlock;
  }
  if (f->blocks.size() >= kBifMaxBlocks && !bifFlush(f)) return nullptr;
  auto block = std::make_unique<uint8_t[]>(kBifBlockSize);  // zero-filled
  uint64_t start = number * kBifBlockSize;
  if (start < f->diskSize) {
    auto want = static_cast<uint32_t>(std::min<uint64_t>(kBifBlockSize, f->diskSize - start));
    if (platform::Fs().readAt(f->handle, block.get(), want, start) != static_cast<int64_t>(want))
      return nullptr;
  }
  f->lastBlockNumber = number;
  f->lastBlock = f->blocks.emplace(number, std::move(block)).first->second.get();
  return f->lastBlock;
}

uint32_t bifWrite(BifFile* f, uint64_t offset, const uint8_t* data, uint32_t count) {
  // Most writes land in the block written last.
  if (count != 0 && f != nullptr && f->open && !f->failed && f->lastBlock != nullptr &&
      offset / kBifBlockSize == f->lastBlockNumber && offset % kBifBlockSize + count <= kBifBlockSize) {
    f->windowLength = 0;
    std::memcpy(f->lastBlock + offset % kBifBlockSize, data, count);
    f->size = std::max(f->size, offset + count);
    return count;
  }
  if (bifStuck(f)) return 0;
  if (!bifIsOpen(f) || !f->writable) {
    bifError(f);
    return 0;
  }
  f->windowLength = 0;
  for (uint32_t done = 0; done < count;) {
    uint64_t at = offset + done;
    uint8_t* block = bifBlock(f, at / kBifBlockSize);
    if (block == nullptr) {
      bifError(f);
      return 0;
    }
    uint32_t inBlock = static_cast<uint32_t>(at % kBifBlockSize);
    uint32_t n = std::min(count - done, kBifBlockSize - inBlock);
    std::memcpy(block + inBlock, data + done, n);
    done += n;
    f->size = std::max(f->size, at + n);
  }
  return count;
}

uint16_t bifDecode16(const BifFile* f, const uint8_t* p) {
  return f->bigEndian ? bytes::Get16Be(p) : bytes::Get16(p);
}
uint32_t bifDecode32(const BifFile* f, const uint8_t* p) {
  return f->bigEndian ? bytes::Get32Be(p) : bytes::Get32(p);
}

// A field of 1, 2 or 4 bytes, zero-extended; 0 for any other width.
uint32_t bifReadWidth(BifFile* f, uint64_t offset, uint32_t width) {
  if (width == 1 || width == 2 || width == 4) {
    if (const uint8_t* p = bifPeek(f, offset, width))
      return width == 1 ? p[0] : width == 2 ? bifDecode16(f, p) : bifDecode32(f, p);
  }
  uint8_t b[4];
  switch (width) {
    case 1:
      return bifRead(f, offset, b, 1) ? b[0] : 0;
    case 2:
      return bifRead(f, offset, b, 2) ? bifDecode16(f, b) : 0;
    case 4:
      return bifRead(f, offset, b, 4) ? bifDecode32(f, b) : 0;
    default:
      return 0;
  }
}

uint32_t bifWriteWidth(BifFile* f, uint64_t offset, uint32_t width, uint32_t value) {
  uint8_t b[4];
  switch (width) {
    case 1:
      if (value > 0xFF) return 0;
      b[0] = static_cast<uint8_t>(value);
      return bifWrite(f, offset, b, 1);
    case 2:
      if (value > 0xFFFF) return 0;
      bytes::Put16(b, static_cast<uint16_t>(value));
      return bifWrite(f, offset, b, 2);
    case 4:
      bytes::Put32(b, value);
      return bifWrite(f, offset, b, 4);
    default:
      return 0;
  }
}

uint32_t bifOffsetWidth(const BifFile* f) { return bifIsOpen(f) ? f->offsetWidth : kBifMaxWidth; }
uint32_t bifValueWidth(const BifFile* f) { return bifIsOpen(f) ? f->valueWidth : kBifMaxWidth; }

// Field readers and writers of a record at `base`.
uint32_t bifGetO(BifFile* f, BifRecordKind kind, uint32_t base, uint32_t nominal) {
  return bifReadWidth(f, uint64_t{base} + BifFieldOffset(kind, nominal), f->offsetWidth);
}
uint32_t bifGetU(BifFile* f, BifRecordKind kind, uint32_t base, uint32_t nominal) {
  return bifReadWidth(f, uint64_t{base} + BifFieldOffset(kind, nominal), f->valueWidth);
}
uint32_t bifPutO(BifFile* f, BifRecordKind kind, uint32_t base, uint32_t nominal, uint32_t v) {
  return bifWriteWidth(f, uint64_t{base} + BifFieldOffset(kind, nominal), bifOffsetWidth(f), v);
}
uint32_t bifPutU(BifFile* f, BifRecordKind kind, uint32_t base, uint32_t nominal, uint32_t v) {
  return bifWriteWidth(f, uint64_t{base} + BifFieldOffset(kind, nominal), bifValueWidth(f), v);
}

bool bifWidthValid(uint32_t w) { return w <= kBifMaxWidth && w != 3; }

}  // namespace

bool BifFailed(const BifFile* file) { return !bifIsOpen(file) || file->failed; }

void BifFail(BifFile* file) {
  if (!bifStuck(file)) bifError(file);
}

void BifCheckSpan(BifFile* file, uint32_t offset, uint64_t count, uint32_t recordSize) {
  if (count == 0 || bifStuck(file)) return;
  if (!bifIsOpen(file) || offset == 0 || offset + count * recordSize > file->size) bifError(file);
}

BifFile* BifCreate(const char* path, uint32_t offsetWidth, uint32_t valueWidth,
                   uint32_t lengthWidth) {
  BifFile* f = &state().file;
  if (path == nullptr || f->open || !bifWidthValid(offsetWidth) || !bifWidthValid(valueWidth) ||
      !bifWidthValid(lengthWidth))
    return nullptr;
  auto widthOf = [](uint32_t w) { return static_cast<uint8_t>(w == 0 ? kBifMaxWidth : w); };
  f->handle = platform::Fs().open(path, platform::FileAccess::kReadWrite,
                                 platform::FileDisposition::kCreateAlways, platform::kNewFileMode);
  if (f->handle == platform::kInvalidFile) return nullptr;
  f->path = path;
  f->open = true;
  f->writable = true;
  f->offsetWidth = widthOf(offsetWidth);
  f->valueWidth = widthOf(valueWidth);
  f->lengthWidth = widthOf(lengthWidth);
  uint8_t ident[kBifIdentSize];
  errno = 0;
  std::memcpy(ident, kBifIdent, 4);
  ident[kBifHdrByteOrder] = kBifLittleEndian;
  ident[kBifHdrOffsetWidth] = f->offsetWidth;
  ident[kBifHdrValueWidth] = f->valueWidth;
  ident[kBifHdrLengthWidth] = f->lengthWidth;
  if (platform::Fs().writeAt(f->handle, ident, kBifIdentSize, 0) != kBifIdentSize) {
    bifNoteWriteFailure(f, errno);
    bifCloseHandle(f);
    return nullptr;
  }
  f->size = f->diskSize = kBifIdentSize;
  return f;
}

BifFile* BifOpen(const char* path) {
  BifFile* f = &state().file;
  if (path == nullptr || f->open) {
    bifRegisterError();
    return nullptr;
  }
  f->handle = platform::Fs().open(path, platform::FileAccess::kRead,
                                 platform::FileDisposition::kOpenExisting, platform::kNewFileMode);
  int64_t size = f->handle == platform::kInvalidFile ? -1 : platform::Fs().size(f->handle);
  uint8_t ident[kBifIdentSize];
  if (size < static_cast<int64_t>(kBifIdentSize) ||
      platform::Fs().readAt(f->handle, ident, kBifIdentSize, 0) != kBifIdentSize ||
      ident[0] != kBifIdent[0] || ident[2] != kBifIdent[2] ||
      ident[kBifHdrOffsetWidth] > kBifMaxWidth || ident[kBifHdrValueWidth] > kBifMaxWidth ||
      ident[kBifHdrLengthWidth] > kBifMaxWidth) {
    bifCloseHandle(f);
    bifRegisterError();
    return nullptr;
  }
  f->open = true;
  f->size = f->diskSize = static_cast<uint64_t>(size);
  f->bigEndian = ident[kBifHdrByteOrder] != kBifLittleEndian;
  f->offsetWidth = ident[kBifHdrOffsetWidth];
  f->valueWidth = ident[kBifHdrValueWidth];
  f->lengthWidth = ident[kBifHdrLengthWidth];
  return f;
}

int BifClose(BifFile* file) {
  if (!bifIsOpen(file)) return 1;
  bool ok = !file->failed;
  if (ok && !bifFlush(file)) {
    ok = false;
    bifRegisterError();  // a held write failed: reported as writes are
  }
  ok = platform::Fs().close(file->handle) && ok;
  file->handle = platform::kInvalidFile;
  bifCloseHandle(file);
  return ok ? 0 : 1;
}

uint64_t BifFileSize(const BifFile* file) { return bifIsOpen(file) ? file->size : 0; }

uint32_t BifRecordSize(BifRecordKind kind) {
  auto k = static_cast<uint32_t>(kind);
  return k < kBifRecordKinds ? kBifSizes[k] : 0;
}

uint32_t BifFieldOffset(BifRecordKind kind, uint32_t nominal) {
  auto k = static_cast<uint32_t>(kind);
  if (k >= kBifRecordKinds) return 0;
  if (nominal % 4 == 0) return std::min(nominal, kBifSizes[k]);
  const BifFile* f = &state().file;
  int64_t left = nominal;
  uint32_t at = 0;
  for (const char* c = kBifLayouts[k]; *c != '\0' && left > 0; ++c) {
    switch (*c) {
      case 'b':
        left -= 1;
        at += 1;
        break;
      case 'o':
        left -= 4;
        at += bifOffsetWidth(f);
        break;
      case 'u':
        left -= 4;
        at += bifValueWidth(f);
        break;
      default:
        left -= *c - '0';
        at += static_cast<uint32_t>(*c - '0');
        break;
    }
  }
  return at;
}

// ---- Records -------------------------------------------------------------------

namespace {

// One o or u field of a record type: its nominal offset and its member.
template <typename R>
struct BifField {
  uint32_t nominal;
  bool offset;  // an o field, else a u field
  uint32_t R::*member;
};

// Every o and u field lies at its nominal offset, a multiple of 4, in a
// slot of 4 bytes (bif_format.h); the fields of each record kind fill
// consecutive slots.
template <typename R, size_t N>
constexpr bool bifSlotsConsecutive(const BifField<R> (&fields)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].nominal % 4 != 0 || (i > 0 && fields[i].nominal != fields[i - 1].nominal + 4))
      return false;
  }
  return true;
}

// The width a field is read in: 1, 2 or 4 bytes, or 0 for a width that
// reads nothing (0 or 3).
uint32_t bifReadableWidth(uint32_t width) { return width == 1 || width == 2 || width == 4 ? width : 0; }

uint32_t bifDecodeWidth(const BifFile* f, const uint8_t* p, uint32_t width) {
  switch (width) {
    case 1:
      return p[0];
    case 2:
      return bifDecode16(f, p);
    case 4:
      return bifDecode32(f, p);
    default:
      return 0;
  }
}

// Reads the record's fields. When every byte the fields are read from is
// already in the read window the record is decoded from there at once;
// otherwise field by field, so that a read that fails fails at the same
// field with the same zeros as ever.
template <typename R, size_t N>
void bifGetFields(BifFile* f, BifRecordKind kind, uint32_t base, const BifField<R> (&fields)[N],
                  R* out) {
  if (bifIsOpen(f)) {
    uint32_t widthO = bifReadableWidth(f->offsetWidth);
    uint32_t widthU = bifReadableWidth(f->valueWidth);
    uint32_t end = 0;
    for (const BifField<R>& x : fields) {
      uint32_t w = x.offset ? widthO : widthU;
      if (w != 0) end = x.nominal + w;  // the slots ascend
    }
    if (const uint8_t* p = bifPeek(f, base, end)) {
      if (widthO == kBifMaxWidth && widthU == kBifMaxWidth && !f->bigEndian) {
        // Every file this system writes.
        for (const BifField<R>& x : fields) out->*x.member = bytes::Get32(p + x.nominal);
        return;
      }
      for (const BifField<R>& x : fields)
        out->*x.member = bifDecodeWidth(f, p + x.nominal, x.offset ? widthO : widthU);
      return;
    }
  }
  for (const BifField<R>& x : fields) {
    out->*x.member =
        x.offset ? bifGetO(f, kind, base, x.nominal) : bifGetU(f, kind, base, x.nominal);
  }
}

// Writes the record's fields: with widths of 4 (every file this system
// writes) as one write of the consecutive slots; otherwise field by field,
// so that a value too large for its width leaves its slot as it was.
template <typename R, size_t N>
uint32_t bifPutFields(BifFile* f, BifRecordKind kind, uint32_t base, const BifField<R> (&fields)[N],
                      const R& in) {
  if (bifIsOpen(f) && f->offsetWidth == kBifMaxWidth && f->valueWidth == kBifMaxWidth) {
    uint8_t record[N * kBifMaxWidth];
    for (size_t i = 0; i < N; ++i) bytes::Put32(record + i * kBifMaxWidth, in.*fields[i].member);
    return bifWrite(f, uint64_t{base} + fields[0].nominal, record, sizeof record);
  }
  uint32_t written = 0;
  for (const BifField<R>& x : fields) {
    written += x.offset ? bifPutO(f, kind, base, x.nominal, in.*x.member)
                        : bifPutU(f, kind, base, x.nominal, in.*x.member);
  }
  return written;
}

constexpr bool kO = true;
constexpr bool kU = false;

constexpr BifField<BifHeader> kHeaderFields[] = {
    {kBifHdrLanguage, kO, &BifHeader::language},
    {kBifHdrName, kO, &BifHeader::name},
    {kBifHdrDescription, kO, &BifHeader::description},
    {kBifHdrPragma, kO, &BifHeader::pragma},
    {kBifHdrPathCount, kU, &BifHeader::pathCount},
    {kBifHdrPaths, kO, &BifHeader::paths},
    {kBifHdrGroupCount, kU, &BifHeader::groupCount},
    {kBifHdrGroups, kO, &BifHeader::groups},
    {kBifHdrReservedCount, kU, &BifHeader::reservedCount},
    {kBifHdrReservedOffset, kO, &BifHeader::reservedOffset},
};
constexpr BifField<BifPathRecord> kPathFields[] = {
    {kBifPathName, kO, &BifPathRecord::name},
    {kBifPathEntryCount, kU, &BifPathRecord::entryCount},
    {kBifPathEntries, kO, &BifPathRecord::entries},
};
constexpr BifField<BifPathEntry> kPathEntryFields[] = {
    {kBifEntryEnv, kU, &BifPathEntry::env},
    {kBifEntryFile, kO, &BifPathEntry::file},
};
constexpr BifField<BifGroupRecord> kGroupFields[] = {
    {kBifGroupId, kU, &BifGroupRecord::id},
    {kBifGroupName, kO, &BifGroupRecord::name},
    {kBifGroupClass, kO, &BifGroupRecord::klass},
    {kBifGroupDescription, kO, &BifGroupRecord::description},
    {kBifGroupPragma, kO, &BifGroupRecord::pragma},
    {kBifGroupKeyCount, kU, &BifGroupRecord::keyCount},
    {kBifGroupKeys, kO, &BifGroupRecord::keys},
    {kBifGroupAttrCount, kU, &BifGroupRecord::attrCount},
    {kBifGroupAttrs, kO, &BifGroupRecord::attrs},
    {kBifGroupCellCount, kU, &BifGroupRecord::cellCount},
    {kBifGroupCells, kO, &BifGroupRecord::cells},
};
constexpr BifField<BifValueRecord> kValueFields[] = {
    {kBifValueAttrId, kU, &BifValueRecord::attrId},
    {kBifValueKind, kU, &BifValueRecord::kind},
    {kBifValueData, kO, &BifValueRecord::data},
};
constexpr BifField<BifAttributeRecord> kAttributeFields[] = {
    {kBifAttrName, kO, &BifAttributeRecord::name},
    {kBifAttrDescription, kO, &BifAttributeRecord::description},
    {kBifAttrPragma, kO, &BifAttributeRecord::pragma},
    {kBifAttrAccess, kU, &BifAttributeRecord::access},
    {kBifAttrStorage, kU, &BifAttributeRecord::storage},
    {kBifAttrType, kU, &BifAttributeRecord::type},
    {kBifAttrEnumCount, kU, &BifAttributeRecord::enumCount},
    {kBifAttrEnumEntries, kO, &BifAttributeRecord::enumEntries},
    {kBifAttrMaxSize, kU, &BifAttributeRecord::maxSize},
    {kBifAttrId, kU, &BifAttributeRecord::id},
    {kBifAttrValueKind, kU, &BifAttributeRecord::valueKind},
    {kBifAttrValue, kO, &BifAttributeRecord::value},
};
constexpr BifField<BifEnumEntry> kEnumEntryFields[] = {
    {kBifEnumValue, kU, &BifEnumEntry::value},
    {kBifEnumSymbol, kO, &BifEnumEntry::symbol},
};
static_assert(bifSlotsConsecutive(kHeaderFields) && bifSlotsConsecutive(kPathFields) &&
              bifSlotsConsecutive(kPathEntryFields) && bifSlotsConsecutive(kGroupFields) &&
              bifSlotsConsecutive(kValueFields) && bifSlotsConsecutive(kAttributeFields) &&
              bifSlotsConsecutive(kEnumEntryFields));

}  // namespace

BifHeader BifReadHeader(BifFile* file) {
  BifHeader h;
  uint8_t ident[kBifIdentSize];
  if (!bifRead(file, 0, ident, kBifIdentSize)) return h;
  std::memcpy(h.ident, ident, 4);
  h.byteOrder = ident[kBifHdrByteOrder];
  h.offsetWidth = ident[kBifHdrOffsetWidth];
  h.valueWidth = ident[kBifHdrValueWidth];
  h.lengthWidth = ident[kBifHdrLengthWidth];
  bifGetFields(file, BifRecordKind::kHeader, 0, kHeaderFields, &h);
  BifCheckSpan(file, h.paths, h.pathCount, kBifPathSize);
  BifCheckSpan(file, h.groups, h.groupCount, kBifGroupSize);
  return h;
}

BifPathRecord BifReadPath(BifFile* file, uint32_t offset) {
  BifPathRecord r;
  bifGetFields(file, BifRecordKind::kPath, offset, kPathFields, &r);
  BifCheckSpan(file, r.entries, r.entryCount, kBifPathEntrySize);
  return r;
}

BifPathEntry BifReadPathEntry(BifFile* file, uint32_t offset) {
  BifPathEntry r;
  bifGetFields(file, BifRecordKind::kPathEntry, offset, kPathEntryFields, &r);
  return r;
}

BifGroupRecord BifReadGroup(BifFile* file, uint32_t offset) {
  BifGroupRecord r;
  bifGetFields(file, BifRecordKind::kGroup, offset, kGroupFields, &r);
  BifCheckSpan(file, r.keys, r.keyCount, kBifKeySize);
  BifCheckSpan(file, r.attrs, r.attrCount, kBifAttrSize);
  BifCheckSpan(file, r.cells, r.cellCount, kBifValueSize);
  if (r.cellCount == 0 && r.id != 0 && r.keyCount != 0) r.cellCount = kBifEmptyTable;
  return r;
}

uint32_t BifReadKey(BifFile* file, uint32_t offset) {
  return bifGetU(file, BifRecordKind::kKey, offset, 0);
}

BifValueRecord BifReadValue(BifFile* file, uint32_t offset) {
  BifValueRecord r;
  bifGetFields(file, BifRecordKind::kValue, offset, kValueFields, &r);
  return r;
}

BifAttributeRecord BifReadAttribute(BifFile* file, uint32_t offset) {
  BifAttributeRecord r;
  bifGetFields(file, BifRecordKind::kAttribute, offset, kAttributeFields, &r);
  BifCheckSpan(file, r.enumEntries, r.enumCount, kBifEnumEntrySize);
  return r;
}

BifEnumEntry BifReadEnumEntry(BifFile* file, uint32_t offset) {
  BifEnumEntry r;
  bifGetFields(file, BifRecordKind::kEnumEntry, offset, kEnumEntryFields, &r);
  return r;
}

uint32_t BifWriteHeader(BifFile* file, const BifHeader& h) {
  return bifPutFields(file, BifRecordKind::kHeader, 0, kHeaderFields, h);
}
uint32_t BifWritePath(BifFile* file, uint32_t offset, const BifPathRecord& r) {
  return bifPutFields(file, BifRecordKind::kPath, offset, kPathFields, r);
}
uint32_t BifWritePathEntry(BifFile* file, uint32_t offset, const BifPathEntry& r) {
  return bifPutFields(file, BifRecordKind::kPathEntry, offset, kPathEntryFields, r);
}
uint32_t BifWriteGroup(BifFile* file, uint32_t offset, const BifGroupRecord& r) {
  return bifPutFields(file, BifRecordKind::kGroup, offset, kGroupFields, r);
}
uint32_t BifWriteKey(BifFile* file, uint32_t offset, uint32_t attrId) {
  return bifPutU(file, BifRecordKind::kKey, offset, 0, attrId);
}
uint32_t BifWriteValue(BifFile* file, uint32_t offset, const BifValueRecord& r) {
  return bifPutFields(file, BifRecordKind::kValue, offset, kValueFields, r);
}
uint32_t BifWriteAttribute(BifFile* file, uint32_t offset, const BifAttributeRecord& r) {
  return bifPutFields(file, BifRecordKind::kAttribute, offset, kAttributeFields, r);
}
uint32_t BifWriteEnumEntry(BifFile* file, uint32_t offset, const BifEnumEntry& r) {
  return bifPutFields(file, BifRecordKind::kEnumEntry, offset, kEnumEntryFields, r);
}

// ---- Strings and fields ------------------------------------------------------

uint32_t BifReadStringLength(BifFile* file, uint32_t offset) {
  if (offset == 0 || bifStuck(file)) return 0;
  if (!bifIsOpen(file)) {
    bifError(file);
    return 0;
  }
  uint32_t width = file->lengthWidth;
  uint32_t length = bifReadWidth(file, offset, width);
  if (file->failed) return 0;
  if (uint64_t{offset} + width + length > file->size) {
    bifError(file);
    return 0;
  }
  return length;
}

const uint8_t* BifReadString(BifFile* file, uint32_t offset, int* allocated) {
  if (allocated != nullptr) *allocated = 0;
  if (offset == 0) return nullptr;
  uint32_t length = BifReadStringLength(file, offset);
  if (BifFailed(file)) return nullptr;
  if (file->lengthWidth == kBifMaxWidth && !file->bigEndian && length <= kBifStaticStringMax &&
      !file->writable && file->windowStart == 0 && file->windowLength == file->size) {
    // The whole file is in memory, where the string already is a counted
    // string {u32 little-endian length, bytes}; the window stays until the
    // close.
    return file->window.get() + offset;
  }
  uint8_t* out = state().string;
  if (length > kBifStaticStringMax) {
    out = static_cast<uint8_t*>(MemArenaAlloc(kBifCountedHeader + length, kBifArena));
    if (out == nullptr) {
      bifError(file);
      return nullptr;
    }
  }
  bytes::Put32(out, length);
  if (!bifRead(file, uint64_t{offset} + file->lengthWidth, out + kBifCountedHeader, length)) {
    if (out != state().string) MemArenaFree(out, kBifArena);
    return nullptr;
  }
  if (allocated != nullptr) *allocated = out != state().string ? 1 : 0;
  return out;
}

uint32_t BifWriteString(BifFile* file, uint32_t offset, const uint8_t* data, uint32_t length) {
  uint32_t width = bifIsOpen(file) ? file->lengthWidth : kBifMaxWidth;
  if ((width == 1 && length > 0xFF) || (width == 2 && length > 0x7FFF)) return 0;
  uint32_t n = bifWriteWidth(file, offset, width, length);
  if (n == 0) return 0;
  return n + bifWrite(file, uint64_t{offset} + width, data, length);
}

uint32_t BifReadOffset(BifFile* file, uint32_t offset) {
  return bifReadWidth(file, offset, bifOffsetWidth(file));
}
uint32_t BifReadUnsigned(BifFile* file, uint32_t offset) {
  return bifReadWidth(file, offset, bifValueWidth(file));
}
uint32_t BifWriteOffset(BifFile* file, uint32_t offset, uint32_t value) {
  return bifWriteWidth(file, offset, bifOffsetWidth(file), value);
}
uint32_t BifWriteUnsigned(BifFile* file, uint32_t offset, uint32_t value) {
  return bifWriteWidth(file, offset, bifValueWidth(file), value);
}

const uint8_t* BifReadDate(BifFile* file, uint32_t offset) {
  if (offset == 0) return nullptr;
  (void)bifRead(file, offset, state().date, kBifDateSize);
  return state().date;
}

uint32_t BifWriteDate(BifFile* file, uint32_t offset, const uint8_t* date) {
  return bifWrite(file, offset, date, kBifDateSize);
}

uint8_t BifReadU8(BifFile* file, uint32_t offset) {
  return static_cast<uint8_t>(bifReadWidth(file, offset, 1));
}
uint16_t BifReadU16(BifFile* file, uint32_t offset) {
  return static_cast<uint16_t>(bifReadWidth(file, offset, 2));
}
uint32_t BifReadU32(BifFile* file, uint32_t offset) { return bifReadWidth(file, offset, 4); }

uint64_t BifReadInt64(BifFile* file, uint32_t offset) {
  uint8_t b[8];
  if (!bifRead(file, offset, b, 8)) return 0;
  if (file->bigEndian) {
    return static_cast<uint64_t>(bytes::Get32Be(b)) << 32 | bytes::Get32Be(b + 4);
  }
  return bytes::Get64(b);
}

void BifReadBytes(BifFile* file, uint32_t offset, uint8_t* out, uint32_t count) {
  (void)bifRead(file, offset, out, count);
}

uint32_t BifWriteU8(BifFile* file, uint32_t offset, uint8_t value) {
  return bifWriteWidth(file, offset, 1, value);
}
uint32_t BifWriteU16(BifFile* file, uint32_t offset, uint16_t value) {
  return bifWriteWidth(file, offset, 2, value);
}
uint32_t BifWriteU32(BifFile* file, uint32_t offset, uint32_t value) {
  return bifWriteWidth(file, offset, 4, value);
}
uint32_t BifWriteInt64(BifFile* file, uint32_t offset, uint64_t value) {
  uint8_t b[8];
  bytes::Put64(b, value);
  return bifWrite(file, offset, b, 8);
}
uint32_t BifWriteBytes(BifFile* file, uint32_t offset, const uint8_t* data, uint32_t count) {
  return bifWrite(file, offset, data, count);
}
