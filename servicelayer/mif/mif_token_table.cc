#include "servicelayer/mif/mif_token_table.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_lexer.h"
#include "servicelayer/mif/mif_source.h"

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

MifTokState& state() { return MifCtx().tok; }

[[noreturn]] void tokFail() {
  MifFatal(0, 0, kMifErrFileIo);
}

DbRef tokAlloc(uint32_t length) {
  DbRef ref = PfAlloc(state().file, static_cast<uint16_t>(length));
  if (!DbRefIsSet(ref)) tokFail();
  return ref;
}

uint8_t* tokRecord(DbRef ref, uint32_t length, int mode) {
  if (mode != kPfRead) ++state().writes;
  uint8_t* p = PfGetRecord(state().file, ref, length, mode);
  if (p == nullptr) tokFail();
  return p;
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
  std::memcpy(tokRecord(ref, kTokRecordSize, kPfDirty), rec, kTokRecordSize);
}

void tokSetNext(DbRef ref, DbRef next) {
  DbRefPut(tokRecord(ref, kTokRecordSize, kPfDirty) + kRecNext, next);
}

// Decodes the record at `ref` into *out. The page is asked for every time
// (the cache sees each access as before); the fields are decoded again
// only when *out does not already hold this record as it stands.
bool tokDecode(DbRef ref, MifToken* out, MifTokDecoded* from) {
  MifTokState& s = state();
  const uint8_t* p = PfGetRecord(s.file, ref, kTokRecordSize, kPfRead);
  if (p == nullptr) return false;
  if (from->ref == ref && from->file == s.file && from->writes == s.writes && s.file != kOsInvalidFile)
    return true;
  *from = MifTokDecoded{s.file, ref, s.writes};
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
  *out = t;
  return true;
}

// Writes `n` bytes from *pos on, over page ends; a page entered this way
// lies behind every allocated record and is taken fresh and zero-filled.
void tokWriteSpan(DbRef* pos, const uint8_t* data, uint32_t n) {
  while (n > 0) {
    if (pos->offset >= kPfPageSize) {
      ++pos->page;
      pos->offset = 0;
      std::memset(tokRecord(*pos, kPfPageSize, kPfFreshDirty), 0, kPfPageSize);
    }
    uint32_t chunk = std::min<uint32_t>(n, kPfPageSize - pos->offset);
    std::memcpy(tokRecord(*pos, chunk, kPfDirty), data, chunk);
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
  bytes::Put16(tokRecord(join->record, kTokRecordSize, kPfDirty) + kRecLength,
               static_cast<uint16_t>(join->length));
  if (PfSetAllocPointer(s.file, pos.page, pos.offset) != kPfOk) tokFail();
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
  s.width = MifSrcCharWidth();
  uint32_t& counter = MifCtx().tokenCounter;

  MifToken start;
  start.number = counter++;
  start.type = TokenType::kStart;
  DbRef startRef = tokAlloc(kTokRecordSize);
  tokWriteRecord(startRef, start);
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
      std::memcpy(tokRecord(rec.text, t->length, kPfDirty), t->text, t->length);
    }
    tokWriteRecord(ref, rec);
    tokSetNext(last, ref);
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
  if (PfFlush(s.file, 0) != kPfOk) tokFail();
}

// Reads one byte of text at *ref, moving to the next page past its end.
class TextReader {
 public:
  explicit TextReader(DbRef* ref) : ref_(ref) {}
  uint8_t Next() {
    if (avail_ == 0) {
      if (ref_->offset >= kPfPageSize) {
        ++ref_->page;
        ref_->offset = 0;
      }
      avail_ = kPfPageSize - ref_->offset;
      page_ = tokRecord(*ref_, avail_, kPfRead);
    }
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

uint16_t TokTableOpen(const char* path) {
  TokTableClose();
  MifTokState& s = state();
  s.cursor = kDbRefNone;
  ++s.writes;
  s.file = PfCreate(path, kPfTokenTableVersion, kTokTableText);
  return s.file == kOsInvalidFile ? 2 : 0;
}

int16_t TokTableBuild() {
  try {
    tokTableFill();
  } catch (const MifFatalError&) {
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
}

OsFile TokTableFile() { return state().file; }

uint32_t TokTableCharWidth() { return state().width; }

const MifToken& TokCurrent() {
  MifTokState& s = state();
  if (!DbRefIsSet(s.cursor) || !tokDecode(s.cursor, &s.current, &s.currentFrom)) tokFail();
  return s.current;
}

const MifToken& TokNext() {
  MifTokState& s = state();
  const MifToken& cur = TokCurrent();
  if (DbRefIsSet(cur.next)) {
    s.cursor = cur.next;
    return TokCurrent();
  }
  return cur;
}

void TokPrev() {
  MifTokState& s = state();
  const MifToken& cur = TokCurrent();
  if (DbRefIsSet(cur.prev)) s.cursor = cur.prev;
}

DbRef TokSavePos() { return state().cursor; }

void TokSetPos(DbRef pos) { state().cursor = pos; }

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
  TextReader in(ref);
  int more = 0;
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
    TextReader in(ref);
    for (uint32_t i = 0; i < n; ++i) buffer[i] = in.Next();
  } else {
    n = 0;
  }
  buffer[n] = 0;
  buffer[n + 1] = 0;
}

const uint8_t* TokGetText(const MifToken& token) {
  DbRef ref = token.text;
  TokReadText(state().text, &ref);
  return state().text;
}

const uint8_t* TokGetBytes(const MifToken& token) {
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
