#include "servicelayer/host/sl_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Scan {
  SlWords words;
  std::vector<char*> pointers;
  explicit Scan(const std::string& commandLine) {
    SlResetOptionsForTest();
    SlSplitCommandLine(commandLine.c_str(), &words);
    for (uint32_t i = 0; i < words.count; ++i) pointers.push_back(words.words[i]);
  }
  std::vector<std::string> Words() const {
    return std::vector<std::string>(pointers.begin(), pointers.end());
  }
  void Parse() { SlParseOptions(words.count, pointers.data()); }
};

TEST(SlSplitCommandLineTest, WordsAfterKestrin) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {"Kestrin"}},
      {"-c -i", {"Kestrin", "-c", "-i"}},
      {" \t-t\t\tfile  -o x", {"Kestrin", "-t", "file", "-o", "x"}},
      // A blank at the very end gives an empty last word.
      {"-c ", {"Kestrin", "-c", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.words, Scan(c.line).Words()) << c.line;

  Scan longWord(std::string(200, 'a') + " b");
  EXPECT_EQ(std::string(kSlMaxWordLength, 'a'), longWord.Words()[1]);
  EXPECT_EQ("b", longWord.Words()[2]);

  std::string many;
  for (int i = 0; i < 40; ++i) many += "w" + std::to_string(i) + " ";
  Scan capped(many);
  ASSERT_EQ(kSlMaxWords, capped.words.count);
  EXPECT_EQ("w30", capped.Words().back());
}

TEST(SlParseOptionsTest, TheOptionScan) {
  struct Expect {
    bool processMode = false, windowHidden = false, reinstall = false, trace = false;
    std::string traceFile;
    bool install = false, readOnly = false, checksum = false, shrink = false, stats = false;
  };
  struct Case {
    const char* line;
    Expect e;
  };
  auto with = [](auto f) {
    Expect e;
    f(e);
    return e;
  };
  const Case cases[] = {
      {"-t -c", with([](Expect& e) { e.trace = e.processMode = true; })},
      {"-t mytrace.log -c",
       with([](Expect& e) { e.trace = e.processMode = true, e.traceFile = "mytrace.log"; })},
      // "-c" takes "-i"? No: a value never begins with "-".
      {"-c -i", with([](Expect& e) { e.processMode = e.windowHidden = true; })},
      // "-c foo" swallows "foo", so "-i" after it still counts; "-m" after
      // a swallowed word too.
      {"-c foo -m", with([](Expect& e) { e.processMode = e.reinstall = true; })},
      {"-o INSTALL", with([](Expect& e) { e.install = true; })},
      {"-o SET_READ_ONLY", with([](Expect& e) { e.readOnly = true; })},
      {"-o SET_CHECKSUM", with([](Expect& e) { e.checksum = true; })},
      {"-o set_checksum", Expect()},
      {"-o", Expect()},
      {"-o -c", with([](Expect& e) { e.processMode = true; })},
      // Unknown letters, "-f", ":" and "?" are accepted and ignored; the
      // rest of an option word is ignored.
      {"-x -f -: -? -zzz -cxyz", with([](Expect& e) { e.processMode = true; })},
      {"-r -s", with([](Expect& e) { e.shrink = e.stats = true; })},
      // Words not beginning with "-" are skipped; "-" alone ends the scan.
      {"junk -i - -c", with([](Expect& e) { e.windowHidden = true; })},
  };
  for (const Case& c : cases) {
    Scan s(c.line);
    s.Parse();
    EXPECT_EQ(c.e.processMode, gSlOptions.processMode) << c.line;
    EXPECT_EQ(c.e.windowHidden, gSlOptions.windowHidden) << c.line;
    EXPECT_EQ(c.e.reinstall, gSlOptions.reinstallOwnMif) << c.line;
    EXPECT_EQ(c.e.trace, gSlOptions.trace) << c.line;
    EXPECT_EQ(c.e.traceFile, gSlOptions.traceFile) << c.line;
    EXPECT_EQ(c.e.install, gSlOptions.installMode) << c.line;
    EXPECT_EQ(c.e.readOnly, gSlOptions.setReadOnly) << c.line;
    EXPECT_EQ(c.e.checksum, gSlOptions.recomputeChecksum) << c.line;
    EXPECT_EQ(c.e.shrink, gSlOptions.shrinkAtStart) << c.line;
    EXPECT_EQ(c.e.stats, gSlOptions.statistics) << c.line;
  }
}

TEST(SlParseOptionsTest, ASecondScanGoesOnWhereTheFirstEnded) {
  Scan commandLine("-c");
  commandLine.Parse();
  EXPECT_TRUE(gSlOptions.processMode);
  // The start parameters: word 0 is the service name; the position is 2.
  SlWords params;
  SlSplitCommandLine("-r -s", &params);
  char* p[] = {params.words[0], params.words[1], params.words[2]};
  SlParseOptions(3, p);
  EXPECT_FALSE(gSlOptions.shrinkAtStart);
  EXPECT_TRUE(gSlOptions.statistics);
}

// Help and long options are checked on the program's arguments before the
// scan; unknown single letters stay for the scan, which ignores them.
TEST(SlCheckCommandLineTest, HelpLongOptionsAndLetters) {
  const struct {
    std::vector<const char*> args;
    int rc;
  } cases[] = {
      {{"Kestrin"}, -1},
      {{"Kestrin", "-c", "-i"}, -1},
      {{"Kestrin", "-x", "-"}, -1},
      {{"Kestrin", "--"}, -1},
      {{"Kestrin", "--help"}, 0},
      {{"Kestrin", "-c", "-h"}, 0},
      {{"Kestrin", "--install"}, 2},
      {{"Kestrin", "-c", "--trace", "x"}, 2},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = SlCheckCommandLine(static_cast<int>(c.args.size()), c.args.data());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.rc, rc) << c.args.back();
    EXPECT_EQ(rc == 0 ? std::string(kSlUsage) : "", out) << c.args.back();
    EXPECT_EQ(rc == 2, err.find(kSlUsage) != std::string::npos) << c.args.back();
  }
}

}  // namespace
