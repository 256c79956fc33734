#include "servicelayer/mif/mif_lexer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_source.h"

namespace {

struct KeywordEntry {
  std::string_view text;
  MifKeywordId id;
};

constexpr KeywordEntry kKeywords[] = {
    {"Access", MifKeywordId::kAccess},       {"Attrib", MifKeywordId::kAttribute},
    {"Attribute", MifKeywordId::kAttribute}, {"Class", MifKeywordId::kClass},
    {"Comment", MifKeywordId::kComment},     {"Component", MifKeywordId::kComponent},
    {"Description", MifKeywordId::kDescription}, {"Pragma", MifKeywordId::kPragma},
    {"End", MifKeywordId::kEnd},             {"Enum", MifKeywordId::kEnumeration},
    {"Enumeration", MifKeywordId::kEnumeration}, {"Env", MifKeywordId::kEnv},
    {"Group", MifKeywordId::kGroup},         {"Id", MifKeywordId::kId},
    {"Key", MifKeywordId::kKey},             {"Language", MifKeywordId::kLanguage},
    {"Name", MifKeywordId::kName},           {"Paths", MifKeywordId::kPath},
    {"Path", MifKeywordId::kPath},           {"Start", MifKeywordId::kStart},
    {"Storage", MifKeywordId::kStorage},     {"Table", MifKeywordId::kTable},
    {"Type", MifKeywordId::kType},           {"Value", MifKeywordId::kValue},
    {"Dos", MifKeywordId::kDos},             {"Macos", MifKeywordId::kMacos},
    {"Os2", MifKeywordId::kOs2},             {"Unix", MifKeywordId::kUnix},
    {"Win16", MifKeywordId::kWin16},         {"Win32", MifKeywordId::kWin32},
    {"Win9x", MifKeywordId::kWin9x},         {"Winnt", MifKeywordId::kWinnt},
};

// The keywords by a hash of their length and first, second and last
// characters, which no two of them share (checked below): one comparison
// tells a keyword from any other identifier.
constexpr uint32_t kKeywordSlots = 128;
constexpr uint32_t keywordHash(std::string_view w) {
  auto at = [w](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(w[i])); };
  return (static_cast<uint32_t>(w.size()) + at(0) * 6 + at(w.size() - 1) * 19 + at(1)) %
         kKeywordSlots;
}
// Entry h: 1 + the index in kKeywords of the keyword of hash h, 0 for none.
constexpr std::array<uint8_t, kKeywordSlots> kKeywordBySlot = [] {
  std::array<uint8_t, kKeywordSlots> t{};
  for (size_t i = 0; i < std::size(kKeywords); ++i) t[keywordHash(kKeywords[i].text)] = uint8_t(i + 1);
  return t;
}();
constexpr bool keywordSlotsDistinct() {
  for (size_t i = 0; i < std::size(kKeywords); ++i)
    if (kKeywordBySlot[keywordHash(kKeywords[i].text)] != i + 1) return false;
  return true;
}
static_assert(keywordSlotsDistinct(), "two keywords share a slot: change keywordHash");

constexpr const char* kEnvNames[kMifEnvCount] = {"DOS",   "MACOS", "OS2",   "UNIX",
                                                 "WIN16", "WIN32", "WIN9X", "WINNT"};

constexpr uint32_t kEscapeLimit8Bit = 0xFF;
constexpr uint32_t kEscapeLimitUcs2 = 0xFFFF;
constexpr uint32_t kStringBytes8Bit = 507;
constexpr uint32_t kStringBytesUcs2 = 506;  // 253 characters
constexpr int32_t kCtrlZ = 26;
constexpr uint16_t kErrBadEscape = 3201;
constexpr uint16_t kErrEscapeRange = 3203;
constexpr uint16_t kErrEscapeNoDigits = 3204;
constexpr uint16_t kErrStringChar = 3301;
constexpr uint16_t kErrStringLineFeed = 3307;
constexpr uint16_t kErrBadChar = 3401;
constexpr uint16_t kErrStringEof = 4306;

