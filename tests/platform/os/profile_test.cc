/*
 * Checks the INI profile functions on a file in the working directory: lookups that ignore case
 * and trim, writes that change only the lines they target, whole-section replacement, integer
 * parsing, refusal of text the format cannot hold, and two processes writing at once. Each test
 * starts and ends with the file removed, and the results are checked both through the same
 * functions and as raw file text.
 */
#include "platform/os/profile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/win32_error.h"
#include "tests/platform/os/test_files.h"
#include "tests/platform/os/two_processes.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (fs::current_path() / "profile_test.ini").string();
    fs::remove(path_);
  }
  void TearDown() override { fs::remove(path_); }

  void Write(std::string_view text) { WriteFile(path_, text); }
  std::string Read() { return ReadFile(path_); }

  std::string path_;
};

// CRLF lines, padded key and value, comments, a line with no key, and a second section spelled
// [general] that repeats General under another case.
constexpr const char kSample[] =
    "; the service provider's settings\r\n"
    "[General]\r\n"
    "  Name  =   Kestrin  service  \r\n"
    "; keep this comment\r\n"
    "Count=3\r\n"
    "a line of no known shape\r\n"
    "\r\n"
    "[Paths]\r\n"
    "Bin=/opt/dmi/win32/bin\r\n"
    "\r\n"
    "[general]\r\n"
    "Shadow=never read\r\n";

TEST_F(ProfileTest, ReadsWithoutCaseAndTrimsValues) {
  Write(kSample);
  // Section and key names match without case and are trimmed, while the value loses only its outer
  // spaces and keeps the inner double space.
  EXPECT_EQ("Kestrin  service", ProfileGetString(path_, "GENERAL", "name", "x"));
  EXPECT_EQ("/opt/dmi/win32/bin", ProfileGetString(path_, " paths ", "BIN", "x"));
  // Only the first matching section is read, so the repeated [general] is never consulted.
  EXPECT_EQ("x", ProfileGetString(path_, "General", "Shadow", "x"));  // first section only
  EXPECT_EQ("x", ProfileGetString(path_, "General", "a line of no known shape", "x"));
  EXPECT_EQ("x", ProfileGetString(path_, "Missing", "Name", "x"));
  EXPECT_EQ("d", ProfileGetString(path_ + ".absent", "General", "Name", "d"));
  EXPECT_EQ((ProfileEntries{{"Name", "Kestrin  service"}, {"Count", "3"}}),
            ProfileGetSection(path_, "general"));
  // The repeated section is not listed a second time.
  EXPECT_EQ((std::vector<std::string>{"General", "Paths"}), ProfileSectionNames(path_));
}

TEST_F(ProfileTest, WritesKeepEveryOtherLineInPlace) {
  Write(kSample);
  // COUNT matches "Count" and only the value changes; the line keeps its spelling. The new key
  // goes after the section's last non-blank line, before the blank line.
  ASSERT_TRUE(ProfileSetString(path_, "general", "COUNT", "4"));
  ASSERT_TRUE(ProfileSetString(path_, "General", "Added", "new value"));
  ASSERT_TRUE(ProfileSetString(path_, "Extra", "K", "v"));
  ASSERT_TRUE(ProfileSetString(path_, "Paths", "Bin", std::nullopt));
  EXPECT_EQ(
      "; the service provider's settings\r\n"
      "[General]\r\n"
      "  Name  =   Kestrin  service  \r\n"
      "; keep this comment\r\n"
      "Count=4\r\n"
      "a line of no known shape\r\n"
      "Added=new value\r\n"
      "\r\n"
      "[Paths]\r\n"
      "\r\n"
      "[general]\r\n"
      "Shadow=never read\r\n"
      "[Extra]\r\n"
      "K=v\r\n",
      Read());
  // With no key, the whole section goes, header included.
  ASSERT_TRUE(ProfileSetString(path_, "PATHS", std::nullopt, std::nullopt));
  EXPECT_EQ((std::vector<std::string>{"General", "Extra"}), ProfileSectionNames(path_));
  // Deleting what is not there changes nothing.
  std::string before = Read();
  EXPECT_TRUE(ProfileSetString(path_, "General", "Nothing", std::nullopt));
  EXPECT_TRUE(ProfileSetString(path_, "Nowhere", std::nullopt, std::nullopt));
  EXPECT_EQ(before, Read());
}

