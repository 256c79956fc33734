/*
 * Matches patterns of typed tokens at the token table's cursor and writes each result into the
 * context's shared result structs, so every call overwrites the one before. TokMatch maps each
 * pattern letter to a token type, tests the current token against that letter's argument and
 * either advances or rewinds. TokSkipTo steps through tokens until a pattern matches, and stops
 * fatally at end of file. TokMatchClauses reads "Keyword = value" clauses through the one-token
 * matchers, reports errors numbered from the current section, and recovers with MifSkipToEnd. The
 * stored section therefore picks both the error numbers and the keyword recovery skips to.
 */
#include "servicelayer/mif/mif_token_match.h"

#include <cstring>

#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_integer.h"

namespace {

constexpr uint16_t kErrSkipEof = 4406;
// Clause error offsets: clauseError adds each one to 3000 plus the current section's base, so with
// a base of 100 a missing "=" reports 3112.
constexpr uint16_t kClauseInvalid = 3;
constexpr uint16_t kClauseMissing = 11;
constexpr uint16_t kClauseNoEquals = 12;
constexpr uint16_t kClauseNoString = 13;
constexpr uint16_t kClauseNoNumber = 14;
constexpr uint16_t kClauseTwice = 29;
// A limit in characters, not bytes: stringChars halves the byte count for a two-byte table.
constexpr uint32_t kClauseStringMax = 256;

MifTokState& state() { return MifCtx().tok; }

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters map to types without regard to case; any other letter gives kNone, which makes TokMatch
// fail without moving the cursor.
TokenType letterType(char letter) {
  switch (lower(letter)) {
    case 'c': return TokenType::kPunctuation;
    case 'i': return TokenType::kIdentifier;
    case 'k': return TokenType::kKeyword;
    case 'l': return TokenType::kString;
    case 'n': return TokenType::kNumber;
    default: return TokenType::kNone;
  }
}

// In a two-byte table, each little-endian unit is compared with one byte of `text`, and the loop
// ends at the first mismatch or the shared terminator. For example, "ab" matches the bytes
// 'a',0,'b',0,0,0.
bool stringEquals(const MifToken& tok, const char* text) {
  const uint8_t* t = TokGetText(tok);
  if (TokTableCharWidth() == 1) return std::strcmp(reinterpret_cast<const char*>(t), text) == 0;
  size_t i = 0;
  for (;; ++i) {
    uint16_t unit = static_cast<uint16_t>(t[2 * i] | (t[2 * i + 1] << 8));
    auto want = static_cast<uint8_t>(text[i]);
    if (unit != want) return false;
    if (unit == 0) return true;
  }
}

// The token's type must equal the letter's type first. After that, an argument whose kind does not
// suit the type never fits; for example, a char argument on a keyword letter fails. Punctuation is
// compared by its first byte only.
bool tokenFits(TokenType type, const TokArg& arg, const MifToken& tok) {
  if (tok.type != type) return false;
  if (arg.kind() == TokArg::Kind::kAny) return true;
  switch (type) {
    case TokenType::kPunctuation:
      return arg.kind() == TokArg::Kind::kChar && TokFirstByte(tok) == static_cast<uint8_t>(arg.ch());
    case TokenType::kKeyword:
      return arg.kind() == TokArg::Kind::kKeyword && tok.keyword == arg.id();
    case TokenType::kString:
      return arg.kind() == TokArg::Kind::kText && stringEquals(tok, arg.text());
    case TokenType::kIdentifier:
    case TokenType::kNumber:
      return arg.kind() == TokArg::Kind::kText &&
             std::strcmp(reinterpret_cast<const char*>(TokGetText(tok)), arg.text()) == 0;
    default:
      return false;
  }
}

void clauseError(const MifToken& at, uint16_t n) {
  MifErrReport(at.line, at.column,
               static_cast<uint16_t>(3000 + MifSectionBase(MifGetSection()) + n));
}

// Characters of a string token's text.
uint32_t stringChars(const MifToken& tok) {
  // The terminator is excluded, so a two-byte "abc" whose length is 8 gives 6 bytes, which is 3
  // characters.
  uint32_t cb = TokStringTextBytes(tok);
  return TokTableCharWidth() == 2 ? cb / 2 : cb;
}

// A pattern of one letter: the token is tested in place and the cursor
// moves only when it fits, which leaves what the general walk leaves.
const TokMatchResult& matchOne(TokenType type, bool must, const TokArg& arg) {
  TokMatchResult& r = state().match;
  const MifToken& tok = TokCurrent();
  bool fits = tokenFits(type, arg, tok);
  // An optional letter always matches. Entry 0 also records a required token that failed, so
  // callers such as TokMatchClauses can report the error at that token's position.
  r.matched = fits || !must ? 1 : 0;
  r.count = 0;
  if (must || fits) r.entries[r.count++] = tok;
  if (fits) TokNext();
  return r;
}

}  // namespace