enum LexState : int {
  kStart = 0,
  kComment = 1,
  kEscape = 2,
  kNumericEscape = 3,
  kIdentStart = 4,
  kIdent = 5,
  kStringStart = 6,
  kString = 7,
  kNumberStart = 8,
  kNumber = 9,
  kPunct = 10,
  kSpace = 11,
  kEof = 12,
};

MifLexState& state() { return MifCtx().lex; }

int32_t lexRead() {
  MifLexState& s = state();
  s.column += s.width;
  return MifSrcGetCharFrom(MifCtx().src);
}

void lexUnget() {
  MifLexState& s = state();
  s.column -= s.width;
  MifSrcUngetChar();
}

// while (keep(ch)) { each(ch); ch = lexRead(); } return ch; with the
// characters of an 8-bit source taken straight from the buffered block
// while they are there and no carriage return: each such step is exactly
// what lexRead does for it. Anything else (a carriage return, the block's
// end, the end of the file, a UCS-2 source) goes through lexRead.
template <typename Keep, typename Each>
int32_t lexRunWhile(int32_t ch, Keep keep, Each each) {
  MifLexState& s = state();
  MifSrcState& src = MifCtx().src;
  while (keep(ch)) {
    each(ch);
    uint32_t n;
    const uint8_t* run = MifSrcRun(src, &n);
    uint32_t i = 0;
    bool stopped = false;
    while (i < n && run[i] != kMifSrcCarriageReturn) {
      ch = run[i++];
      s.column += 1;
      if (!keep(ch)) {
        stopped = true;
        break;
      }
      each(ch);
    }
    MifSrcTakeRun(src, i);
    if (stopped) return ch;
    ch = lexRead();
  }
  return ch;
}

void lexError(uint16_t code) { MifErrReport(state().line, state().column, code); }

// Identifiers and numbers: one byte a character, the first 508 - w kept.
void lexAppendNarrow(int32_t ch) {
  MifLexState& s = state();
  if (s.textLength < kMifTokenTextSize - s.width) {
    s.token.text[s.textLength++] = static_cast<uint8_t>(ch);
  }
}

// String text in the source's encoding; what does not fit is dropped.
void lexAppendStringChar(uint32_t ch) {
  MifLexState& s = state();
  if (s.width == 1) {
    if (s.textLength < kStringBytes8Bit) s.token.text[s.textLength++] = static_cast<uint8_t>(ch);
  } else if (s.textLength < kStringBytesUcs2) {
    s.token.text[s.textLength++] = static_cast<uint8_t>(ch);
    s.token.text[s.textLength++] = static_cast<uint8_t>(ch >> 8);
  }
}

MifScanToken* lexFinish(MifScanKind kind, uint32_t column) {
  MifLexState& s = state();
  uint32_t n = s.textLength;
  s.token.text[n] = 0;
  uint32_t length = n + 1;
  if (s.width == 2) {
    s.token.text[n + 1] = 0;
    length = n + 2;
    if (n % 2 != 0) {
      s.token.text[n + 2] = 0;
      length = n + 3;
    }
  }
  s.token.line = s.line;
  s.token.column = column;
  s.token.kind = kind;
  s.token.length = static_cast<uint16_t>(length);
  s.state = kStart;
  return &s.token;
}

MifScanToken* lexEofToken() {
  MifLexState& s = state();
  s.token.kind = MifScanKind::kEndOfFile;
  s.token.text[0] = 0;
  s.token.text[1] = 0;
  s.token.length = 1;
  s.token.line = s.line;
  s.token.column = s.column;
  s.state = kEof;
  return &s.token;
}

uint32_t simpleEscape(int32_t ch) {
  switch (ch) {
    case 'a': case 'A': return 7;
    case 'b': case 'B': return 8;
    case 'f': case 'F': return 12;
    case 'n': case 'N': return 10;
    case 'r': case 'R': return 13;
    case 't': case 'T': return 9;
    case 'v': case 'V': return 11;
    default: return static_cast<uint32_t>(ch);  // " ' ? and backslash stand for themselves
  }
}

