#include "servicelayer/mif/mif_token_table.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_lexer.h"
#include "servicelayer/mif/mif_source.h"

namespace detail {
const MifToken* gTokAtCursor = nullptr;
const MifToken* gTokLastDecoded = nullptr;
}  // namespace detail

namespace {

// Record fields.
constexpr uint32_t kRecNumber = 0;
constexpr uint32_t kRecLine = 4;
constexpr uint32_t kRecColumn = 8;
constexpr uint32_t kRecLength = 12;
constexpr uint32_t kRecType = 14;
constexpr uint32_t kRecValue = 16;
constexpr uint32_t kRecTextOffset = 20;
constexpr uint32_t kRecPrev = 22;
constexpr uint32_t kRecNext = 28;

// The largest joined text length the u16 length field holds (even in a
// UCS-2 table, whose texts are whole code units).
constexpr uint32_t kMaxJoined8Bit = 0xFFFF;
constexpr uint32_t kMaxJoinedUcs2 = 0xFFFE;

// Pages the build writes to the file in one call (64 KB).
constexpr uint32_t kRunPages = 128;

// Room the build takes ahead for its image and decoded records, from the
// source's size, so that neither is copied as it grows: a token takes a
// 34-byte record and its text, and a source holds about one token in 7
// bytes (both estimates are high for a typical file; what is reserved and
// never written costs address space only).
constexpr uint64_t kImageBytesPerSourceByte = 6;
constexpr uint64_t kSourceBytesPerToken = 6;

uint64_t g_imageLimit = kTokImageLimit;

MifTokState& state() { return MifCtx().tok; }

// Every change of the cursor's place among the decoded records goes
// through here, so that the inline TokCurrent follows it.
void tokSetIndex(uint32_t index) {
  MifTokState& s = state();
  s.cursorIndex = index;
  bool decoded = index < s.decoded.size();
  detail::gTokAtCursor = decoded ? s.decoded.data() + index : nullptr;
  detail::gTokLastDecoded = decoded ? &s.decoded.back() : nullptr;
}

// The inline TokNext moves only detail::gTokAtCursor: the cursor's index
// and record follow it here, before anything reads them.
void tokSyncCursor() {
  const MifToken* t = detail::gTokAtCursor;
  if (t == nullptr) return;
  MifTokState& s = state();
  s.cursorIndex = static_cast<uint32_t>(t - s.decoded.data());
  s.cursor = t->self;
}

[[noreturn]] void tokFail() {
  // A failed write or read of the table says why; a record that does not
  // decode has no cause of its own.
  if (PfIoErrorPending()) MifErrNoteFileFailure(state().path, PfLastIoErrorText());
  MifFatal(0, 0, kMifErrFileIo);
}

// ---- The build's image ------------------------------------------------------
// The build lays the records out exactly as allocating them one by one in
// the paged file would (a record that does not fit the rest of its page
// opens the next, zero-filled page), but into the table's own image of its
// pages, which goes to the file in runs of whole pages. A change to a page
// already in the file (the next link of the record before a run's end, the
// length of a string joined over many pages) is written to the file at
// once as well, so the file ends up with exactly the bytes of the image.

size_t imgOffset(uint32_t page) {
  return static_cast<size_t>(page - state().imageFirst) * kPfPageSize;
}

// The image of `page` (at or after imageFirst), zero-filled when new.
uint8_t* imgPage(uint32_t page) {
  MifTokState& s = state();
  size_t end = imgOffset(page) + kPfPageSize;
  if (s.image.size() < end) s.image.resize(end);
  return s.image.data() + end - kPfPageSize;
}

uint32_t imgEndPage() {
  MifTokState& s = state();
  return s.imageFirst + static_cast<uint32_t>(s.image.size() / kPfPageSize);
}

// imgPut for a page not yet in the image or already in the file.
[[gnu::noinline]] void imgPutSlow(DbRef ref, const void* data, uint32_t n) {
  MifTokState& s = state();
  if (ref.page >= s.imageFirst) std::memcpy(imgPage(ref.page) + ref.offset, data, n);
  if (ref.page < s.imageWritten &&
      PfWriteAt(s.file, static_cast<uint64_t>(ref.page) * kPfPageSize + ref.offset,
                static_cast<const uint8_t*>(data), n) != kPfOk) {
    tokFail();
  }
}

// Writes `n` bytes at `ref` (inside one page) into the table; inline, so
// that the common case (a page only in the image) is one copy of a size
// the caller usually knows.
inline void imgPut(DbRef ref, const void* data, uint32_t n) {
  MifTokState& s = state();
  ++s.writes;
  if (ref.page >= s.imageWritten) {
    size_t at = imgOffset(ref.page) + ref.offset;
    if (at + n <= s.image.size()) {
      std::memcpy(s.image.data() + at, data, n);
      return;
    }
  }
  imgPutSlow(ref, data, n);
}

// Writes the image's pages [imageWritten, upTo) to the file; false when a
// write fails.
bool imgWriteRuns(uint32_t upTo) {
  MifTokState& s = state();
  while (s.imageWritten < upTo) {
    uint32_t n = std::min(upTo - s.imageWritten, kRunPages);
    size_t cb = static_cast<size_t>(n) * kPfPageSize;
    errno = 0;
    if (PfWriteAt(s.file, static_cast<uint64_t>(s.imageWritten) * kPfPageSize,
                  s.image.data() + imgOffset(s.imageWritten), cb) != kPfOk) {
      MifErrNoteFileFailure(s.path, errno != 0 ? std::strerror(errno) : "the write was cut short");
      return false;
    }
    s.imageWritten += n;
  }
  return true;
}

void imgWriteOut(uint32_t upTo) {
  if (!imgWriteRuns(upTo)) tokFail();
}

// Past the size limit the image keeps only the pages not yet written, and
// the walk reads the file through the page cache.
void imgTrim() {
  MifTokState& s = state();
  if (s.whole && s.image.size() <= g_imageLimit) return;
  s.image.erase(s.image.begin(), s.image.begin() + static_cast<std::ptrdiff_t>(imgOffset(s.imageWritten)));
  s.imageFirst = s.imageWritten;
  if (s.whole) s.image.shrink_to_fit();  // the room the whole image took
  s.whole = false;
}

// `page` was just opened: once a run of pages before the one before it is
// complete, the run goes to the file (the page before holds the record
// whose next link the build sets last).
void imgPageOpened(uint32_t page) {
  if (page < state().imageWritten + kRunPages + 1) return;
  imgWriteOut(page - 1);
  imgTrim();
}

void imgStart() {
  MifTokState& s = state();
  s.alloc = PfGetAllocPointer(s.file);
  if (!DbRefIsSet(s.alloc) || s.alloc.offset > kPfPageSize) tokFail();
  // Pages after page 0 that the cache may hold go to the file first, so
  // that nothing written there later overwrites the build's bytes.
  if (s.alloc.page != 0 && PfFlush(s.file, 1) != kPfOk) tokFail();
  s.image.clear();
  uint64_t source = static_cast<uint64_t>(std::max<int64_t>(MifCtx().src.size, 0));
  s.image.reserve(static_cast<size_t>(
      std::min(source * kImageBytesPerSourceByte, g_imageLimit + uint64_t{kRunPages} * kPfPageSize)));
  s.decoded.reserve(static_cast<size_t>(
      std::min(source / kSourceBytesPerToken + 2, g_imageLimit / kTokRecordSize)));
  s.imageFirst = s.imageWritten = s.alloc.page + 1;
  s.whole = true;
  s.building = true;
  s.builtEnd = kDbRefNone;
}

// Everything the build made goes to the file and its header.
void imgFinish() {
  MifTokState& s = state();
  imgWriteOut(imgEndPage());  // a failure here still leaves `building` for the retry
  s.building = false;
  if (PfSetAllocPointer(s.file, s.alloc.page, s.alloc.offset) != kPfOk) tokFail();
  s.builtEnd = s.alloc;
  imgTrim();
}

DbRef tokAlloc(uint32_t length) {
  MifTokState& s = state();
  uint32_t cb = std::min(length, kPfPageSize);
  DbRef at = s.alloc;
  if (at.offset + cb <= kPfPageSize) {
    s.alloc.offset = static_cast<uint16_t>(at.offset + cb);
    return at;
  }
  DbRef rec{at.page + 1, 0};
  (void)imgPage(rec.page);
  s.alloc = DbRef{rec.page, static_cast<uint16_t>(cb)};
  imgPageOpened(rec.page);
  return rec;
}

// Whether the image holds the `length` bytes at `ref` as the build left them.
bool tokInImage(DbRef ref, uint32_t length) {
  const MifTokState& s = state();
  if (!s.whole || ref.page < s.imageFirst || ref.offset > kPfPageSize ||
      length > kPfPageSize - ref.offset)
    return false;
  return ref.page < s.builtEnd.page ||
         (ref.page == s.builtEnd.page && ref.offset + length <= s.builtEnd.offset);
}

// The `length` bytes at `ref` for reading: from the image when it holds
// them, else through the page cache (null when they cannot be read).
const uint8_t* tokPeek(DbRef ref, uint32_t length) {
  MifTokState& s = state();
  if (tokInImage(ref, length)) return s.image.data() + imgOffset(ref.page) + ref.offset;
  return PfGetRecord(s.file, ref, length, kPfRead);
}

void tokWriteRecord(DbRef ref, const MifToken& t) {
  uint8_t rec[kTokRecordSize] = {};
  bytes::Put32(rec + kRecNumber, t.number);
  bytes::Put32(rec + kRecLine, t.line);
  bytes::Put32(rec + kRecColumn, t.column);
  bytes::Put16(rec + kRecLength, t.length);
  bytes::Put16(rec + kRecType, static_cast<uint16_t>(t.type));
  if (t.type == TokenType::kKeyword) {
    bytes::Put32(rec + kRecValue, static_cast<uint32_t>(t.keyword));
  } else {
    bytes::Put32(rec + kRecValue, t.text.page);
    bytes::Put16(rec + kRecTextOffset, t.text.offset);
  }
  DbRefPut(rec + kRecPrev, t.prev);
  DbRefPut(rec + kRecNext, t.next);
  imgPut(ref, rec, kTokRecordSize);
}

void tokSetNext(DbRef ref, DbRef next) {
  uint8_t link[kDbRefSize];
  DbRefPut(link, next);
  imgPut(DbRef{ref.page, static_cast<uint16_t>(ref.offset + kRecNext)}, link, kDbRefSize);
}

MifToken tokDecodeAt(DbRef ref, const uint8_t* p) {
  MifToken t;
  t.self = ref;
  t.number = bytes::Get32(p + kRecNumber);
  t.line = bytes::Get32(p + kRecLine);
  t.column = bytes::Get32(p + kRecColumn);
  t.length = bytes::Get16(p + kRecLength);
  t.type = static_cast<TokenType>(bytes::Get16(p + kRecType));
  uint32_t value = bytes::Get32(p + kRecValue);
  if (t.type == TokenType::kKeyword) {
    t.keyword = static_cast<MifKeywordId>(value);
  } else if (t.type != TokenType::kStart && t.type != TokenType::kEndOfFile) {
    t.text = DbRef{value, bytes::Get16(p + kRecTextOffset)};
  }
  t.prev = DbRefGet(p + kRecPrev);
  t.next = DbRefGet(p + kRecNext);
  return t;
}

// Decodes the record at `ref` into *out; the fields are decoded again only
// when *out does not already hold this record as it stands. A record read
// through the cache is asked for every time (the cache sees each access).
bool tokDecode(DbRef ref, MifToken* out, MifTokDecoded* from) {
  MifTokState& s = state();
  bool held = from->ref == ref && from->file == s.file && from->writes == s.writes &&
              s.file != kOsInvalidFile;
  if (held && tokInImage(ref, kTokRecordSize)) return true;
  const uint8_t* p = tokPeek(ref, kTokRecordSize);
  if (p == nullptr) return false;
  if (held) return true;
  *from = MifTokDecoded{s.file, ref, s.writes};
  *out = tokDecodeAt(ref, p);
  return true;
}

void tokDropDecoded() {
  MifTokState& s = state();
  tokSetIndex(kTokNoIndex);
  std::vector<MifToken>().swap(s.decoded);
}

// The build keeps each record it writes, decoded, for the walk, as long
// as the whole image is held (the walk decodes from the table otherwise).
void tokKeep(DbRef ref, MifToken rec) {
  MifTokState& s = state();
  if (!s.whole) {
    if (!s.decoded.empty()) tokDropDecoded();  // the image was cut to its unwritten pages
    return;
  }
  rec.self = ref;
  s.decoded.push_back(rec);
}

// The index of the decoded record at `ref`, kTokNoIndex for none.
uint32_t tokIndexOf(DbRef ref) {
  const std::vector<MifToken>& d = state().decoded;
  auto before = [](const MifToken& t, DbRef r) {
    return t.self.page < r.page || (t.self.page == r.page && t.self.offset < r.offset);
  };
  auto it = std::lower_bound(d.begin(), d.end(), ref, before);
  return it != d.end() && it->self == ref ? static_cast<uint32_t>(it - d.begin()) : kTokNoIndex;
}

// Writes `n` bytes from *pos on, over page ends; a page entered this way
// lies behind every allocated record and is taken fresh and zero-filled.
void tokWriteSpan(DbRef* pos, const uint8_t* data, uint32_t n) {
  while (n > 0) {
    if (pos->offset >= kPfPageSize) {
      ++pos->page;
      pos->offset = 0;
      (void)imgPage(pos->page);
      imgPageOpened(pos->page);
    }
    uint32_t chunk = std::min<uint32_t>(n, kPfPageSize - pos->offset);
    imgPut(*pos, data, chunk);
    pos->offset = static_cast<uint16_t>(pos->offset + chunk);
    data += chunk;
    n -= chunk;
  }
}

struct JoinState {
  DbRef record;      // the string token that later strings join
  DbRef terminator;  // where its terminator begins
  uint32_t length;   // its text length with the terminator
};

void tokJoinString(JoinState* join, const MifScanToken& t) {
  MifTokState& s = state();
  uint32_t w = s.width;
  uint32_t appended = t.length > w ? t.length - w : 0;
  uint32_t maxLength = w == 2 ? kMaxJoinedUcs2 : kMaxJoined8Bit;
  appended = std::min(appended, maxLength - join->length);
  DbRef pos = join->terminator;
  tokWriteSpan(&pos, t.text, appended);
  join->terminator = pos;
  static constexpr uint8_t kZeros[2] = {0, 0};
  tokWriteSpan(&pos, kZeros, w);
  join->length += appended;
  uint8_t length[2];
  bytes::Put16(length, static_cast<uint16_t>(join->length));
  imgPut(DbRef{join->record.page, static_cast<uint16_t>(join->record.offset + kRecLength)}, length, 2);
  s.alloc = pos;
}

TokenType tokTypeOf(MifScanToken* t, MifKeywordId* keyword) {
  *keyword = MifKeywordId::kNone;
  switch (t->kind) {
    case MifScanKind::kPunctuation: return TokenType::kPunctuation;
    case MifScanKind::kIdentifier:
      *keyword = MifLexKeywordId(reinterpret_cast<char*>(t->text));
      return *keyword != MifKeywordId::kNone ? TokenType::kKeyword : TokenType::kIdentifier;
    case MifScanKind::kString: return TokenType::kString;
    case MifScanKind::kNumber: return TokenType::kNumber;
    default: return TokenType::kEndOfFile;
  }
}

void tokTableFill() {
  MifTokState& s = state();
  tokDropDecoded();
  s.width = MifSrcCharWidth();
  uint32_t& counter = MifCtx().tokenCounter;
  imgStart();

  MifToken start;
  start.number = counter++;
  start.type = TokenType::kStart;
  DbRef startRef = tokAlloc(kTokRecordSize);
  tokWriteRecord(startRef, start);
  tokKeep(startRef, start);
  if (PfHeaderPut32(s.file, kTokHdrStartPage, startRef.page) != kPfOk ||
      PfHeaderPut16(s.file, kTokHdrStartOffset, startRef.offset) != kPfOk) {
    tokFail();
  }
  s.cursor = startRef;

  DbRef last = startRef;
  TokenType prevType = TokenType::kStart;
  JoinState join{};
  MifScanToken* t;
  for (;;) {
    t = MifLexScan();
    MifKeywordId keyword;
    TokenType type = tokTypeOf(t, &keyword);
    if (type == TokenType::kEndOfFile) break;
    if (type == TokenType::kString && prevType == TokenType::kString) {
      tokJoinString(&join, *t);
      if (!s.decoded.empty()) s.decoded.back().length = static_cast<uint16_t>(join.length);
      continue;
    }
    MifToken rec;
    rec.number = counter++;
    rec.line = t->line;
    rec.column = t->column;
    rec.length = t->length;
    rec.type = type;
    rec.keyword = keyword;
    rec.prev = last;
    DbRef ref = tokAlloc(kTokRecordSize);
    if (type != TokenType::kKeyword) {
      rec.text = tokAlloc(t->length);
      imgPut(rec.text, t->text, t->length);
    }
    tokWriteRecord(ref, rec);
    tokSetNext(last, ref);
    if (!s.decoded.empty()) s.decoded.back().next = ref;
    tokKeep(ref, rec);
    last = ref;
    prevType = type;
    if (type == TokenType::kString) {
      join.record = ref;
      join.length = t->length;
      join.terminator = DbRef{rec.text.page,
                              static_cast<uint16_t>(rec.text.offset + t->length - s.width)};
    }
  }
  MifToken eof;
  eof.number = counter++;
  eof.line = t->line;
  eof.column = t->column;
  eof.length = t->length;
  eof.type = TokenType::kEndOfFile;
  eof.prev = last;
  DbRef eofRef = tokAlloc(kTokRecordSize);
  tokWriteRecord(eofRef, eof);
  tokSetNext(last, eofRef);
  if (!s.decoded.empty()) s.decoded.back().next = eofRef;
  tokKeep(eofRef, eof);
  imgFinish();
  if (PfFlush(s.file, 0) != kPfOk) tokFail();
  if (s.whole) {
    tokSetIndex(0);
  } else {
    tokDropDecoded();
  }
}

// The bytes of text from *ref to the end of its page, moving to the next
// page first when *ref stands at the end of one; *avail of them.
const uint8_t* textChunk(DbRef* ref, uint32_t* avail) {
  if (ref->offset >= kPfPageSize) {
    ++ref->page;
    ref->offset = 0;
  }
  *avail = kPfPageSize - ref->offset;
  const uint8_t* p = tokPeek(*ref, *avail);
  if (p == nullptr) tokFail();
  return p;
}

// Reads one byte of text at *ref, moving to the next page past its end.
class TextReader {
 public:
  explicit TextReader(DbRef* ref) : ref_(ref) {}
  uint8_t Next() {
    if (avail_ == 0) page_ = textChunk(ref_, &avail_);
    --avail_;
    ref_->offset = static_cast<uint16_t>(ref_->offset + 1);
    return *page_++;
  }

