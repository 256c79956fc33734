// Appended trace files: a write adds its section at the end and leaves
// every earlier byte and the file itself in place; a reader merges the
// sections of a name; a full file is rotated to "<path>.1"; a link at the
// path is never written through; texts the format cannot hold are refused.
#include "platform/os/trace_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/win32_error.h"

namespace platform {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TraceFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trace-file-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
    path_ = dir_ + "/trace.txt";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_, path_;
};

TEST_F(TraceFileTest, AppendsWithoutRewritingAndReadsMerged) {
  ASSERT_TRUE(TraceAppendSection(path_, "DMI-HANDLE: 5", {{"NUMBER OF COMMANDS", "1"},
                                                         {"COMMAND #1 STATUS", "0x0"}}));
  ASSERT_TRUE(TraceAppendSection(path_, "GENERAL", {{"N", "1"}}));
  struct stat before {};
  ASSERT_EQ(0, ::stat(path_.c_str(), &before));
  const std::string first = Slurp(path_);
  for (int i = 2; i <= 200; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(TraceAppendSection(path_, "dmi-handle: 5", {{"NUMBER OF COMMANDS", n},
                                                           {"COMMAND #" + n + " STATUS", "0x20b"}}));
  }
  struct stat after {};
  ASSERT_EQ(0, ::stat(path_.c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino) << "the file was replaced, not appended to";
  const std::string text = Slurp(path_);
  EXPECT_EQ(0u, text.rfind(first, 0)) << "earlier bytes changed";
  EXPECT_EQ("[dmi-handle: 5]\nNUMBER OF COMMANDS=200\nCOMMAND #200 STATUS=0x20b\n",
            text.substr(text.rfind('[')));

  const ProfileEntries merged = TraceReadSection(path_, "DMI-HANDLE: 5");
  ASSERT_EQ(201u, merged.size());
  EXPECT_EQ(ProfileEntries::value_type("NUMBER OF COMMANDS", "200"), merged[0]);
  EXPECT_EQ(ProfileEntries::value_type("COMMAND #1 STATUS", "0x0"), merged[1]);
  EXPECT_EQ(ProfileEntries::value_type("COMMAND #200 STATUS", "0x20b"), merged[200]);
  EXPECT_EQ((ProfileEntries{{"N", "1"}}), TraceReadSection(path_, "GENERAL"));
  EXPECT_TRUE(TraceReadSection(path_, "missing").empty());
  EXPECT_TRUE(TraceReadSection(dir_ + "/none.txt", "GENERAL").empty());
}

TEST_F(TraceFileTest, AFullFileIsRotatedWhole) {
  constexpr uint64_t kMax = 100;
  const std::string section = "S";
  const ProfileEntries entries = {{"K", std::string(30, 'x')}};  // 37 bytes a section
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(TraceAppendSection(path_, section, entries, kMax));
  const std::string full = Slurp(path_);
  EXPECT_EQ(74u, full.size());
  ASSERT_TRUE(TraceAppendSection(path_, section, entries, kMax));
  EXPECT_EQ(full, Slurp(TraceRotatedPath(path_)));
  EXPECT_EQ(37u, Slurp(path_).size());
  // A second rotation replaces the older file.
  ASSERT_TRUE(TraceAppendSection(path_, section, entries, kMax));
  ASSERT_TRUE(TraceAppendSection(path_, section, entries, kMax));
  EXPECT_EQ(74u, Slurp(TraceRotatedPath(path_)).size());
  EXPECT_EQ(37u, Slurp(path_).size());
  // A section larger than the bound still gets written, alone.
  ASSERT_TRUE(TraceAppendSection(path_, section, {{"K", std::string(200, 'y')}}, kMax));
  EXPECT_EQ(207u, Slurp(path_).size());
}

// What a file says once at its start (the head) begins each file a
// rotation starts, in the same write as the section that rotated it.
TEST_F(TraceFileTest, EachRotatedFileBeginsWithTheHead) {
  constexpr uint64_t kMax = 100;
  const TraceHead head{"GENERAL", {{"MINIMUM SECURITY LEVEL", "6"}}};
  const ProfileEntries entries = {{"K", std::string(30, 'x')}};
  ASSERT_TRUE(TraceAppendSection(path_, "GENERAL", {{"MINIMUM SECURITY LEVEL", "6"}}, kMax, &head));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(TraceAppendSection(path_, "S", entries, kMax, &head));
    const std::string now = Slurp(path_);
    EXPECT_EQ(0u, now.find("[GENERAL]\nMINIMUM SECURITY LEVEL=6\n")) << i << "\n" << now;
    EXPECT_EQ(1u, TraceReadSection(path_, "GENERAL").size()) << i;
  }
  EXPECT_EQ(0u, Slurp(TraceRotatedPath(path_)).find("[GENERAL]\nMINIMUM SECURITY LEVEL=6\n"));
  // A head the format cannot hold writes nothing.
  const TraceHead bad{"G]", {}};
  const std::string before = Slurp(path_);
  EXPECT_FALSE(TraceAppendSection(path_, "S", entries, kMax, &bad));
  EXPECT_EQ(before, Slurp(path_));
}

TEST_F(TraceFileTest, NeverThroughALinkAndOnlyWhatTheFormatHolds) {
  const std::string target = dir_ + "/elsewhere.txt";
  { std::ofstream(target) << "untouched\n"; }
  ASSERT_EQ(0, ::symlink(target.c_str(), path_.c_str()));
  EXPECT_FALSE(TraceAppendSection(path_, "S", {{"K", "v"}}));
  EXPECT_EQ("untouched\n", Slurp(target));
  ASSERT_EQ(0, ::unlink(path_.c_str()));

  struct Case {
    const char* why;
    std::string section;
    ProfileEntries entries;
  } const cases[] = {
      {"a line end in a value", "S", {{"K", "a\nb"}}},
      {"a line end in the section", "S\n[T", {{"K", "v"}}},
      {"a bracket in the section", "S]", {{"K", "v"}}},
      {"an empty key", "S", {{"", "v"}}},
      {"a key with =", "S", {{"K=L", "v"}}},
      {"a key that starts a section", "S", {{"[K", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(TraceAppendSection(path_, c.section, c.entries));
    EXPECT_EQ(static_cast<uint32_t>(kErrorInvalidParameter), LastError());
  }
  EXPECT_FALSE(std::filesystem::exists(path_)) << "nothing written";
}

}  // namespace
}  // namespace platform
