// The MIF lexer: cuts the open source (mif_source.h) into tokens:
// punctuation characters, identifiers, string literals, numbers and the end
// of the file. It also owns the MIF keyword table, the environment names
// and the character classes the scanner and the token matcher use.
//
// Lexical errors are reported through MifErrReport (3201, 3203, 3204,
// 3301, 3307, 3401, after which scanning goes on; FATAL 4306 for a string
// that runs into the end of the file, which throws MifFatalError). The
// token returned by MifLexScan is the scanner's own and is overwritten by
// the next call. State lives in the compiler context; not thread-safe.
#ifndef SERVICELAYER_MIF_MIF_LEXER_H_
#define SERVICELAYER_MIF_MIF_LEXER_H_

#include <cstdint>

inline constexpr uint32_t kMifTokenTextSize = 508;

enum class MifScanKind : int16_t {
  kPunctuation = 1,
  kIdentifier = 2,
  kString = 3,
  kNumber = 4,
  kEndOfFile = 5,
};

struct MifScanToken {
  uint32_t line;      // from 1
  uint32_t column;    // of the first character; counts bytes in UCS-2
  uint16_t length;    // text bytes and terminator
  MifScanKind kind;
  uint8_t text[kMifTokenTextSize];  // the text and its terminator
};

// Keyword ids of the MIF language. Environment keywords are 1001..1008;
// the environment code of a path is the id minus 1000.
enum class MifKeywordId : uint16_t {
  kNone = 0,
  kAccess = 1,
  kAttribute = 2,
  kClass = 3,
  kComment = 4,
  kComponent = 5,
  kDescription = 6,
  kPragma = 7,
  kEnd = 8,
  kEnumeration = 9,
  kEnv = 10,
  kGroup = 11,
  kId = 12,
  kKey = 13,
  kLanguage = 14,
  kName = 15,
  kPath = 16,
  kStart = 17,
  kStorage = 18,
  kTable = 19,
  kType = 20,
  kValue = 21,
  kDos = 1001,
  kMacos = 1002,
  kOs2 = 1003,
  kUnix = 1004,
  kWin16 = 1005,
  kWin32 = 1006,
  kWin9x = 1007,
  kWinnt = 1008,
};
inline constexpr uint16_t kMifEnvKeywordBase = 1000;
inline constexpr uint32_t kMifEnvCount = 8;

// The character classes of MifLexCharIs.
enum class MifCharClass : int {
  kPunctuationStart = 0,
  kAny = 1,
  kEscape = 2,
  kHexDigit = 3,
  kIdentStart = 4,
  kIdentPart = 5,
  kQuote = 6,
  kStringChar = 7,
  kNumberStart = 8,
  kNumberPart = 9,
  kWhiteSpace = 11,
};

// The next token of the open source; after the end-of-file token every
// further call returns it again.
MifScanToken* MifLexScan();
// The next call of MifLexScan starts a new source.
void MifLexReset();
// 1 when `ch` belongs to the class (kMifSrcEof belongs to none).
[[nodiscard]] int16_t MifLexCharIs(MifCharClass cls, int32_t ch);
// 1 when `ch` is a digit of `base` ('a' and 'A' are 10).
[[nodiscard]] uint16_t MifLexIsDigit(uint32_t base, int32_t ch);
// Rewrites the NUL-terminated identifier `text` in place (first letter
// upper case, the rest lower case) and returns its keyword id, kNone when
// it is none.
MifKeywordId MifLexKeywordId(char* text);
// "DOS" .. "WINNT" for the ids 1001..1008, else null.
[[nodiscard]] const char* MifLexEnvName(uint16_t id);
// Checks the file's byte-order mark against `charset` ("unicode" or
// "iso8859-1", any case): 0 when they agree, 0x6101 when not (or for
// another charset), 525 when the file or its first two bytes cannot be read.
[[nodiscard]] uint16_t MifCheckEncoding(const char* path, const char* charset);

#endif  // SERVICELAYER_MIF_MIF_LEXER_H_