 private:
  DbRef* ref_;
  const uint8_t* page_ = nullptr;
  uint32_t avail_ = 0;
};

}  // namespace

void TokTableSetImageLimit(uint64_t bytes) { g_imageLimit = bytes; }

uint16_t TokTableOpen(const char* path) {
  TokTableClose();
  MifTokState& s = state();
  s.cursor = kDbRefNone;
  tokDropDecoded();
  ++s.writes;
  s.path = path == nullptr ? "" : path;
  s.file = PfCreate(path, kPfTokenTableVersion, kTokTableText);
  return s.file == kOsInvalidFile ? 2 : 0;
}

int16_t TokTableBuild() {
  try {
    tokTableFill();
  } catch (const MifFatalError&) {
    // What was built so far still goes to the file, as the cache would
    // have written it at the close (a failure adds no second report); the
    // walk reads nothing of it.
    MifTokState& s = state();
    if (s.building && imgWriteRuns(imgEndPage()))
      (void)PfSetAllocPointer(s.file, s.alloc.page, s.alloc.offset);
    s.building = false;
    s.whole = false;
    std::vector<uint8_t>().swap(s.image);  // gives its room back at once
    tokDropDecoded();
    return kMifFatalResult;
  }
  return MifErrGetMaxSeverity();
}