const TokMatchResult& TokMatch(std::string_view pattern, std::initializer_list<TokArg> args) {
  TokMatchResult& r = state().match;
  r.matched = 1;
  r.count = 0;
  if (pattern.empty()) return r;
  if (pattern.size() > kTokMatchMax || args.size() < pattern.size()) {
    r.matched = 0;
    return r;
  }
  // A single letter needs no mark or rewind, because the cursor moves only on a fit.
  if (pattern.size() == 1) {
    TokenType type = letterType(pattern[0]);
    if (type == TokenType::kNone) {
      r.matched = 0;
      return r;
    }
    return matchOne(type, isUpper(pattern[0]), *args.begin());
  }
  // The mark lets any failure below put the cursor back where it was.
  TokMark saved = TokMarkPos();
  // The token at the cursor, read in place; copied only into the result.
  const MifToken* tok = &TokCurrent();
  const TokArg* arg = args.begin();
  for (char letter : pattern) {
    TokenType type = letterType(letter);
    if (type == TokenType::kNone) {
      TokRewind(saved);
      r.matched = 0;
      return r;
    }
    // Arguments advance once per letter, so the n-th argument belongs to the n-th letter; extra
    // arguments are ignored.
    bool fits = tokenFits(type, *arg++, *tok);
    bool must = isUpper(letter);
    // An optional letter that does not fit is neither recorded nor consumed, so the next letter
    // tests the same token.
    if (must || fits) {
      r.entries[r.count++] = *tok;
      tok = &TokNext();
    }
    if (must && !fits) {
      TokRewind(saved);
      r.matched = 0;
      return r;
    }
  }
  return r;
}

const TokMatchResult& TokSkipTo(std::string_view pattern, std::initializer_list<TokArg> args) {
  TokenType first = pattern.empty() ? TokenType::kNone : letterType(pattern[0]);
  for (;;) {
    const MifToken& tok = TokCurrent();
    if (tok.type == TokenType::kEndOfFile) MifFatal(tok.line, tok.column, kErrSkipEof);
    // This pretest applies even when the first letter is lower case, so a position where the
    // optional first token is absent is never tried.
    if (args.size() > 0 && tokenFits(first, *args.begin(), tok)) {
      const TokMatchResult& r = TokMatch(pattern, args);
      if (r.matched) return r;
    }
    TokNext();
  }
}