TEST_F(ProfileTest, NewFileAndMissingFileDeletes) {
  // Deleting from a missing file succeeds and creates no file; the first real write creates one
  // with LF endings and the names as given.
  EXPECT_TRUE(ProfileSetString(path_, "S", "K", std::nullopt));
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_TRUE(ProfileSetString(path_, "GENERAL", "NUMBER OF RPC SESSIONS", "0"));
  ASSERT_TRUE(ProfileSetString(path_, "GENERAL", "MINIMUM SECURITY LEVEL", "2"));
  EXPECT_EQ("[GENERAL]\nNUMBER OF RPC SESSIONS=0\nMINIMUM SECURITY LEVEL=2\n", Read());
}

TEST_F(ProfileTest, ReplaceSection) {
  Write("[A]\n;comment\nx=1\ny=2\n\n[B]\nz=3\n");
  // Replacing a section drops its comments and keys but keeps the blank line after it; a missing
  // section is appended, and an empty list leaves only the header.
  ASSERT_TRUE(ProfileReplaceSection(path_, "a", {{"NUMBER OF COMMANDS", "0"}}));
  ASSERT_TRUE(ProfileReplaceSection(path_, "C", {{"p", "1"}, {"q", " 2 "}}));
  ASSERT_TRUE(ProfileReplaceSection(path_, "B", {}));
  EXPECT_EQ("[A]\nNUMBER OF COMMANDS=0\n\n[B]\n[C]\np=1\nq= 2 \n", Read());
  // The value " 2 " is written as given but read back trimmed.
  EXPECT_EQ((ProfileEntries{{"p", "1"}, {"q", "2"}}), ProfileGetSection(path_, "c"));
  EXPECT_TRUE(ProfileGetSection(path_, "B").empty());
}

TEST_F(ProfileTest, Numbers) {
  Write("[N]\nplain=42\nneg=-1\nmixed=12abc\nword=abc\nempty=\n");
  const struct {
    const char* key;
    uint32_t expected;
  } cases[] = {{"plain", 42}, {"neg", 0xFFFFFFFFu}, {"mixed", 12},
               {"word", 0},   {"empty", 0},         {"missing", 77}};
  // Leading digits are parsed ("12abc" gives 12), "-1" wraps to 0xFFFFFFFF, text without digits
  // and empty values give 0, and only a missing key gives the default 77.
  for (const auto& c : cases) EXPECT_EQ(c.expected, ProfileGetInt(path_, "N", c.key, 77)) << c.key;
}

TEST_F(ProfileTest, RefusesWhatTheFormatCannotHold) {
  Write("[S]\nk=v\n");
  const struct {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"S", "k", "two\nlines"}, {"S]x", "k", "v"}, {"S", "a=b", "v"},
      {"S", "[k", "v"},         {"S", ";k", "v"},  {"S", " ", "v"},
  };
  for (const auto& c : cases) {
    SetLastError(kErrorSuccess);
    EXPECT_FALSE(ProfileSetString(path_, c.section, c.key, c.value)) << c.section << "/" << c.key;
    EXPECT_EQ(kErrorInvalidParameter, LastError());
  }
  // One bad key fails the whole replacement and the file stays as it was.
  EXPECT_FALSE(ProfileReplaceSection(path_, "S", {{"ok", "v"}, {"bad=key", "v"}}));
  EXPECT_EQ("[S]\nk=v\n", Read());
}

TEST_F(ProfileTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kKeysEach = 50;
  RunInTwoProcesses([&](int p) {
    bool ok = true;
    for (int i = 0; i < kKeysEach; ++i) {
      std::string key = "P" + std::to_string(p) + "_" + std::to_string(i);
      // Each process writes its own 50 keys, so all 100 must be present if no write lost another's
      // update.
      ok &= ProfileSetString(path_, "Shared", key, std::to_string(i));
    }
    return ok;
  });
  EXPECT_EQ(2u * kKeysEach, ProfileGetSection(path_, "Shared").size());
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kKeysEach; ++i) {
      // Keys are read in lower case, which also relies on lookups that ignore case.
      EXPECT_EQ(std::to_string(i),
                ProfileGetString(path_, "shared", "p" + std::to_string(p) + "_" + std::to_string(i), ""));
    }
  }
}

}  // namespace
}  // namespace platform