void TokTableClose() {
  MifTokState& s = state();
  if (s.file == kOsInvalidFile) return;
  (void)PfFlush(s.file, 1);
  (void)PfClose(s.file);
  s.file = kOsInvalidFile;
  s.cursor = kDbRefNone;
  std::vector<uint8_t>().swap(s.image);
  s.whole = false;
  tokDropDecoded();
  s.imageFirst = s.imageWritten = 1;
  s.builtEnd = kDbRefNone;
}

OsFile TokTableFile() { return state().file; }

uint32_t TokTableCharWidth() { return state().width; }

const MifToken& detail::TokCurrentFromTable() {
  MifTokState& s = state();
  if (s.cursorIndex != kTokNoIndex) return s.decoded[s.cursorIndex];
  if (!DbRefIsSet(s.cursor) || !tokDecode(s.cursor, &s.current, &s.currentFrom)) tokFail();
  return s.current;
}

const MifToken& detail::TokNextFromTable() {
  tokSyncCursor();
  MifTokState& s = state();
  if (s.cursorIndex != kTokNoIndex) {
    if (s.cursorIndex + 1 < s.decoded.size()) {
      tokSetIndex(s.cursorIndex + 1);
      s.cursor = s.decoded[s.cursorIndex].self;
    }
    return s.decoded[s.cursorIndex];
  }
  const MifToken& cur = TokCurrent();
  if (DbRefIsSet(cur.next)) {
    s.cursor = cur.next;
    return TokCurrent();
  }
  return cur;
}

