#include "servicelayer/mif/mif_lexer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_source.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/mif/mif_test_util.h"
#include "tests/support/test_fs.h"

namespace {

using miftest::Encoding;

// One scanned token in a comparable form; the defaulted == lets whole token vectors be compared in
// one expectation.
struct Tok {
  MifScanKind kind;
  std::string text;  // 8-bit form (UCS-2 string text narrowed)
  uint32_t line;
  uint32_t column;
  friend bool operator==(const Tok&, const Tok&) = default;
};

// Printer so gtest can show tokens in failure messages.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << static_cast<int>(t.kind) << " '" << t.text << "' " << t.line << ":" << t.column
            << "}";
}

class MifLexerTest : public ::testing::Test {
 protected:
  void SetUp() override { MifCompilerReset(); }
  void TearDown() override { MifCompilerReset(); }

  // Scans the whole source; errors go to "lex.err". The end-of-file token is
  // not listed.
  std::vector<Tok> Scan(const std::string& text, Encoding enc = Encoding::k8Bit) {
    // Scan is called several times per test, so each call starts from a clean compiler state.
    MifCompilerReset();
    miftest::WriteSource("lex.mif", miftest::Encode(text, enc));
    EXPECT_EQ(0, MifErrFileOpen("lex.err"));
    EXPECT_EQ(0, MifSrcOpen("lex.mif"));
    std::vector<Tok> out;
    // The guard caps the token count, so a lexer that never reaches end of file fails the test
    // instead of hanging it.
    for (int guard = 0; guard < 100000; ++guard) {
      MifScanToken* t = MifLexScan();
      if (t->kind == MifScanKind::kEndOfFile) break;
      std::string s;
      // Only string tokens of a UCS-2 source hold 16-bit units; identifiers, numbers and
      // punctuation stay 8-bit even there.
      bool wide = enc != Encoding::k8Bit && t->kind == MifScanKind::kString;
      // A wide token's length counts a two-byte zero terminator, hence the minus 2. Narrow text is
      // measured up to its zero, or up to kMifTokenTextSize when there is none.
      uint32_t textBytes = wide ? t->length - 2u
                                : static_cast<uint32_t>(strnlen(reinterpret_cast<char*>(t->text),
                                                                kMifTokenTextSize));
      for (uint32_t i = 0; i < textBytes; i += wide ? 2 : 1) {
        // Units are little-endian. Any unit above 255 shows as '?', as U+0100 does in the escape
        // cases.
        uint32_t unit = wide ? (t->text[i] | t->text[i + 1] << 8) : t->text[i];
        s.push_back(unit > 255 ? '?' : static_cast<char>(unit));
      }
      out.push_back({t->kind, s, t->line, t->column});
    }
    MifErrFileClose();
    return out;
  }

  std::vector<std::string> Errors() { return miftest::ErrLines("lex.err"); }
};

// Short aliases keep the expected token tables readable.
constexpr auto P = MifScanKind::kPunctuation;
constexpr auto I = MifScanKind::kIdentifier;
constexpr auto S = MifScanKind::kString;
constexpr auto N = MifScanKind::kNumber;

