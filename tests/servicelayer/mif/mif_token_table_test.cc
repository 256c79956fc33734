/*
 * Builds a token table from a small source and checks it through the cursor calls: the start
 * record's place in the header, the chain of records walked with TokNext and TokPrev, joined and
 * cut string texts, severities of scan errors, and the pattern, skip and clause matchers. Each
 * test holds the global lock and builds its own table; the table and the error file stay open
 * after a build, so the cursor calls and the matchers work on the table just built. The error file
 * must be closed before its lines are read.
 */
#include "servicelayer/mif/mif_token_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_source.h"
#include "servicelayer/mif/mif_token_match.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/mif/mif_test_util.h"

namespace {

using miftest::Encoding;

class MifTokenTableTest : public ::testing::Test {
 protected:
  void SetUp() override { MifCompilerReset(); }
  void TearDown() override { MifCompilerReset(); }

  // Returns TokTableBuild's severity; only the source is closed, so the cursor sits on the start
  // record of an open table.
  int16_t Build(const std::string& text, Encoding enc = Encoding::k8Bit) {
    MifCompilerReset();
    miftest::WriteSource("tok.mif", miftest::Encode(text, enc));
    EXPECT_EQ(0, MifErrFileOpen("tok.err"));
    EXPECT_EQ(0, MifSrcOpen("tok.mif"));
    EXPECT_EQ(0, TokTableOpen("tok.tok"));
    int16_t rc = TokTableBuild();
    MifSrcClose();
    return rc;
  }

  // The types of the chain after the start record, up to the end of file.
  std::vector<TokenType> Types() {
    std::vector<TokenType> out;
    // The walk starts at the record after the current one, so the current record is left out, and
    // the saved position puts the cursor back for the checks that follow.
    DbRef saved = TokSavePos();
    for (const MifToken* t = &TokNext(); ; t = &TokNext()) {
      out.push_back(t->type);
      if (t->type == TokenType::kEndOfFile) break;
    }
    TokSetPos(saved);
    return out;
  }

  static std::string Text(const MifToken& t) {
    // Reads up to the first NUL byte, so a UCS-2 text comes back as only its first letter.
    return reinterpret_cast<const char*>(TokGetText(t));
  }
};

TEST_F(MifTokenTableTest, ChainHeaderAndRecords) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, Build("Start Component\n  Name = \"Box\" 12 , Read-Only"));
  EXPECT_EQ(kPfTokenTableVersion, PfGetVersion(TokTableFile()));
  EXPECT_EQ(0, std::strncmp(kTokTableText, PfGetHeaderText(TokTableFile()), 80));
  uint32_t startPage = 0;
  uint16_t startOffset = 0;
  ASSERT_EQ(kPfOk, PfHeaderGet32(TokTableFile(), kTokHdrStartPage, &startPage));
  ASSERT_EQ(kPfOk, PfHeaderGet16(TokTableFile(), kTokHdrStartOffset, &startOffset));
  // The header's start page and offset name the start record, which is the first record of page 1.
  EXPECT_EQ((DbRef{startPage, startOffset}), TokSavePos());
  EXPECT_EQ((DbRef{1, 0}), TokSavePos());
  EXPECT_EQ(TokenType::kStart, TokCurrent().type);

  using T = TokenType;
  // "Start", "Component" and "Name" are keywords, "=" and "," are punctuation, and "Read-Only" is
  // one identifier.
  EXPECT_EQ(std::vector<T>({T::kKeyword, T::kKeyword, T::kKeyword, T::kPunctuation, T::kString,
                            T::kNumber, T::kPunctuation, T::kIdentifier, T::kEndOfFile}),
            Types());
  const MifToken& start = TokNext();
  EXPECT_EQ(MifKeywordId::kStart, start.keyword);
  EXPECT_EQ(1u, start.line);
  EXPECT_FALSE(DbRefIsSet(start.text));
  TokNext();
  const MifToken name = TokNext();
  EXPECT_EQ(MifKeywordId::kName, name.keyword);
  EXPECT_EQ(2u, name.line);
  EXPECT_EQ(3u, name.column);
  TokNext();
  const MifToken str = TokNext();
  EXPECT_EQ("Box", Text(str));
  // A string's length counts its bytes plus one terminator: "Box" is 3 + 1 = 4.
  EXPECT_EQ(4, str.length);
  EXPECT_EQ("12", Text(TokNext()));
  EXPECT_EQ(",", Text(TokNext()));
  // The expected texts show that identifiers are kept with a capital first letter and the rest in
  // lower case.
  EXPECT_EQ("Read-only", Text(TokNext()));
  const MifToken eof = TokNext();
  EXPECT_EQ(TokenType::kEndOfFile, eof.type);
  EXPECT_EQ(eof.number, TokNext().number);  // the cursor stays
  // At the end of file TokNext keeps returning the end-of-file record, yet one TokPrev still
  // reaches the identifier before it.
  TokPrev();
  EXPECT_EQ(TokenType::kIdentifier, TokCurrent().type);
  EXPECT_GT(eof.number, start.number);
}