void TokPrev() {
  tokSyncCursor();
  MifTokState& s = state();
  if (s.cursorIndex != kTokNoIndex) {
    if (s.cursorIndex > 0) {
      tokSetIndex(s.cursorIndex - 1);
      s.cursor = s.decoded[s.cursorIndex].self;
    }
    return;
  }
  const MifToken& cur = TokCurrent();
  if (DbRefIsSet(cur.prev)) s.cursor = cur.prev;
}

DbRef TokSavePos() {
  tokSyncCursor();
  return state().cursor;
}

void TokSetPos(DbRef pos) {
  MifTokState& s = state();
  s.cursor = pos;
  tokSetIndex(s.decoded.empty() ? kTokNoIndex : tokIndexOf(pos));
}

TokMark TokMarkPos() {
  tokSyncCursor();
  return TokMark{state().cursor, state().cursorIndex};
}

void TokRewind(const TokMark& mark) {
  MifTokState& s = state();
  s.cursor = mark.ref;
  tokSetIndex(mark.index);
}

const MifToken* TokReadRecord(DbRef ref) {
  MifTokState& s = state();
  if (!DbRefIsSet(ref) || s.file == kOsInvalidFile) return nullptr;
  return tokDecode(ref, &s.record, &s.recordFrom) ? &s.record : nullptr;
}

