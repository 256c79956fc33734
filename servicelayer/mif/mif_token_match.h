// Pattern matching over the token table's cursor (mif_token_table.h).
// A pattern has one letter per token: C punctuation character, I
// identifier, K keyword, L string literal, N number; upper case must be
// there, lower case may be. Each letter takes one typed argument (TokArg):
// the character, text or keyword id the token must have, or kTokAny. A
// failed match puts the cursor back where it was; the result still holds
// the tokens examined, the first at entry 0.
//
// TokMatchClauses matches the opening clauses "Keyword = value" of a
// statement in any order and reports their errors with the base of the
// current section (3000 + base + 3, 11, 12, 13, 14, 29); a failed clause
// list skips to the end of the statement (MifSkipToEnd).
//
// Results are the context's static instances, overwritten by the next
// call. TokSkipTo raises FATAL 4406 at the end of the file. Not
// thread-safe.
#ifndef SERVICELAYER_MIF_MIF_TOKEN_MATCH_H_
#define SERVICELAYER_MIF_MIF_TOKEN_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_lexer.h"
#include "servicelayer/mif/mif_token_table.h"

inline constexpr uint32_t kTokMatchMax = 10;

// One argument of a pattern letter.
class TokArg {
 public:
  enum class Kind { kAny, kChar, kText, kKeyword };
  constexpr TokArg(std::nullptr_t) : kind_(Kind::kAny) {}  // NOLINT: any token of the letter's type
  constexpr TokArg(char ch) : kind_(ch == 0 ? Kind::kAny : Kind::kChar), ch_(ch) {}  // NOLINT
  constexpr TokArg(const char* text)  // NOLINT
      : kind_(text == nullptr ? Kind::kAny : Kind::kText), text_(text) {}
  constexpr TokArg(MifKeywordId id)  // NOLINT
      : kind_(id == MifKeywordId::kNone ? Kind::kAny : Kind::kKeyword), id_(id) {}
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  [[nodiscard]] constexpr char ch() const { return ch_; }
  [[nodiscard]] constexpr const char* text() const { return text_; }
  [[nodiscard]] constexpr MifKeywordId id() const { return id_; }

 private:
  Kind kind_;
  char ch_ = 0;
  const char* text_ = nullptr;
  MifKeywordId id_ = MifKeywordId::kNone;
};
inline constexpr TokArg kTokAny{nullptr};

struct TokMatchResult {
  int16_t matched = 0;
  uint16_t count = 0;
  MifToken entries[kTokMatchMax];
};

struct TokClauseResult {
  int16_t matched = 0;
  int16_t count = 0;
  uint16_t index[kTokMatchMax] = {};  // the clause's letter position in the pattern
  MifToken value[kTokMatchMax];        // the clause's value token
};

// A pattern of more than 10 letters, or with fewer arguments than letters,
// returns matched = 0 and touches nothing; an empty one matches at once.
const TokMatchResult& TokMatch(std::string_view pattern, std::initializer_list<TokArg> args);
// From the cursor on, the first place where the pattern matches (the
// first letter's type and value are tested before matching); FATAL 4406 at
// the end of the file.
const TokMatchResult& TokSkipTo(std::string_view pattern, std::initializer_list<TokArg> args);
// One keyword id per letter: I/i a number clause, L/l a string clause.
const TokClauseResult& TokMatchClauses(std::string_view pattern,
                                       std::initializer_list<MifKeywordId> ids);
void TokMatchReset();

const TokMatchResult& TokMatchComma();
const TokMatchResult& TokMatchEquals();
const TokMatchResult& TokMatchOpenBrace();
const TokMatchResult& TokMatchCloseBrace();
const TokMatchResult& TokMatchOpenParen();
const TokMatchResult& TokMatchCloseParen();
const TokMatchResult& TokMatchIdentifier(const char* text);
const TokMatchResult& TokMatchString(const char* text);
const TokMatchResult& TokMatchNumber(const char* text);
const TokMatchResult& TokMatchKeyword(MifKeywordId id);

// Error recovery: skips to "End X" of the current section's statement
// (Attribute, Component, Enumeration, Group, Path); nothing for others.
void MifSkipToEnd();

// The statement the parser is in.
void MifSetSection(MifSection section);
[[nodiscard]] MifSection MifGetSection();

#endif  // SERVICELAYER_MIF_MIF_TOKEN_MATCH_H_