TEST_F(MifLexerTest, CommentsSlashesAndLineEnds) {
  // "//" starts a comment that runs to the end of the line, while a lone "/" is punctuation. LF
  // and CRLF line ends must give identical positions.
  std::vector<Tok> want = {{P, "/", 1, 1}, {I, "a", 2, 1}, {P, "=", 2, 3}, {N, "12", 2, 5}, {P, "/", 3, 1}};
  EXPECT_EQ(want, Scan("/ // a comment\na = 12 // tail\n/"));
  EXPECT_EQ(want, Scan("/ // a comment\r\na = 12 // tail\r\n/"));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(MifLexerTest, NumbersEndAtTheFirstDigitOutsideTheirBase) {
  // A number stops at the first digit outside its base. "089" is octal because of its leading 0,
  // so it yields 0 and then 89. "5x12" yields 5 and the identifier x12, and "12ab" splits into 12
  // and ab.
  std::vector<Tok> want = {{N, "0x1F", 1, 1}, {N, "5", 1, 6},  {I, "x12", 1, 7},
                           {N, "0", 1, 11},   {N, "89", 1, 12}, {N, "12", 1, 15},
                           {I, "ab", 1, 17},  {N, "017", 1, 20}};
  EXPECT_EQ(want, Scan("0x1F 5x12 089 12ab 017"));
}

TEST_F(MifLexerTest, KeywordsInAnyCaseAndIdentifiersRewritten) {
  // Keyword lookup ignores case and rewrites the caller's text into one spelling.
  for (const char* word : {"Access", "ACCESS", "access", "aCcEsS"}) {
    char text[16];
    std::snprintf(text, sizeof text, "%s", word);
    EXPECT_EQ(MifKeywordId::kAccess, MifLexKeywordId(text)) << word;
    EXPECT_STREQ("Access", text);
  }
  // A word that is not a keyword is still rewritten, with its first letter upper-case and the rest
  // lower-case.
  char readOnly[] = "READ-ONLY";
  EXPECT_EQ(MifKeywordId::kNone, MifLexKeywordId(readOnly));
  EXPECT_STREQ("Read-only", readOnly);
  char paths[] = "paths";
  // The plural "paths" maps to the same id as "path".
  EXPECT_EQ(MifKeywordId::kPath, MifLexKeywordId(paths));
  char env[] = "WINNT";
  EXPECT_EQ(MifKeywordId::kWinnt, MifLexKeywordId(env));
  // Environment names exist for ids 1001 through 1008; 1000 and 1009 give null.
  EXPECT_STREQ("WINNT", MifLexEnvName(1008));
  EXPECT_STREQ("DOS", MifLexEnvName(1001));
  EXPECT_EQ(nullptr, MifLexEnvName(1000));
  EXPECT_EQ(nullptr, MifLexEnvName(1009));
}

TEST_F(MifLexerTest, EveryKeywordAndNoOtherWord) {
  using K = MifKeywordId;
  // All accepted spellings, including the short forms attrib and enum and the plural paths.
  const std::vector<std::pair<std::string, K>> words = {
      {"access", K::kAccess}, {"attrib", K::kAttribute}, {"attribute", K::kAttribute},
      {"class", K::kClass}, {"comment", K::kComment}, {"component", K::kComponent},
      {"description", K::kDescription}, {"pragma", K::kPragma}, {"end", K::kEnd},
      {"enum", K::kEnumeration}, {"enumeration", K::kEnumeration}, {"env", K::kEnv},
      {"group", K::kGroup}, {"id", K::kId}, {"key", K::kKey}, {"language", K::kLanguage},
      {"name", K::kName}, {"paths", K::kPath}, {"path", K::kPath}, {"start", K::kStart},
      {"storage", K::kStorage}, {"table", K::kTable}, {"type", K::kType}, {"value", K::kValue},
      {"dos", K::kDos}, {"macos", K::kMacos}, {"os2", K::kOs2}, {"unix", K::kUnix},
      {"win16", K::kWin16}, {"win32", K::kWin32}, {"win9x", K::kWin9x}, {"winnt", K::kWinnt}};
  for (const auto& [word, id] : words) {
    std::string text = word;
    EXPECT_EQ(id, MifLexKeywordId(text.data())) << word;
  }
  // Prefixes, extensions and words that hash like a keyword are none.
  for (std::string word : {"I", "E", "Ids", "En", "Ends", "Attribut", "Attributes", "Win3",
                           "Win321", "Gdouj", "Cy", "Mv", "Group_", "Table-1"}) {
    // Each of these must give kNone, whether it is a prefix, an extension or a look-alike of a
    // keyword.
    EXPECT_EQ(K::kNone, MifLexKeywordId(word.data())) << word;
  }
}

struct EscapeCase {
  const char* source;  // the string's body between the quotes
  Encoding enc;
  const char* text;  // the string token's text, "-" when no string token
  std::vector<std::string> errors;
};

TEST_F(MifLexerTest, Escapes) {
  // Out-of-range values report 3203 at the backslash's column, 2 here. A bad character reports at
  // its own column, 4 in "a\\qb". A rejected escape is dropped, but the text after it is kept.
  const EscapeCase cases[] = {
      {"\\x41", Encoding::k8Bit, "A", {}},
      {"\\101", Encoding::k8Bit, "A", {}},
      {"\\0101", Encoding::k8Bit, "A", {}},           // four octal digits in 8 bits
      {"\\01011", Encoding::k8Bit, "A1", {}},         // a fifth is text
      {"\\1011", Encoding::k8Bit, "", {"ERROR: 3203 (1, 2) "}},
      {"\\x100", Encoding::k8Bit, "", {"ERROR: 3203 (1, 2) "}},
      {"\\x100", Encoding::kUcs2Le, "?", {}},         // U+0100 in UCS-2
      {"\\xg", Encoding::k8Bit, "g", {"ERROR: 3204 (1, 4) "}},
      {"a\\8b", Encoding::k8Bit, "ab", {"ERROR: 3203 (1, 4) "}},
      {"a\\qb", Encoding::k8Bit, "ab", {"ERROR: 3201 (1, 4) "}},
      {"\\n\\T\\\"\\\\\\?\\'", Encoding::k8Bit, "\n\t\"\\?'", {}},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<Tok> toks = Scan(std::string("\"") + c.source + "\"", c.enc);
    ASSERT_EQ(1u, toks.size());
    EXPECT_EQ(S, toks[0].kind);
    EXPECT_EQ(c.text, toks[0].text);
    // Errors are compared only for 8-bit sources, since UCS-2 columns are byte counts and would
    // differ.
    if (c.enc == Encoding::k8Bit) {
      EXPECT_EQ(c.errors, Errors());
    }
  }
}

TEST_F(MifLexerTest, UcsEscapeColumnsCountBytes) {
  // The backslash is the third character of the first line: column 4 + 2.
  Scan("\"\\x1FFFF\"", Encoding::kUcs2Le);
  EXPECT_EQ(std::vector<std::string>({"ERROR: 3203 (1, 6) "}), Errors());
}

TEST_F(MifLexerTest, StringBrokenByLineFeed) {
  std::vector<Tok> want = {{I, "Next", 2, 1}};
  EXPECT_EQ(want, Scan("\"broken\nNext"));
  EXPECT_EQ(std::vector<std::string>({"ERROR: 3307 (1, 8) "}), Errors());
  // In UCS-2 the line feed belongs to the string and the line stays.
  std::vector<Tok> wide = {{S, "a\nb", 1, 4}, {I, "X", 1, 16}};
  // X sits at 8-bit column 7, so its UCS-2 column is 2 × 7 + 2 = 16.
  EXPECT_EQ(wide, Scan("\"a\nb\" X", Encoding::kUcs2Le));
}

TEST_F(MifLexerTest, StringAtEndOfFileIsFatal) {
  miftest::WriteSource("eof.mif", "\"never closed");
  ASSERT_EQ(0, MifErrFileOpen("eof.err"));
  ASSERT_EQ(0, MifSrcOpen("eof.mif"));
  // An unclosed string at end of file throws. The FATAL position, column 14, is one past the 13
  // characters of the source.
  EXPECT_THROW(MifLexScan(), MifFatalError);
  EXPECT_EQ(4000, MifErrGetMaxSeverity());
  MifErrFileClose();
  EXPECT_EQ(std::vector<std::string>({"FATAL: 4306 (1, 14) "}), miftest::ErrLines("eof.err"));
}

TEST_F(MifLexerTest, EightBitBytesOutsideAndInsideStrings) {
  // Byte 0xE9 outside a string is rejected with 3401 and skipped, but inside a string it is kept.
  // The 0x01 after the string, at column 10, is rejected the same way.
  std::vector<Tok> want = {{I, "a", 1, 3}, {S, "\xE9t\xE9", 1, 5}};
  EXPECT_EQ(want, Scan("\xE9 a \"\xE9t\xE9\"\x01"));
  EXPECT_EQ(std::vector<std::string>({"ERROR: 3401 (1, 1) ", "ERROR: 3401 (1, 10) "}), Errors());
  // A control byte inside a string reports 3301, yet the string token still comes out.
  EXPECT_TRUE(Scan("\"a\x01" "b\"").size() == 1);
  EXPECT_EQ(std::vector<std::string>({"ERROR: 3301 (1, 3) "}), Errors());
}

TEST_F(MifLexerTest, CtrlZEndsTheFile) {
  std::vector<Tok> want = {{I, "a", 1, 1}};
  // Byte 0x1A ends the source, so "b" is never scanned.
  EXPECT_EQ(want, Scan("a \x1A b"));
}

TEST_F(MifLexerTest, UcsColumnsCountBytesAfterTheMark) {
  std::vector<Tok> want = {{I, "Ab", 1, 4}, {P, "=", 1, 10}, {I, "Ab", 2, 2}};
  for (Encoding enc : {Encoding::kUcs2Le, Encoding::kUcs2Be}) {
    EXPECT_EQ(want, Scan("Ab =\nAb", enc));
  }
}

TEST_F(MifLexerTest, TokenLengthsAndTerminators) {
  // No error file is opened here; the test reads only the token lengths.
  MifCompilerReset();
  miftest::WriteSource("len.mif", miftest::Encode("abc = \"xy\"", Encoding::kUcs2Le));
  ASSERT_EQ(0, MifSrcOpen("len.mif"));
  MifScanToken* t = MifLexScan();
  EXPECT_EQ(6, t->length);  // 3 bytes, two zero bytes and one to make it even
  t = MifLexScan();
  EXPECT_EQ(4, t->length);
  t = MifLexScan();
  EXPECT_EQ(6, t->length);  // 4 bytes of text and a zero unit
  t = MifLexScan();
  EXPECT_EQ(MifScanKind::kEndOfFile, t->kind);
  // The end-of-file token has length 1, and scanning again keeps returning it.
  EXPECT_EQ(1, t->length);
  EXPECT_EQ(MifScanKind::kEndOfFile, MifLexScan()->kind);
}

TEST_F(MifLexerTest, OverlongTokensKeepTheirFirstBytes) {
  std::string ident(600, 'a');
  std::string str(600, 's');
  // z's column is 600 + 1 + 1 + 600 + 1 + 1 + 1 = 1205: the identifier, a space, two quotes around
  // 600 characters, a space, then z. Longer tokens keep only their first bytes.
  std::vector<Tok> toks = Scan(ident + " \"" + str + "\" z");
  ASSERT_EQ(3u, toks.size());
  EXPECT_EQ(std::string(507, 'a'), toks[0].text);
  EXPECT_EQ(std::string(507, 's'), toks[1].text);
  EXPECT_EQ((Tok{I, "z", 1, 1205}), toks[2]);
  toks = Scan("\"" + str + "\"", Encoding::kUcs2Le);
  ASSERT_EQ(1u, toks.size());
  // A UCS-2 string keeps 253 units, which is 506 bytes.
  EXPECT_EQ(std::string(253, 's'), toks[0].text);
}

TEST_F(MifLexerTest, OpeningShortAndMissingFiles) {
  miftest::WriteSource("one.mif", "a");
  miftest::WriteSource("empty.mif", "");
  // A one-byte or empty file opens with 2. The failed open leaves no source open, so the close
  // returns 2. A missing file gives 1.
  EXPECT_EQ(2, MifSrcOpen("one.mif"));
  EXPECT_EQ(2, MifSrcOpen("empty.mif"));
  EXPECT_EQ(2, MifSrcClose());  // closed by the failed open
  EXPECT_EQ(1, MifSrcOpen("missing.mif"));
}

TEST_F(MifLexerTest, UngetStepsOverCarriageReturns) {
  miftest::WriteSource("cr.mif", "a\r\r\nb");
  ASSERT_EQ(0, MifSrcOpen("cr.mif"));
  EXPECT_EQ(0, MifSrcUngetChar());  // nothing read yet... at the start
  EXPECT_EQ('a', MifSrcGetChar());
  EXPECT_EQ('\n', MifSrcGetChar());
  // Unget steps back over the '\n' and both carriage returns and returns 'a', the character now
  // before the position. At the start it returns 0.
  EXPECT_EQ('a', MifSrcUngetChar());
  EXPECT_EQ('\n', MifSrcGetChar());
  EXPECT_EQ('b', MifSrcGetChar());
  EXPECT_EQ(kMifSrcEof, MifSrcGetChar());
}

// Runs of identifier, number, string, white-space and comment characters
// read an 8-bit source straight from its block: carriage returns inside a
// run and a run across the end of a block must give the same tokens and
// positions as reading character by character.
TEST_F(MifLexerTest, RunsAcrossCarriageReturnsAndBlockEnds) {
  // Carriage returns take no column. "ab\r_cd" becomes "ab_cd", and the number starts at c0+7:
  // five identifier characters and two spaces.
  const std::string tail = "ab\r_cd \r 0x1\rF \"s \rt\" // c\r\r\nx";
  for (uint32_t k = 1; k <= 24; ++k) {
    // With blockSize - k leading spaces, the tail starts k bytes before the block end, so k =
    // 1..24 moves that end through the tail's tokens.
    uint32_t c0 = kMifSrcBlockSize - k + 1;  // the identifier's column
    std::vector<Tok> want = {
        {I, "ab_cd", 1, c0}, {N, "0x1F", 1, c0 + 7}, {S, "s t", 1, c0 + 12}, {I, "x", 2, 1}};
    EXPECT_EQ(want, Scan(std::string(kMifSrcBlockSize - k, ' ') + tail)) << "k " << k;
  }
  EXPECT_TRUE(Errors().empty());
}

// A UCS-2 source is scanned character by character; an 8-bit one takes
// its identifiers, numbers, strings and white space from the buffered
// block in runs. Over text that crosses block ends at every kind of token
// both must give the same tokens at the same places (a UCS-2 column counts
// bytes, and the mark's two on the first line) and the same errors.
TEST_F(MifLexerTest, BlockRunsScanAsCharacterByCharacter) {
  // The piece mixes escapes, a bad escape, high and control bytes, carriage returns, slashes and
  // empty strings, so every kind of run meets block ends.
  const std::string piece =
      "Start Attribute_1 = \"text \\x41\\n value\" 0123 0x1f 089 42 // note\n"
      "\t{ \"a\",\"bc\" } Name-2=\"\\q\" \"\x80\xff\"  ;  \r\n  9 end\n"
      " a/b /c/ /\r/ a comment over a carriage return\n\x7f\t\x0b\x0c_u9 \"\" 0 00 7\x01x\n";
  std::string text;
  while (text.size() < kMifSrcBlockSize + 4 * piece.size()) text += piece;
  for (uint32_t shift : {0u, 1u, 7u, 30u}) {
    std::string shifted = std::string(shift, ' ') + text;
    std::vector<Tok> narrow = Scan(shifted);
    size_t narrowErrors = Errors().size();
    std::vector<Tok> wide = Scan(shifted, Encoding::kUcs2Le);
    ASSERT_EQ(narrow.size(), wide.size()) << "shift " << shift;
    for (size_t i = 0; i < narrow.size(); ++i) {
      Tok want = narrow[i];
      // Convert the 8-bit column into its UCS-2 byte column before comparing.
      want.column = 2 * want.column + (want.line == 1 ? 2 : 0);
      ASSERT_EQ(want, wide[i]) << "token " << i << " shift " << shift;
    }
    EXPECT_EQ(narrowErrors, Errors().size());
    // The size check keeps a near-empty scan of both forms from passing as equal.
    EXPECT_GT(narrow.size(), 10000u);
  }
}

TEST_F(MifLexerTest, CharacterClasses) {
  // End of file belongs to no class, while byte 0 is in kAny.
  EXPECT_EQ(0, MifLexCharIs(MifCharClass::kAny, kMifSrcEof));
  EXPECT_EQ(1, MifLexCharIs(MifCharClass::kAny, 0));
  EXPECT_EQ(0, MifLexCharIs(MifCharClass::kPunctuationStart, 0));
  EXPECT_EQ(1, MifLexCharIs(MifCharClass::kIdentPart, '-'));
  EXPECT_EQ(0, MifLexCharIs(MifCharClass::kIdentStart, '-'));
  EXPECT_EQ(0, MifLexCharIs(MifCharClass::kIdentStart, 0x141));
  // A class value outside the enumeration gives 0, not a fault.
  EXPECT_EQ(0, MifLexCharIs(static_cast<MifCharClass>(10), 'a'));
  // The digit check takes any base up to 36.
  EXPECT_EQ(1, MifLexIsDigit(16, 'f'));
  EXPECT_EQ(0, MifLexIsDigit(8, '8'));
  EXPECT_EQ(1, MifLexIsDigit(36, 'Z'));
}

TEST_F(MifLexerTest, CheckEncoding) {
  miftest::WriteSource("u.mif", miftest::Encode("x", Encoding::kUcs2Be));
  miftest::WriteSource("a.mif", "xx");
  // 0 means the file's encoding matches the named character set, with the name's case ignored. A
  // mismatch in either direction gives 0x6101, and a missing file gives 525.
  EXPECT_EQ(0, MifCheckEncoding("u.mif", "UNICODE"));
  EXPECT_EQ(0x6101, MifCheckEncoding("u.mif", "iso8859-1"));
  EXPECT_EQ(0, MifCheckEncoding("a.mif", "ISO8859-1"));
  EXPECT_EQ(0x6101, MifCheckEncoding("a.mif", "utf-8"));
  EXPECT_EQ(525, MifCheckEncoding("missing.mif", "unicode"));
}

}  // namespace