int TokReadText(uint8_t* buffer, DbRef* ref) {
  uint32_t w = state().width;
  uint32_t n = 0;
  if (!DbRefIsSet(*ref)) {
    buffer[0] = buffer[1] = 0;
    return 0;
  }
  int more = 0;
  if (w == 1) {
    // Whole runs of the page at a time, as the byte loop below reads them.
    for (;;) {
      if (n + 1 > kMifTokenTextSize) {
        DbRef peek = *ref;
        TextReader look(&peek);
        more = look.Next() != 0 ? 1 : 0;
        break;
      }
      uint32_t avail;
      const uint8_t* p = textChunk(ref, &avail);
      uint32_t limit = std::min(avail, kMifTokenTextSize - n);
      const void* zero = std::memchr(p, 0, limit);
      uint32_t k = zero != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - p) : limit;
      std::memcpy(buffer + n, p, k);
      n += k;
      if (zero != nullptr) {
        ref->offset = static_cast<uint16_t>(ref->offset + k + 1);
        break;
      }
      ref->offset = static_cast<uint16_t>(ref->offset + k);
    }
    buffer[n] = 0;
    buffer[n + 1] = 0;
    return more;
  }
  TextReader in(ref);
  for (;;) {
    if (n + w > kMifTokenTextSize) {
      DbRef peek = *ref;
      TextReader look(&peek);
      uint8_t a = look.Next();
      uint8_t b = w == 2 ? look.Next() : 0;
      more = (a != 0 || b != 0) ? 1 : 0;
      break;
    }
    uint8_t a = in.Next();
    if (w == 1) {
      if (a == 0) break;
      buffer[n++] = a;
    } else {
      uint8_t b = in.Next();
      if (a == 0 && b == 0) break;
      buffer[n++] = a;
      buffer[n++] = b;
    }
  }
  buffer[n] = 0;
  buffer[n + 1] = 0;
  return more;
}

