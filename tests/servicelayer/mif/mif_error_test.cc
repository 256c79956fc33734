/*
 * Exercises the MIF compiler's error reporting, which keeps its state globally. A report takes its
 * severity from the code's thousands: 1000 gives INFO, 2000 WARNING, 3000 ERROR and 4000 FATAL. It
 * writes one CRLF-ended line to the open error file and, when a caller's buffer is set, also
 * appends its text there. The last code is kept modulo 1000, and the highest severity since the
 * file was opened is tracked. Each test resets the compiler before and after it, so no open file
 * or buffer pointer carries into the next test.
 */
#include "servicelayer/mif/mif_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/mif/mif_context.h"
#include "tests/servicelayer/mif/mif_test_util.h"

namespace {

class MifErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { MifCompilerReset(); }
  void TearDown() override {
    // Clear the caller's buffer before the reset, since tests point it at local vectors that are
    // gone once the test ends.
    MifErrBufferClear();
    MifCompilerReset();
  }
};

TEST_F(MifErrorTest, LinesOfTheErrorFile) {
  ASSERT_EQ(0, MifErrFileOpen("lines.err"));
  MifErrReport(42, 5, 3515);
  // A kMifNoPos line drops the whole position, column included, as the INFO line below shows.
  MifErrReport(kMifNoPos, 7, 1643);
  MifErrReport(0, 0, 2647);
  MifErrReport(3, 4, 999);  // no severity: nothing written
  // 999 has no severity, yet it still becomes the last code; the maximum stays 3000 from 3515.
  EXPECT_EQ(999, MifErrGetLast());
  EXPECT_EQ(3000, MifErrGetMaxSeverity());
  EXPECT_EQ(0, MifErrFileClose());
  EXPECT_EQ("ERROR: 3515 (42, 5) \r\nINFO: 1643 \r\nWARNING: 2647 (0, 0) \r\n",
            miftest::ReadFile("lines.err"));
}

TEST_F(MifErrorTest, NoReportsLeaveNoFile) {
  ASSERT_EQ(0, MifErrFileOpen("quiet.err"));
  EXPECT_EQ(0, MifErrFileClose());
  // Per the test name, an open with no report creates no file. A second close returns 2 because
  // nothing is open.
  EXPECT_EQ("<none>", miftest::ReadFile("quiet.err"));
  EXPECT_EQ(2, MifErrFileClose());
}

TEST_F(MifErrorTest, WarningsAloneDoNotFail) {
  ASSERT_EQ(0, MifErrFileOpen("warn.err"));
  MifErrReport(1, 1, 1703);
  MifErrReport(1, 1, 2741);
  // Two warnings leave the maximum at 2000, below the ERROR level.
  EXPECT_EQ(2000, MifErrGetMaxSeverity());
  MifErrFileClose();
  EXPECT_EQ(2u, miftest::ErrLines("warn.err").size());
}

TEST_F(MifErrorTest, FatalWritesItsLineAndLeavesTheStage) {
  ASSERT_EQ(0, MifErrFileOpen("fatal.err"));
  try {
    // MifFatal writes its FATAL line and then throws MifFatalError carrying the full code, while
    // the last code keeps only 900.
    MifFatal(0, 0, 4900);
  } catch (const MifFatalError& e) {
    EXPECT_EQ(4900, e.code());
  }
  EXPECT_EQ(4000, MifErrGetMaxSeverity());
  EXPECT_EQ(900, MifErrGetLast());
  MifErrFileClose();
  EXPECT_EQ(std::vector<std::string>({"FATAL: 4900 (0, 0) "}), miftest::ErrLines("fatal.err"));
}

// A FATAL code given to MifErrReport is a programming error: a debug build
// stops there; a release build reports it and leaves the stage all the same.
TEST_F(MifErrorTest, AFatalCodeThroughMifErrReportIsAProgrammingError) {
  ASSERT_EQ(0, MifErrFileOpen("misuse.err"));
  bool left = false;
  // In a debug build the block runs in a death-test child process, so the parent's `left` stays
  // false and its error file receives nothing.
  EXPECT_DEBUG_DEATH(
      {
        try {
          MifErrReport(3, 4, 4306);
        } catch (const MifFatalError&) {
          left = true;
        }
      },
      "MifFatal");
  MifErrFileClose();
#ifdef NDEBUG
  EXPECT_TRUE(left);
  EXPECT_EQ(std::vector<std::string>({"FATAL: 4306 (3, 4) "}), miftest::ErrLines("misuse.err"));
#else
  EXPECT_FALSE(left);
  EXPECT_EQ("<none>", miftest::ReadFile("misuse.err")) << "the debug build stops before the report";
#endif
}