TEST_F(MifTokenTableTest, AdjacentStringsJoin) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, Build("\"ab\"\n\"cd\" \"ef\" x \"g\""));
  using T = TokenType;
  // Strings split only by blanks or line ends make one token; the identifier x ends the join, so
  // "g" is a token of its own.
  EXPECT_EQ(std::vector<T>({T::kString, T::kIdentifier, T::kString, T::kEndOfFile}), Types());
  const MifToken s = TokNext();
  EXPECT_EQ("abcdef", Text(s));
  EXPECT_EQ(7, s.length);
  // The text bytes are the length minus the terminator, 7 - 1 = 6, and the counted string holds
  // the same count in its first 4 bytes.
  EXPECT_EQ(6u, TokStringTextBytes(s));
  const uint8_t* counted = TokGetString(s.text);
  ASSERT_NE(nullptr, counted);
  EXPECT_EQ(6u, bytes::Get32(counted));
  EXPECT_EQ(0, std::memcmp(counted + 4, "abcdef", 6));
  EXPECT_EQ("X", Text(TokNext()));  // the record after the joined text is intact
  EXPECT_EQ("g", Text(TokNext()));
}

TEST_F(MifTokenTableTest, LongJoinedStringsSpillOverPages) {
  OsGlobalLockGuard lock;
  std::string source;
  std::string whole;
  for (int i = 0; i < 5; ++i) {
    std::string part(300, static_cast<char>('a' + i));
    source += "\"" + part + "\"\n";
    whole += part;
  }
  source += "after";
  ASSERT_EQ(0, Build(source));
  const MifToken s = TokNext();
  // Five texts of 300 bytes give 1500 bytes, plus 1 for the terminator.
  EXPECT_EQ(1501, s.length);
  EXPECT_EQ(whole.substr(0, 508), Text(s));
  DbRef ref = s.text;
  uint8_t buffer[kMifTokenTextSize + 2];
  // TokReadText returns 1 while more text follows; the first call gives the same 508 bytes that
  // the record holds.
  EXPECT_EQ(1, TokReadText(buffer, &ref));
  EXPECT_EQ(1, TokReadText(buffer, &ref));
  EXPECT_EQ(whole.substr(508, 508), reinterpret_cast<char*>(buffer));
  // The third piece is the last: 1500 - 2 * 508 = 484 bytes, and 0 marks the end.
  EXPECT_EQ(0, TokReadText(buffer, &ref));
  EXPECT_EQ(whole.substr(1016), reinterpret_cast<char*>(buffer));
  // The counted string holds only the first 508 bytes of the text, not all 1500.
  EXPECT_EQ(508u, bytes::Get32(TokGetString(s.text)));
  EXPECT_EQ("After", Text(TokNext()));
  EXPECT_EQ(TokenType::kEndOfFile, TokNext().type);
}

TEST_F(MifTokenTableTest, UcsStringsJoinAndCutAt254Characters) {
  OsGlobalLockGuard lock;
  std::string a(200, 'a'), b(200, 'b');
  ASSERT_EQ(0, Build("\"" + a + "\" \"" + b + "\" z", Encoding::kUcs2Le));
  const MifToken s = TokNext();
  // Two UCS-2 texts of 200 letters give 800 bytes, plus a 2-byte terminator.
  EXPECT_EQ(802, s.length);
  EXPECT_EQ(800u, TokStringTextBytes(s));
  const uint8_t* counted = TokGetString(s.text);
  // The counted text is cut at 508 bytes, which is 254 UCS-2 units: 200 of 'a' and then 54 of 'b'.
  ASSERT_EQ(508u, bytes::Get32(counted));
  EXPECT_EQ('b', counted[4 + 2 * 200]);
  EXPECT_EQ(0, counted[4 + 2 * 200 + 1]);
  EXPECT_EQ("Z", Text(TokNext()));
}

TEST_F(MifTokenTableTest, JoinedLengthNeverWraps) {
  OsGlobalLockGuard lock;
  std::string source;
  for (int i = 0; i < 140; ++i) source += "\"" + std::string(500, 'q') + "\"";
  source += " tail";
  ASSERT_EQ(0, Build(source));
  const MifToken s = TokNext();
  // 140 * 500 = 70000 bytes do not fit in 16 bits, so the length stops at 0xFFFF, and the text
  // bytes at one less.
  EXPECT_EQ(0xFFFF, s.length);
  EXPECT_EQ(0xFFFEu, TokStringTextBytes(s));
  EXPECT_EQ("Tail", Text(TokNext()));
}

