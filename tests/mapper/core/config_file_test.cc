/*
 * Tests of ParseConfigText and ReadConfigFile. Key names match without case, with spaces, tabs and
 * a CR around them. Values take decimal, 0x hex or leading-zero octal and stop at the first
 * non-digit, so "12abc" gives 12 and "0xZZ" gives 0. Both overflow and "-1" give 0xFFFFFFFF. A
 * later line overrides an earlier one. Comment lines, lines without '=', lines with an empty key,
 * unknown keys and keys with an inner space leave the defaults.
 */
#include "mapper/core/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/os/file.h"

namespace {

TEST(ConfigFileTest, ReadsKeysValuesAndCommentsAsTheFileGivesThem) {
  const struct {
    const char* text;
    uint32_t loggingLevel;
    uint32_t debuggerOn;
    uint32_t appendLog;
  } kCases[] = {
      {"", 0, 0, 0},
      {"LoggingLevel=5\n", 5, 0, 0},
      {"  loggingLEVEL   =   0x1F  \n", 0x1F, 0, 0},
      {"\tDebuggerOn\t=\t010\r\n", 0, 8, 0},
      {"APPENDLOG = 1", 0, 0, 1},
      {"# LoggingLevel = 7\n", 0, 0, 0},
      {"LoggingLevel 7\n", 0, 0, 0},
      {"LoggingLevel = seven\n", 0, 0, 0},
      {"LoggingLevel = 12abc\n", 12, 0, 0},
      {"LoggingLevel = 0xZZ\n", 0, 0, 0},
      {"LoggingLevel = 0x1FFFFFFFF\n", 0xFFFFFFFF, 0, 0},
      {"LoggingLevel = -1\n", 0xFFFFFFFF, 0, 0},
      {"LoggingLevel = 1\nLoggingLevel = 2\n", 2, 0, 0},
      {"Unknown = 3\nDebuggerOn = 4\n", 0, 4, 0},
      {"=5\n", 0, 0, 0},
      {"\n\nAppendLog=2\n\n", 0, 0, 2},
      {"Logging Level = 3\n", 0, 0, 0},
  };
  for (const auto& c : kCases) {
    const ConfigValues v = ParseConfigText(c.text);
    EXPECT_EQ(c.loggingLevel, v.loggingLevel) << c.text;
    EXPECT_EQ(c.debuggerOn, v.debuggerOn) << c.text;
    EXPECT_EQ(c.appendLog, v.appendLog) << c.text;
  }
}

// Without the key the pause is 120; an explicit 0 is kept, not replaced by the default.
TEST(ConfigFileTest, DiscoveryPauseDefaultsTo120Seconds) {
  EXPECT_EQ(120u, ParseConfigText("").discoveryPause);
  EXPECT_EQ(2u, ParseConfigText("discoverypause = 2\n").discoveryPause);
  EXPECT_EQ(0u, ParseConfigText("DiscoveryPause = 0\n").discoveryPause);
}

TEST(ConfigFileTest, ALongLineIsReadInPiecesOf255) {
  // The tail after 255 characters is a line of its own.
  std::string text = "# " + std::string(253, 'x') + "AppendLog = 3\n";
  // "# " plus 253 x's is 255 characters and fills the first piece, so the comment ends there and
  // "AppendLog = 3" is parsed as a line of its own.
  EXPECT_EQ(3u, ParseConfigText(text).appendLog);
}

TEST(ConfigFileTest, AMissingFileGivesTheDefaults) {
  const std::string dir = std::filesystem::current_path().string();
  (void)platform::DeleteFile(dir + "/Tessaly.cfg");
  // The file was deleted just before, so the loggingLevel default of 0 is returned.
  EXPECT_EQ(0u, ReadConfigFile(dir).loggingLevel);
  // 20 is the byte length of the text: 12 for the key, 3 for " = ", 4 for "0x40" and 1 for the
  // newline.
  ASSERT_TRUE(platform::WriteWholeFile(dir + "/Tessaly.cfg", "LoggingLevel = 0x40\n", 20));
  EXPECT_EQ(0x40u, ReadConfigFile(dir).loggingLevel);
}

}  // namespace