const TokClauseResult& TokMatchClauses(std::string_view pattern,
                                       std::initializer_list<MifKeywordId> ids) {
  TokClauseResult& r = state().clauses;
  r.matched = 0;
  r.count = 0;
  if (pattern.size() > kTokMatchMax || ids.size() < pattern.size()) return r;
  // Indexed by letter position; a keyword seen a second time gives offset 29.
  bool seen[kTokMatchMax] = {};
  // Steps back one token and skips to the statement's end. The result's count keeps the clauses
  // already read, but matched is 0.
  auto fail = [&r]() -> const TokClauseResult& {
    TokPrev();
    MifSkipToEnd();
    r.matched = 0;
    return r;
  };
  for (;;) {
    size_t found = pattern.size();
    MifToken keyword;
    // The first id in pattern order whose keyword stands at the cursor wins. When none matches,
    // the clause list ends.
    for (size_t i = 0; i < pattern.size(); ++i) {
      const TokMatchResult& m = TokMatchKeyword(ids.begin()[i]);
      if (m.matched) {
        found = i;
        keyword = m.entries[0];
        break;
      }
    }
    if (found == pattern.size()) break;
    if (seen[found]) {
      clauseError(keyword, kClauseTwice);
      return fail();
    }
    const TokMatchResult& eq = TokMatchEquals();
    if (!eq.matched) {
      clauseError(eq.entries[0], kClauseNoEquals);
      return fail();
    }
    MifToken value;
    if (lower(pattern[found]) == 'i') {
      const TokMatchResult& m = TokMatchNumber(nullptr);
      if (!m.matched) {
        clauseError(m.entries[0], kClauseNoNumber);
        return fail();
      }
      value = m.entries[0];
      uint32_t n;
      // The number must parse and be nonzero, so "0" is reported as invalid (offset 3).
      if (!MifParseIntegerChecked(reinterpret_cast<const char*>(TokGetText(value)), &n) || n == 0) {
        clauseError(value, kClauseInvalid);
        return fail();
      }
    } else {
      const TokMatchResult& m = TokMatchString(nullptr);
      if (!m.matched) {
        clauseError(m.entries[0], kClauseNoString);
        return fail();
      }
      value = m.entries[0];
      uint32_t chars = stringChars(value);
      // An empty string has 0 characters and is reported as invalid, just like one longer than 256
      // characters.
      if (chars < 1 || chars > kClauseStringMax) {
        clauseError(value, kClauseInvalid);
        return fail();
      }
    }
    // Clauses are stored in source order; index maps each one back to its letter.
    r.index[r.count] = static_cast<uint16_t>(found);
    r.value[r.count] = value;
    ++r.count;
    seen[found] = true;
  }
  // A required clause that is absent is reported at the token after the last clause read.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (isUpper(pattern[i]) && !seen[i]) {
      clauseError(TokCurrent(), kClauseMissing);
      return fail();
    }
  }
  r.matched = 1;
  return r;
}

void TokMatchReset() {
  TokMatchResult& r = state().match;
  r.matched = 0;
  r.count = 0;
}

const TokMatchResult& TokMatchComma() { return matchOne(TokenType::kPunctuation, true, ','); }
const TokMatchResult& TokMatchEquals() { return matchOne(TokenType::kPunctuation, true, '='); }
const TokMatchResult& TokMatchOpenBrace() { return matchOne(TokenType::kPunctuation, true, '{'); }
const TokMatchResult& TokMatchCloseBrace() { return matchOne(TokenType::kPunctuation, true, '}'); }
const TokMatchResult& TokMatchOpenParen() { return matchOne(TokenType::kPunctuation, true, '('); }
const TokMatchResult& TokMatchCloseParen() { return matchOne(TokenType::kPunctuation, true, ')'); }
const TokMatchResult& TokMatchIdentifier(const char* text) {
  return matchOne(TokenType::kIdentifier, true, text);
}
const TokMatchResult& TokMatchString(const char* text) { return matchOne(TokenType::kString, true, text); }
const TokMatchResult& TokMatchNumber(const char* text) { return matchOne(TokenType::kNumber, true, text); }
const TokMatchResult& TokMatchKeyword(MifKeywordId id) { return matchOne(TokenType::kKeyword, true, id); }

void MifSkipToEnd() {
  MifKeywordId target;
  switch (MifGetSection()) {
    case MifSection::kAttribute: target = MifKeywordId::kAttribute; break;
    case MifSection::kComponent: target = MifKeywordId::kComponent; break;
    case MifSection::kEnumeration: target = MifKeywordId::kEnumeration; break;
    case MifSection::kGroup: target = MifKeywordId::kGroup; break;
    case MifSection::kPath: target = MifKeywordId::kPath; break;
    default: return;
  }
  // Searches for "End" followed by the section's keyword; reaching end of file here is fatal.
  TokSkipTo("KK", {MifKeywordId::kEnd, target});
}

void MifSetSection(MifSection section) { MifCtx().parse.section = section; }

MifSection MifGetSection() { return MifCtx().parse.section; }