// Every read of the compilation but the byte-order mark's fails in turn:
// a source block or a token-table page that cannot be read ends the
// compilation with FATAL 4900.
TEST(MifCompileIoTest, AnUnreadablePageIsFatal4900) {
  // The compilation's global state is guarded by the OS-wide lock for the whole loop.
  OsGlobalLockGuard lock;
  std::string text = "Start Component\n  Name = \"Big\"\n";
  while (text.size() < 3 * kMifSrcBlockSize) text += "  // filler line of a source of several blocks\n";
  text += "End Component\n";
  miftest::WriteSource("big.mif", text);
  testfs::TestFs tfs(".");
  int failures = 0;
  // Counting starts at 2 to spare the first read. The loop ends when the armed failure never
  // fires, meaning n has passed the number of reads.
  for (uint64_t n = 2;; ++n) {
    SCOPED_TRACE(testing::Message() << "read " << n);
    MifCompilerReset();
    ASSERT_EQ(0, MifErrFileOpen("big.err"));
    tfs.FailNth(n, EIO, testfs::kOpRead);
    MifCompileIo io;
    int16_t result = MifCompile("big.mif", "big.tok", &io);
    bool failed = tfs.Failed();
    // Disarm before closing the error file, so the close itself is not failed.
    tfs.FailNth(0, 0);
    MifErrFileClose();
    MifCompilerReset();
    if (!failed) break;
    EXPECT_EQ(kMifFatalResult, result);
    // A failure on the token table's first page is reported through io instead of 4900, so it is
    // not counted.
    if (io == MifCompileIo::kTokenTable) continue;  // the table's first page
    ++failures;
    EXPECT_EQ(MifCompileIo::kOk, io);
    EXPECT_NE(std::string::npos, miftest::ReadFile("big.err").find("4900")) << miftest::ReadFile("big.err");
  }
  // At least three counted failures show that reads of several source blocks each end the run.
  EXPECT_GE(failures, 3) << "the source's blocks were read through the table";
}