TEST_F(MifErrorTest, SetLastAndRaise) {
  // SetLast returns the severity of 4900, which is 4000, and stores 900. Setting 0 returns 0 and
  // leaves 900 in place.
  EXPECT_EQ(4000, MifErrSetLast(4900));
  EXPECT_EQ(900, MifErrGetLast());
  EXPECT_EQ(0, MifErrSetLast(0));
  EXPECT_EQ(900, MifErrGetLast());
  MifErrRaiseSeverity(4000);
  // Raising to 1000 after 4000 keeps 4000: only a higher severity replaces the maximum.
  MifErrRaiseSeverity(1000);
  EXPECT_EQ(4000, MifErrGetMaxSeverity());
  ASSERT_EQ(0, MifErrFileOpen("again.err"));  // a new file starts from 0
  EXPECT_EQ(0, MifErrGetMaxSeverity());
  MifErrFileClose();
}

// The caller's buffer: {u32 count, {u32 length, text}...}; each text costs
// its length + 8 against the room left.
struct BufferCase {
  // Byte size of the caller's buffer; 0 passes a null pointer.
  uint32_t size;
  // How many of the four reports should fit.
  uint32_t expectCount;
};

TEST_F(MifErrorTest, TinyCallerBuffers) {
  // Each report reserves 5 + 8 = 13 bytes after the 4-byte count. So 16 fits none, 17 = 4 + 13
  // fits one, 29 still fits one, 30 = 4 + 26 fits two, and 64 is at least 4 + 52, which fits all
  // four.
  const BufferCase cases[] = {
      {0, 0}, {3, 0}, {4, 0}, {16, 0}, {17, 1}, {20, 1}, {29, 1}, {30, 2}, {64, 4},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.size);
    // The 16 extra bytes of 0xEE past the given size reveal any write beyond it.
    std::vector<uint8_t> buffer(c.size + 16, 0xEE);
    MifErrBufferSet(c.size == 0 ? nullptr : buffer.data(), c.size);
    for (int i = 0; i < 4; ++i) MifErrReport(kMifNoPos, kMifNoPos, 1643);  // "1643 ": 5 bytes
    // Below 4 bytes there is no room for the count, so it is taken as 0.
    uint32_t count = c.size >= 4 ? bytes::Get32(buffer.data()) : 0;
    EXPECT_EQ(c.expectCount, count);
    for (uint32_t i = 0; i < count; ++i) {
      // Entries are packed 9 bytes apart, a 4-byte length plus 5 text bytes, even though 13 were
      // reserved for each.
      const uint8_t* e = buffer.data() + 4 + i * 9;
      EXPECT_EQ(5u, bytes::Get32(e));
      EXPECT_EQ(0, std::memcmp(e + 4, "1643 ", 5));
    }
    // Nothing written past the buffer.
    for (uint32_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(0xEE, buffer[i]) << i;
    MifErrBufferClear();
  }
}

TEST_F(MifErrorTest, BufferHoldsTheTextAfterTheSeverity) {
  std::vector<uint8_t> buffer(64, 0);
  MifErrBufferSet(buffer.data(), 64);
  MifErrReport(42, 5, 3515);
  ASSERT_EQ(1u, bytes::Get32(buffer.data()));
  ASSERT_EQ(13u, bytes::Get32(buffer.data() + 4));
  EXPECT_EQ("3515 (42, 5) ", std::string(reinterpret_cast<char*>(buffer.data() + 8), 13));
  // BufferReset zeroes the count in place; the buffer stays set.
  MifErrBufferReset();
  EXPECT_EQ(0u, bytes::Get32(buffer.data()));
}

TEST_F(MifErrorTest, SectionBases) {
  EXPECT_EQ(500, MifSectionBase(MifSection::kAttribute));
  EXPECT_EQ(600, MifSectionBase(MifSection::kComponent));
  EXPECT_EQ(550, MifSectionBase(MifSection::kEnumeration));
  EXPECT_EQ(700, MifSectionBase(MifSection::kGroup));
  EXPECT_EQ(800, MifSectionBase(MifSection::kPath));
  EXPECT_EQ(650, MifSectionBase(MifSection::kTable));
  EXPECT_EQ(0, MifSectionBase(MifSection::kNone));
}

}  // namespace