TEST_F(MifTokenTableTest, FatalScanEndsTheBuild) {
  OsGlobalLockGuard lock;
  EXPECT_EQ(kMifFatalResult, Build("a \"open"));
  MifErrFileClose();
  EXPECT_EQ(std::vector<std::string>({"FATAL: 4306 (1, 8) "}), miftest::ErrLines("tok.err"));
}

TEST_F(MifTokenTableTest, UnreadableRecordsAreFatal) {
  OsGlobalLockGuard lock;
  // Reading a record with no table throws, and records a fatal severity and error 900; reading an
  // unset reference gives a null record.
  EXPECT_THROW((void)TokCurrent(), MifFatalError);  // no table at all
  EXPECT_EQ(4000, MifErrGetMaxSeverity());
  EXPECT_EQ(900, MifErrGetLast());
  EXPECT_EQ(nullptr, TokReadRecord(kDbRefNone));
}

TEST_F(MifTokenTableTest, ScanErrorsGiveTheirSeverity) {
  OsGlobalLockGuard lock;
  // A control byte makes a scan error of severity 3000, and the build returns it.
  EXPECT_EQ(3000, Build("a \x01 b"));
}

TEST_F(MifTokenTableTest, MatchOptionalAndMandatoryLetters) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, Build("Language = \"en|US|\" Start Component"));
  TokNext();
  DbRef at = TokSavePos();
  // Lower-case letters are optional and upper-case ones mandatory; K matches a keyword and C a
  // character, and count tells how many letters matched.
  const TokMatchResult& kc = TokMatch("kc", {MifKeywordId::kLanguage, '='});
  EXPECT_EQ(1, kc.matched);
  EXPECT_EQ(2, kc.count);
  // The cursor is now on the string, so both optional letters fail: the match still holds, with a
  // count of 0.
  const TokMatchResult& again = TokMatch("kc", {MifKeywordId::kLanguage, '='});
  EXPECT_EQ(1, again.matched);
  EXPECT_EQ(0, again.count);
  TokSetPos(at);
  // Optional letters matched, then a mandatory one failed: all the way back.
  const TokMatchResult& r = TokMatch("kcN", {MifKeywordId::kLanguage, '=', nullptr});
  // On failure the count still covers the letters tried, the entries still hold what was matched,
  // and the cursor goes back to where it was.
  EXPECT_EQ(0, r.matched);
  EXPECT_EQ(3, r.count);
  EXPECT_EQ(MifKeywordId::kLanguage, r.entries[0].keyword);
  EXPECT_EQ(at, TokSavePos());
  EXPECT_EQ(0, TokMatch("KCLKKK", {MifKeywordId::kLanguage, '=', nullptr, MifKeywordId::kStart,
                                   MifKeywordId::kComponent, MifKeywordId::kEnd}).matched);
  EXPECT_EQ(at, TokSavePos());
  // With a text, L matches only that exact string; with a null pointer, any string. The match
  // leaves the cursor after the last token.
  EXPECT_EQ(1, TokMatch("KCLKK", {MifKeywordId::kLanguage, '=', "en|US|", MifKeywordId::kStart,
                                  MifKeywordId::kComponent}).matched);
  EXPECT_EQ(TokenType::kEndOfFile, TokCurrent().type);
  TokSetPos(at);
  // The string compare is case-sensitive: "en|us|" fails against "en|US|".
  EXPECT_EQ(0, TokMatch("KCL", {MifKeywordId::kLanguage, '=', "en|us|"}).matched);
  EXPECT_EQ(0, TokMatch("KKKKKKKKKKK", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr}).matched);
  // The pattern fails when it has more letters than arguments, when a letter is unknown, and with
  // eleven letters here; an empty pattern matches.
  EXPECT_EQ(0, TokMatch("KC", {MifKeywordId::kLanguage}).matched);  // too few arguments
  EXPECT_EQ(0, TokMatch("Q", {nullptr}).matched);
  EXPECT_EQ(1, TokMatch("", {}).matched);
}

TEST_F(MifTokenTableTest, UcsStringMatchComparesUnits) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, Build("\"abc\" x", Encoding::kUcs2Le));
  TokNext();
  // A UCS-2 string matches only a text of the same length: neither a prefix nor a longer text
  // matches.
  EXPECT_EQ(0, TokMatchString("ab").matched);
  EXPECT_EQ(0, TokMatchString("abcd").matched);
  EXPECT_EQ(1, TokMatchString("abc").matched);
  EXPECT_EQ(1, TokMatchIdentifier("X").matched);
}