uint32_t digitValue(int32_t ch) {
  if (ch >= '0' && ch <= '9') return static_cast<uint32_t>(ch - '0');
  if (ch >= 'a' && ch <= 'z') return static_cast<uint32_t>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'Z') return static_cast<uint32_t>(ch - 'A' + 10);
  return 0xFFFFFFFFu;
}

constexpr bool inSet(int32_t ch, const char* members) {
  for (; *members != 0; ++members)
    if (*members == ch) return true;
  return false;
}

constexpr bool isLetter(int32_t ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }
constexpr bool isDigit(int32_t ch) { return ch >= '0' && ch <= '9'; }
constexpr bool isHex(int32_t ch) {
  return isDigit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// Whether the 8-bit character `ch` (1..255) is in the class.
constexpr bool classHas(MifCharClass cls, int32_t ch) {
  bool in = false;
  switch (cls) {
    case MifCharClass::kPunctuationStart: in = (ch >= 9 && ch <= 13) || (ch >= 0x20 && ch <= 0x7E); break;
    case MifCharClass::kEscape: in = isDigit(ch) || inSet(ch, "\"'?\\ABFNRTVXabfnrtvx"); break;
    case MifCharClass::kHexDigit: in = isHex(ch); break;
    case MifCharClass::kIdentStart: in = isLetter(ch) || ch == '_'; break;
    case MifCharClass::kIdentPart: in = isLetter(ch) || isDigit(ch) || ch == '_' || ch == '-'; break;
    case MifCharClass::kQuote: in = ch == '"'; break;
    case MifCharClass::kStringChar: in = ch == 9 || (ch >= 0x20 && ch <= 0x7E) || ch >= 0x80; break;
    case MifCharClass::kNumberStart: in = isDigit(ch); break;
    case MifCharClass::kNumberPart: in = isHex(ch); break;
    case MifCharClass::kWhiteSpace: in = ch == ' ' || (ch >= 9 && ch <= 13); break;
    default: in = false; break;
  }
  return in;
}

constexpr MifCharClass kTabledClasses[] = {
    MifCharClass::kPunctuationStart, MifCharClass::kEscape,     MifCharClass::kHexDigit,
    MifCharClass::kIdentStart,       MifCharClass::kIdentPart,  MifCharClass::kQuote,
    MifCharClass::kStringChar,       MifCharClass::kNumberStart, MifCharClass::kNumberPart,
    MifCharClass::kWhiteSpace};

// Bit `cls` of entry `ch`: classHas(cls, ch), for every 8-bit character.
constexpr std::array<uint16_t, 256> kCharClasses = [] {
  std::array<uint16_t, 256> t{};
  for (int32_t ch = 1; ch < 256; ++ch)
    for (MifCharClass cls : kTabledClasses)
      if (classHas(cls, ch)) t[ch] = static_cast<uint16_t>(t[ch] | 1u << static_cast<int>(cls));
  return t;
}();

// MifLexCharIs, inline for the scanner.
inline int16_t charIs(MifCharClass cls, int32_t ch) {
  if (ch < 0) return 0;
  if (cls == MifCharClass::kAny) return 1;
  if (cls == MifCharClass::kStringChar && MifCtx().src.width == 2) return 1;
  if (ch == 0 || ch > 255) return 0;
  return static_cast<int16_t>(kCharClasses[ch] >> static_cast<int>(cls) & 1u);
}


bool identPart(uint8_t b) {
  return (kCharClasses[b] >> static_cast<int>(MifCharClass::kIdentPart) & 1u) != 0;
}
bool whiteSpace(uint8_t b) {
  return (kCharClasses[b] >> static_cast<int>(MifCharClass::kWhiteSpace) & 1u) != 0;
}

// Identifiers and numbers of an 8-bit source whose rest lies in the
// buffered block: `first` was just read, and the bytes after it that
// `part` accepts, up to a byte it refuses that is no carriage return, are
// taken straight from the block into the token. The refused byte is left
// unread, where reading it and stepping back (the slow path) leaves the
// position and column too. Null, with nothing moved, when the run does
// not end inside the block; `refuse` may veto the stop byte (it then
// takes the slow path, which handles it).
template <typename Part, typename Refuse>
MifScanToken* lexWordFromBlock(int32_t first, MifScanKind kind, Part part, Refuse refuse) {
  MifLexState& s = state();
  MifSrcState& src = MifCtx().src;
  uint32_t n;
  const uint8_t* run = MifSrcRun(src, &n);
  uint32_t j = 0;
  while (j < n && part(run[j])) ++j;
  if (j == n || run[j] == kMifSrcCarriageReturn || refuse(run[j], j)) return nullptr;
  uint32_t column = s.column;
  uint32_t keep = std::min<uint32_t>(j + 1, kMifTokenTextSize - s.width);
  s.token.text[0] = static_cast<uint8_t>(first);
  if (keep > 1) std::memcpy(s.token.text + 1, run, keep - 1);
  s.textLength = keep;
  MifSrcTakeRun(src, j);
  s.column = column + j;
  return lexFinish(kind, column);
}

// White space of an 8-bit source from the buffered block: `ch` is a
// white-space character just read; returns the first character after the
// run, read, as lexRunWhile would. Falls back to it at a carriage return
// or the block's end.
int32_t lexSpace(int32_t ch) {
  MifLexState& s = state();
  MifSrcState& src = MifCtx().src;
  uint32_t column = s.column;
  uint32_t line = s.line;
  uint32_t n;
  const uint8_t* run = MifSrcRun(src, &n);
  if (ch == '\n') {
    ++line;
    column = 0;
  }
  uint32_t j = 0;
  for (; j < n; ++j) {
    uint8_t b = run[j];
    if (b == kMifSrcCarriageReturn) break;
    ++column;
    if (!whiteSpace(b)) {
      MifSrcTakeRun(src, j + 1);
      s.column = column;
      s.line = line;
      return b;
    }
    if (b == '\n') {
      ++line;
      column = 0;
    }
  }
  MifSrcTakeRun(src, j);
  s.column = column;
  s.line = line;
  return lexRunWhile(
      lexRead(), [](int32_t c) { return charIs(MifCharClass::kWhiteSpace, c) != 0; },
      [&s](int32_t c) {
        if (c == '\n') {
          ++s.line;
          s.column = 0;
        }
      });
}

// A string's plain characters of an 8-bit source from the buffered block:
// `ch` was just read; returns the first character that is not one (a
// quote, a backslash, a character strings may not hold, the end of the
// file), read, as lexRunWhile with lexAppendStringChar would.
int32_t lexStringRun(int32_t ch) {
  auto plain = [](int32_t c) {
    return c != '"' && c != '\\' && charIs(MifCharClass::kStringChar, c) != 0;
  };
  if (!plain(ch)) return ch;
  lexAppendStringChar(static_cast<uint32_t>(ch));
  MifLexState& s = state();
  MifSrcState& src = MifCtx().src;
  uint32_t n;
  const uint8_t* run = MifSrcRun(src, &n);
  uint32_t j = 0;
  while (j < n && plain(run[j])) ++j;  // stops at a carriage return too
  uint32_t room = kStringBytes8Bit - std::min(s.textLength, kStringBytes8Bit);
  uint32_t copy = std::min(j, room);
  if (copy > 0) std::memcpy(s.token.text + s.textLength, run, copy);
  s.textLength += copy;
  s.column += j;
  if (j < n && run[j] != kMifSrcCarriageReturn) {
    MifSrcTakeRun(src, j + 1);
    s.column += 1;
    return run[j];
  }
  MifSrcTakeRun(src, j);
  return lexRunWhile(lexRead(), plain, [](int32_t c) { lexAppendStringChar(static_cast<uint32_t>(c)); });
}

// ---- The straight scan of an 8-bit source --------------------------------
// What a byte at the start of a token is to lexScanBlock: the order of the
// tests of the general scanner's kStart, folded into one table. Bytes of
// kByteOther (NUL, Ctrl-Z, bytes no token starts with) are left to the
// general scanner.
enum ByteKind : uint8_t {
  kByteOther = 0,
  kByteSpace,
  kByteLineFeed,
  kByteCarriageReturn,
  kByteSlash,
  kByteIdent,
  kByteQuote,
  kByteDigit,
  kBytePunct,
};

constexpr std::array<uint8_t, 256> kByteKinds = [] {
  std::array<uint8_t, 256> t{};
  for (int32_t ch = 1; ch < 256; ++ch) {
    uint8_t k = kByteOther;
    if (ch == '\n') k = kByteLineFeed;
    else if (ch == kMifSrcCarriageReturn) k = kByteCarriageReturn;
    else if (ch == kCtrlZ) k = kByteOther;
    else if (ch == '/') k = kByteSlash;
    else if (classHas(MifCharClass::kIdentStart, ch)) k = kByteIdent;
    else if (classHas(MifCharClass::kQuote, ch)) k = kByteQuote;
    else if (classHas(MifCharClass::kNumberStart, ch)) k = kByteDigit;
    else if (classHas(MifCharClass::kWhiteSpace, ch)) k = kByteSpace;
    else if (classHas(MifCharClass::kPunctuationStart, ch)) k = kBytePunct;
    t[ch] = k;
  }
  return t;
}();

// A plain character of a string in an 8-bit source: one lexStringRun
// copies (not a quote, a backslash or a byte strings may not hold).
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> t{};
  for (int32_t ch = 1; ch < 256; ++ch)
    t[ch] = ch != '"' && ch != '\\' && classHas(MifCharClass::kStringChar, ch);
  return t;
}();

