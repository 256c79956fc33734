/*
 * Checks the catalogue of error meanings, the expansion of report lines and the UTF-8 detector.
 * The first test gathers codes from the corpus error files under tests/mif and from the report
 * constants in the compiler's own sources, and requires a meaning for each one. The others fix
 * which clause codes exist per section base, which codes have no meaning, how a report line is
 * rewritten with its severity and meaning, and which byte sequences count as UTF-8.
 */
#include "servicelayer/mif/mif_messages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Every code a corpus error file holds, and every code the compiler's
// sources name as a report constant, has a meaning.
TEST(MifMessagesTest, EveryReportedCodeHasAMeaning) {
  std::set<unsigned> codes;
  const std::filesystem::path root(DMI_SOURCE_DIR);
  // Only lines that begin with a severity word and exactly four digits count as reports.
  const std::regex report("^(INFO|WARNING|ERROR|FATAL): ([0-9]{4}) ");
  for (const auto& e : std::filesystem::recursive_directory_iterator(root / "tests/mif")) {
    if (e.path().extension() != ".err") continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, report)) codes.insert(std::stoul(m[2]));
    }
  }
  // Report constants are recognized by this declaration form with a value from 1000 to 4999.
  const std::regex constant("constexpr uint16_t k[A-Za-z]+ = ([1-4][0-9]{3});");
  for (const auto& e : std::filesystem::directory_iterator(root / "servicelayer/mif")) {
    if (e.path().extension() != ".cc") continue;
    std::ifstream in(e.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
      codes.insert(std::stoul((*it)[1]));
    }
  }
  // Requiring more than 80 codes makes a wrong root or an empty tree fail instead of passing
  // vacuously.
  ASSERT_GT(codes.size(), 80u);
  for (unsigned code : codes) EXPECT_NE(nullptr, MifErrorMeaning(uint16_t(code))) << code;
}

TEST(MifMessagesTest, ClauseCodesOfEveryStatementAndUnknownCodes) {
  // 3000 + base + n for the bases 0, 500, 550, 600, 650, 700, 800.
  for (unsigned base : {0u, 500u, 550u, 600u, 650u, 700u, 800u}) {
    for (unsigned n : {3u, 11u, 12u, 13u, 14u, 29u}) {
      // Each section base must have the clause codes 3000 + base + n.
      EXPECT_NE(nullptr, MifErrorMeaning(uint16_t(3000 + base + n))) << base << "+" << n;
    }
    // Each base must also have its FATAL code 4032 + base.
    EXPECT_NE(nullptr, MifErrorMeaning(uint16_t(4032 + base))) << base;
  }
  for (unsigned code : {0u, 999u, 2000u, 3000u, 3999u, 5000u, 65535u}) {
    // Round thousands and values outside 1000–4999 have no meaning.
    EXPECT_EQ(nullptr, MifErrorMeaning(uint16_t(code))) << code;
  }
}

TEST(MifMessagesTest, ExplainReport) {
  const std::string noValue = MifErrorMeaning(3524);
  // The cases show four rules. CRLF is stripped. A bare code gets its severity word from its
  // thousands. The meaning follows the report's trailing space. A code without meaning, five
  // digits or a non-report line comes back with that trailing space or line end removed.
  struct Case {
    const char* report;
    std::string want;
  } cases[] = {
      {"ERROR: 3524 (98, 9) \r\n", "ERROR: 3524 (98, 9) " + noValue},
      {"3524 (98, 9) ", "ERROR: 3524 (98, 9) " + noValue},
      {"1643 ", std::string("INFO: 1643 ") + MifErrorMeaning(1643)},
      {"WARNING: 2647 ", std::string("WARNING: 2647 ") + MifErrorMeaning(2647)},
      {"ERROR: 3999 (1, 1) ", "ERROR: 3999 (1, 1)"},  // a code without meaning
      {"ERROR: 35240 (1, 1) ", "ERROR: 35240 (1, 1)"},
      {"not a report\r\n", "not a report"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, MifExplainReport(c.report)) << c.report;
}

TEST(MifMessagesTest, LooksLikeUtf8) {
  struct Case {
    // In these cases true needs at least one valid multibyte sequence, and a UTF-8 mark is
    // allowed. ASCII alone, UCS-2 marks, cut or overlong sequences, surrogates and values above
    // U+10FFFF all give false.
    std::vector<uint8_t> bytes;
    bool utf8;
  } cases[] = {
      {{'a', 'b'}, false},                          // plain ASCII
      {{'C', 0xC3, 0xA9, 't'}, true},               // "é" in UTF-8
      {{0xEF, 0xBB, 0xBF, 'a', 0xE2, 0x82, 0xAC}, true},  // mark and euro sign
      {{'C', 0xE9, 't'}, false},                    // "é" in ISO-8859-1
      {{0xFF, 0xFE, 0xC3, 0xA9}, false},            // UCS-2 mark
      {{0xFE, 0xFF, 0xC3, 0xA9}, false},
      {{0xC3}, false},                              // cut sequence
      {{0xC0, 0x80}, false},                        // overlong
      {{0xED, 0xA0, 0x80}, false},                  // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},            // past U+10FFFF
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.utf8, MifLooksLikeUtf8(c.bytes)) << c.bytes.size();
}

}  // namespace