TEST_F(MifTokenTableTest, SkipToFindsThePatternOrIsFatal) {
  OsGlobalLockGuard lock;
  ASSERT_EQ(0, Build("a End b End Group c"));
  TokNext();
  // The first "End" is not followed by "Group", so the skip goes on to the full sequence and
  // leaves the cursor after it.
  const TokMatchResult& r = TokSkipTo("KK", {MifKeywordId::kEnd, MifKeywordId::kGroup});
  EXPECT_EQ(1, r.matched);
  EXPECT_EQ("C", Text(TokCurrent()));
  // If the sequence never comes, the skip throws at fatal severity instead of stopping at the end
  // of file.
  EXPECT_THROW(TokSkipTo("KK", {MifKeywordId::kEnd, MifKeywordId::kTable}), MifFatalError);
  EXPECT_EQ(4000, MifErrGetMaxSeverity());
}

struct ClauseCase {
  const char* source;
  int16_t matched;
  std::vector<std::string> errors;
  std::vector<uint16_t> indexes;
};

// In the "LiL" pattern, i is an optional clause with a number and each L a mandatory clause with a
// string. The clauses may come in any order, and index lists their argument positions in the order
// they appeared. Each error's column is traced on the source: 12 is the second Name, 19 the "End"
// where Class is missing, 7 the string where "=" is missing. Id values 0 and 2^32 and an empty
// Class string all give 3703.
TEST_F(MifTokenTableTest, ClauseLists) {
  OsGlobalLockGuard lock;
  const ClauseCase cases[] = {
      {"Class = \"a|b|c\" Id = 3 Name = \"n\" X", 1, {}, {0, 1, 2}},
      {"Name = \"n\" Class = \"c\" X", 1, {}, {2, 0}},
      {"Id = 0x10 Name = \"n\" Class = \"c\" X", 1, {}, {1, 2, 0}},
      {"Name = \"n\" Name = \"m\" End Group", 0, {"ERROR: 3729 (1, 12) "}, {}},
      {"Name = \"n\" Id = 2 End Group", 0, {"ERROR: 3711 (1, 19) "}, {}},
      {"Class \"c\" End Group", 0, {"ERROR: 3712 (1, 7) "}, {}},
      {"Class = 5 End Group", 0, {"ERROR: 3713 (1, 9) "}, {}},
      {"Id = \"5\" End Group", 0, {"ERROR: 3714 (1, 6) "}, {}},
      {"Id = 0 End Group", 0, {"ERROR: 3703 (1, 6) "}, {}},
      {"Id = 4294967296 End Group", 0, {"ERROR: 3703 (1, 6) "}, {}},
      {"Class = \"\" End Group", 0, {"ERROR: 3703 (1, 9) "}, {}},
  };
  for (const ClauseCase& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(0, Build(c.source));
    TokNext();
    // The section sets which "End" the recovery looks for after a failed clause; for a group that
    // is "End Group".
    MifSetSection(MifSection::kGroup);
    const TokClauseResult& r = TokMatchClauses(
        "LiL", {MifKeywordId::kClass, MifKeywordId::kId, MifKeywordId::kName});
    EXPECT_EQ(c.matched, r.matched);
    if (r.matched) {
      ASSERT_EQ(c.indexes.size(), static_cast<size_t>(r.count));
      for (size_t i = 0; i < c.indexes.size(); ++i) EXPECT_EQ(c.indexes[i], r.index[i]);
      EXPECT_EQ(TokenType::kIdentifier, TokCurrent().type);
    } else {
      // Recovery skipped behind "End Group".
      EXPECT_EQ(TokenType::kEndOfFile, TokCurrent().type);
    }
    MifErrFileClose();
    EXPECT_EQ(c.errors, miftest::ErrLines("tok.err"));
  }
}

TEST_F(MifTokenTableTest, ClauseStringLengthLimits) {
  OsGlobalLockGuard lock;
  // In an attribute section, a Name string of 256 bytes is accepted and one of 257 is rejected.
  // The build succeeds in both cases.
  for (int n : {256, 257}) {
    ASSERT_EQ(0, Build("Name = \"" + std::string(n, 'n') + "\" End Attribute"));
    TokNext();
    MifSetSection(MifSection::kAttribute);
    EXPECT_EQ(n == 256 ? 1 : 0, TokMatchClauses("L", {MifKeywordId::kName}).matched) << n;
  }
}

}  // namespace