// The next token of an 8-bit source straight from the buffered block, in
// one pass over its bytes: white space and comments are skipped in a tight
// loop, and an identifier, a decimal or octal number, a string without
// escapes or a punctuation character is cut out when it ends inside the
// block. Anything else (a carriage return inside a token or at its start,
// the block's end, an escape, a hexadecimal number, a byte that is an
// error, Ctrl-Z) returns null, with the read position after the white
// space and whole comments passed so far: the general scanner goes on
// from there exactly as if it had read them itself. Carriage returns in
// white space and comments are passed over as MifSrcGetChar passes over
// them (they count no column).
MifScanToken* lexScanBlock() {
  MifLexState& s = state();
  MifSrcState& src = MifCtx().src;
  uint32_t n;
  const uint8_t* run = MifSrcRun(src, &n);
  uint32_t line = s.line;
  uint32_t column = s.column;
  uint32_t j = 0;  // bytes passed; run[j] is the next byte to read
  auto pass = [&] {
    MifSrcTakeRun(src, j);
    s.line = line;
    s.column = column;
  };
  // The bytes from j up to k are the token's text (cut to the text field).
  auto cutWord = [&](uint32_t k, MifScanKind kind) {
    uint32_t length = std::min<uint32_t>(k - j, kMifTokenTextSize - 1);
    std::memcpy(s.token.text, run + j, length);
    s.textLength = length;
    uint32_t start = column + 1;
    column += k - j;
    j = k;
    pass();
    return lexFinish(kind, start);
  };
  for (;;) {
    if (j >= n) break;
    uint8_t b = run[j];
    switch (kByteKinds[b]) {
      case kByteSpace: {
        uint32_t k = j + 1;
        while (k < n && kByteKinds[run[k]] == kByteSpace) ++k;
        column += k - j;
        j = k;
        continue;
      }
      case kByteLineFeed:
        ++j;
        ++line;
        column = 0;
        continue;
      case kByteCarriageReturn:
        ++j;
        continue;
      case kByteSlash: {
        // A carriage return between two slashes still makes a comment.
        if (j + 1 >= n || run[j + 1] == kMifSrcCarriageReturn) break;
        if (run[j + 1] != '/') {  // a punctuation character
          ++column;
          s.token.text[0] = '/';
          s.textLength = 1;
          j += 1;
          pass();
          return lexFinish(MifScanKind::kPunctuation, column);
        }
        // A comment runs to its line feed, which ends it as white space.
        const void* end = std::memchr(run + j + 2, '\n', n - j - 2);
        if (end == nullptr) break;
        j = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - run) + 1;
        ++line;
        column = 0;
        continue;
      }
      case kByteIdent: {
        uint32_t k = j + 1;
        while (k < n && identPart(run[k])) ++k;
        if (k == n || run[k] == kMifSrcCarriageReturn) break;
        return cutWord(k, MifScanKind::kIdentifier);
      }
      case kByteDigit: {
        uint8_t top = b == '0' ? '7' : '9';
        uint32_t k = j + 1;
        while (k < n && run[k] >= '0' && run[k] <= top) ++k;
        if (k == n || run[k] == kMifSrcCarriageReturn) break;
        if (k == j + 1 && top == '7' && (run[k] == 'x' || run[k] == 'X')) break;
        return cutWord(k, MifScanKind::kNumber);
      }
      case kByteQuote: {
        uint32_t k = j + 1;
        while (k < n && kPlainStringBytes[run[k]]) ++k;
        if (k == n || run[k] != '"') break;
        uint32_t length = std::min(k - j - 1, kStringBytes8Bit);
        std::memcpy(s.token.text, run + j + 1, length);
        s.textLength = length;
        uint32_t start = column + 1;
        column += k + 1 - j;
        j = k + 1;
        pass();
        return lexFinish(MifScanKind::kString, start);
      }
      case kBytePunct:
        ++column;
        s.token.text[0] = b;
        s.textLength = 1;
        j += 1;
        pass();
        return lexFinish(MifScanKind::kPunctuation, column);
      default:
        break;
    }
    break;
  }
  pass();
  return nullptr;
}

}  // namespace