void TokReadBytes(uint8_t* buffer, DbRef* ref, uint32_t length) {
  uint32_t n = std::min(length, kMifTokenTextSize);
  if (DbRefIsSet(*ref)) {
    for (uint32_t i = 0; i < n;) {
      uint32_t avail;
      const uint8_t* p = textChunk(ref, &avail);
      uint32_t k = std::min(avail, n - i);
      std::memcpy(buffer + i, p, k);
      i += k;
      ref->offset = static_cast<uint16_t>(ref->offset + k);
    }
  } else {
    n = 0;
  }
  buffer[n] = 0;
  buffer[n + 1] = 0;
}

namespace {

// The text of a token of the held image in place, when the build left all
// of it (`length` bytes, terminator included, at most 508) in one page:
// there it reads exactly as the copy of TokGetText or TokGetBytes would up
// to its terminator. Null otherwise.
const uint8_t* tokTextInPlace(const MifToken& token) {
  if (!DbRefIsSet(token.text) || token.length == 0 || token.length > kMifTokenTextSize) return nullptr;
  if (!tokInImage(token.text, token.length)) return nullptr;
  return state().image.data() + imgOffset(token.text.page) + token.text.offset;
}

}  // namespace

const uint8_t* TokGetText(const MifToken& token) {
  if (const uint8_t* in = tokTextInPlace(token)) return in;
  DbRef ref = token.text;
  TokReadText(state().text, &ref);
  return state().text;
}

