/*
 * Tests the CEventLogger singleton. Init gives the program name, the log path and whether to empty
 * the log, and later calls do not change these until DestroyInstance. LogEvent appends UTF-16 or
 * UTF-8 text exactly as given, adding no line end. SetUp seeds the log with "old line\n" (9
 * bytes), so a test can see whether it was emptied.
 */
#include "mapper/core/event_logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/file.h"
#include "platform/os/module.h"

namespace {

class EventLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::filesystem::current_path().string() + "/logger.log";
    ASSERT_TRUE(platform::WriteWholeFile(log_, "old line\n", 9));
  }
  void TearDown() override { CEventLogger::DestroyInstance(); }
  std::string Log() const {
    std::string text;
    EXPECT_TRUE(platform::ReadWholeFile(log_, &text));
    return text;
  }
  std::string log_;
};

TEST_F(EventLoggerTest, EmptiesTheLogOnlyWhenAskedAndAppendsTextsAsTheyAre) {
  // 0 keeps the seeded line ahead of the new texts; 1 empties the file first.
  for (int32_t truncate : {0, 1}) {
    ASSERT_TRUE(platform::WriteWholeFile(log_, "old line\n", 9));
    CEventLogger::Init(u"Tessaly", log_.c_str(), truncate);
    CEventLogger* logger = CEventLogger::GetInstance();
    logger->LogEvent(u"Tessaly stopped.\n");
    logger->LogEvent(u"no line end, ");
    // The UTF-8 bytes, with é as C3 A9, reach the file unchanged.
    logger->LogEvent(std::string_view("caf\xC3\xA9\n"));
    const std::string texts = "Tessaly stopped.\nno line end, caf\xC3\xA9\n";
    EXPECT_EQ(truncate != 0 ? texts : "old line\n" + texts, Log()) << truncate;
    CEventLogger::DestroyInstance();
  }
}

TEST_F(EventLoggerTest, KeepsTheFirstNamesUntilDestroyed) {
  const std::string other = log_ + ".other";
  CEventLogger::Init(u"Tessaly", log_.c_str(), 0);
  // The logger already holds a name and a path, so this call changes neither.
  CEventLogger::Init(u"Other", other.c_str(), 0);
  EXPECT_EQ(log_, CEventLogger::LogFilePath());
  CEventLogger::DestroyInstance();
  // Without a name the log is beside the program, never in the root folder.
  EXPECT_EQ(platform::ProgramDirectory() + "/Unknown.log", CEventLogger::LogFilePath());
}

// Six threads each write 200 lines of 309 characters. The check passes only if every line comes
// out whole and none is split or merged with another.
TEST_F(EventLoggerTest, LinesFromManyThreadsStayWhole) {
  CEventLogger::Init(u"Tessaly", log_.c_str(), 1);
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string line = "thread " + std::to_string(t) + " " + std::string(300, 'a' + t) + "\n";
      for (int i = 0; i < kLines; ++i) CEventLogger::GetInstance()->LogEvent(line);
    });
  }
  for (auto& t : threads) t.join();
  const std::string text = Log();
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(std::string::npos, end);
    const std::string line = text.substr(at, end - at);
    // At least 9 characters are needed before line[7], the thread digit that follows "thread ", is
    // read.
    ASSERT_GE(line.size(), 9u) << line;
    const int t = line[7] - '0';
    EXPECT_EQ("thread " + std::to_string(t) + " " + std::string(300, 'a' + t), line);
    ++lines;
    at = end + 1;
  }
  // 6 × 200 = 1200 lines are expected.
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), lines);
}

}  // namespace