int16_t MifLexCharIs(MifCharClass cls, int32_t ch) { return charIs(cls, ch); }

uint16_t MifLexIsDigit(uint32_t base, int32_t ch) { return digitValue(ch) < base ? 1 : 0; }

MifKeywordId MifLexKeywordId(char* text) {
  if (text == nullptr || text[0] == 0) return MifKeywordId::kNone;
  if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  char* p = text + 1;
  for (; *p != 0; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  std::string_view word(text, static_cast<size_t>(p - text));
  if (word.size() < 2) return MifKeywordId::kNone;  // every keyword has two letters or more
  uint8_t slot = kKeywordBySlot[keywordHash(word)];
  if (slot == 0 || kKeywords[slot - 1].text != word) return MifKeywordId::kNone;
  return kKeywords[slot - 1].id;
}

const char* MifLexEnvName(uint16_t id) {
  if (id <= kMifEnvKeywordBase || id > kMifEnvKeywordBase + kMifEnvCount) return nullptr;
  return kEnvNames[id - kMifEnvKeywordBase - 1];
}

void MifLexReset() {
  MifLexState& s = state();
  s.state = kStart;
  s.line = 0;
  s.column = 0;
}

MifScanToken* MifLexScan() {
  MifLexState& s = state();
  if (s.state == kEof) return lexEofToken();
  s.width = MifSrcCharWidth();
  if (s.line == 0 && s.column == 0) {
    s.escapeLimit = kEscapeLimit8Bit;
    if (MifSrcIsUcs2()) {
      (void)lexRead();  // the byte-order mark
      s.escapeLimit = kEscapeLimitUcs2;
    }
    s.line = 1;
  }
  s.state = kStart;
  if (s.width == 1) {
    MifScanToken* t = lexScanBlock();
    if (t != nullptr) return t;
  }
  int32_t ch = lexRead();
  for (;;) {
    switch (s.state) {
      case kStart: {
        // charIs of each class below, from one look at the table.
        uint32_t bits = ch > 0 && ch < 256 ? kCharClasses[ch] : 0;
        auto is = [bits](MifCharClass cls) { return (bits >> static_cast<int>(cls) & 1u) != 0; };
        if (ch == '/') {
          if (lexRead() == '/') {
            s.state = kComment;
            ch = lexRead();
          } else {
            lexUnget();
            s.state = kPunct;
            ch = '/';
          }
        } else if (is(MifCharClass::kIdentStart)) {
          s.state = kIdentStart;
        } else if (is(MifCharClass::kQuote)) {
          s.state = kStringStart;
        } else if (is(MifCharClass::kNumberStart)) {
          s.state = kNumberStart;
        } else if (is(MifCharClass::kWhiteSpace)) {
          s.state = kSpace;
        } else if (ch == kMifSrcEof || ch == kCtrlZ) {
          s.state = kEof;
        } else if (is(MifCharClass::kPunctuationStart)) {
          s.state = kPunct;
        } else {
          lexError(kErrBadChar);
          ch = lexRead();
        }
        break;
      }
      case kComment:
        ch = lexRunWhile(
            ch, [](int32_t c) { return c != '\n' && c != kMifSrcEof; }, [](int32_t) {});
        s.state = kSpace;
        break;
      case kSpace:
        if (s.width == 1 && charIs(MifCharClass::kWhiteSpace, ch)) {
          ch = lexSpace(ch);
          s.state = kStart;
          break;
        }
        ch = lexRunWhile(
            ch, [](int32_t c) { return charIs(MifCharClass::kWhiteSpace, c) != 0; },
            [&s](int32_t c) {
              if (c == '\n') {
                ++s.line;
                s.column = 0;
              }
            });
        s.state = kStart;
        break;
      case kIdentStart:
        if (s.width == 1) {
          MifScanToken* t = lexWordFromBlock(
              ch, MifScanKind::kIdentifier, identPart, [](uint8_t, uint32_t) { return false; });
          if (t != nullptr) return t;
        }
        s.tokenColumn = s.column;
        s.textLength = 0;
        lexAppendNarrow(ch);
        s.state = kIdent;
        ch = lexRead();
        break;
      case kIdent:
        (void)lexRunWhile(
            ch, [](int32_t c) { return charIs(MifCharClass::kIdentPart, c) != 0; }, lexAppendNarrow);
        lexUnget();
        return lexFinish(MifScanKind::kIdentifier, s.tokenColumn);
      case kStringStart:
        s.tokenColumn = s.column;
        s.textLength = 0;
        s.state = kString;
        ch = lexRead();
        break;
      case kString:
        if (s.width == 1) {
          ch = lexStringRun(ch);
        } else {
          ch = lexRunWhile(
              ch,
              [](int32_t c) {
                return !charIs(MifCharClass::kQuote, c) && c != '\\' &&
                       charIs(MifCharClass::kStringChar, c) != 0;
              },
              [](int32_t c) { lexAppendStringChar(static_cast<uint32_t>(c)); });
        }
        if (charIs(MifCharClass::kQuote, ch)) {
          return lexFinish(MifScanKind::kString, s.tokenColumn);
        } else if (ch == '\\') {
          s.escapeColumn = s.column;
          s.state = kEscape;
          ch = lexRead();
        } else if (ch == kMifSrcEof) {
          MifFatal(s.line, s.column, kErrStringEof);
        } else if (ch == '\n') {
          lexError(kErrStringLineFeed);
          s.state = kSpace;
        } else {
          lexError(kErrStringChar);
          ch = lexRead();
        }
        break;
      case kEscape:
        if (!charIs(MifCharClass::kEscape, ch)) {
          lexError(kErrBadEscape);
          s.state = kString;
          ch = lexRead();
        } else if (ch >= '0' && ch <= '7') {
          s.escapeBase = 8;
          s.escapeDigits = 0;
          s.escapeValue = 0;
          s.state = kNumericEscape;
        } else if (ch == 'x' || ch == 'X') {
          s.escapeBase = 16;
          s.escapeDigits = 0;
          s.escapeValue = 0;
          s.state = kNumericEscape;
          ch = lexRead();
        } else if (ch == '8' || ch == '9') {
          lexError(kErrEscapeRange);
          s.state = kString;
          ch = lexRead();
        } else {
          lexAppendStringChar(simpleEscape(ch));
          s.state = kString;
          ch = lexRead();
        }
        break;
      case kNumericEscape: {
        bool take = s.escapeBase == 16
                        ? (charIs(MifCharClass::kHexDigit, ch) && s.escapeDigits <= 2 * s.width)
                        : (ch >= '0' && ch <= '7' && s.escapeDigits <= 3 * s.width);
        if (take) {
          s.escapeValue = s.escapeValue * s.escapeBase + digitValue(ch);
          ++s.escapeDigits;
          ch = lexRead();
        } else {
          if (s.escapeDigits == 0) {
            lexError(kErrEscapeNoDigits);
          } else if (s.escapeValue > s.escapeLimit) {
            MifErrReport(s.line, s.escapeColumn, kErrEscapeRange);
          } else {
            lexAppendStringChar(s.escapeValue);
          }
          s.state = kString;
        }
        break;
      }
      case kNumberStart:
        if (s.width == 1) {
          uint8_t top = ch == '0' ? '7' : '9';
          MifScanToken* t = lexWordFromBlock(
              ch, MifScanKind::kNumber, [top](uint8_t b) { return b >= '0' && b <= top; },
              [top](uint8_t b, uint32_t j) { return j == 0 && top == '7' && (b == 'x' || b == 'X'); });
          if (t != nullptr) return t;
        }
        s.tokenColumn = s.column;
        s.textLength = 0;
        lexAppendNarrow(ch);
        s.numberBase = ch == '0' ? 8 : 10;
        s.numberChars = 1;
        s.state = kNumber;
        ch = lexRead();
        break;
      case kNumber:
        ch = lexRunWhile(
            ch,
            [&s](int32_t c) {
              return charIs(MifCharClass::kNumberPart, c) != 0 && MifLexIsDigit(s.numberBase, c) != 0;
            },
            [&s](int32_t c) {
              lexAppendNarrow(c);
              ++s.numberChars;
            });
        if ((ch == 'x' || ch == 'X') && s.numberChars == 1 && s.numberBase == 8) {
          s.numberBase = 16;
          lexAppendNarrow(ch);
          ++s.numberChars;
          ch = lexRead();
        } else {
          lexUnget();
          return lexFinish(MifScanKind::kNumber, s.tokenColumn);
        }
        break;
      case kPunct:
        s.textLength = 0;
        lexAppendNarrow(ch);
        return lexFinish(MifScanKind::kPunctuation, s.column);
      default:  // kEof
        return lexEofToken();
    }
  }
}

uint16_t MifCheckEncoding(const char* path, const char* charset) {
  constexpr uint16_t kFileError = 525;
  constexpr uint16_t kWrongCharset = 0x6101;
  if (path == nullptr) return kFileError;
  platform::FileHandle h =
      platform::Fs().open(path, platform::FileAccess::kRead, platform::FileDisposition::kOpenExisting, platform::kNewFileMode);
  if (h == platform::kInvalidFile) return kFileError;
  uint8_t mark[2];
  bool read = platform::Fs().read(h, mark, 2) == 2;
  platform::Fs().close(h);
  if (!read) return kFileError;
  bool ucs2 = (mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF);
  auto same = [](const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b) {
      char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
      if (x != *b) return false;
    }
    return *a == *b;
  };
  if (charset != nullptr && same(charset, "unicode") && ucs2) return 0;
  if (charset != nullptr && same(charset, "iso8859-1") && !ucs2) return 0;
  return kWrongCharset;
}