uint8_t TokFirstByte(const MifToken& token) {
  if (!DbRefIsSet(token.text)) return 0;
  if (token.text.offset >= kPfPageSize) return TokGetText(token)[0];
  const uint8_t* p = tokPeek(token.text, 1);
  if (p == nullptr) tokFail();
  return *p;
}

const uint8_t* TokGetBytes(const MifToken& token) {
  if (const uint8_t* in = tokTextInPlace(token)) return in;
  DbRef ref = token.text;
  TokReadBytes(state().bytes, &ref, token.length);
  return state().bytes;
}

const uint8_t* TokGetString(DbRef ref) {
  if (!DbRefIsSet(ref)) return nullptr;
  MifTokState& s = state();
  uint8_t* text = s.counted + kMifCountedHeader;
  uint8_t buffer[kMifTokenTextSize + 2];
  TokReadText(buffer, &ref);
  uint32_t n = 0;
  if (s.width == 1) {
    while (n < kMifTokenTextSize && buffer[n] != 0) ++n;
  } else {
    while (n + 1 < kMifTokenTextSize && (buffer[n] != 0 || buffer[n + 1] != 0)) n += 2;
  }
  std::memcpy(text, buffer, n);
  bytes::Put32(s.counted, n);
  return s.counted;
}

uint32_t TokStringTextBytes(const MifToken& token) {
  uint32_t w = state().width;
  return token.length > w ? token.length - w : 0;
}
