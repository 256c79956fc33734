/*
 * Tests the message catalogue built into the event message library, and the service layer's use of
 * it for event log records, errors.log lines and error boxes. EbbrookTest loads the library in
 * SetUp and keeps a pointer to its catalogue. English looks up a message by table index, through
 * EventIdOf, in language 1033. Other tests register the event source before they format error
 * boxes or report events.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/eventlog.h"
#include "platform/os/module.h"
#include "platform/os/registry.h"
#include "servicelayer/host/sl_events.h"
#include "servicelayer/messages/event_messages.h"
#include "servicelayer/platform/os_print.h"

namespace {

class EbbrookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = platform::Module::LoadSystemLibrary("Ebbrook.dll");
    ASSERT_TRUE(module_.loaded()) << platform::Module::LastLoadError();
    catalogue_ = platform::ModuleCatalogue(module_);
    ASSERT_NE(nullptr, catalogue_);
  }

  std::string English(uint32_t index) const {
    const platform::MessageEntry* e = platform::FindMessage(*catalogue_, EventIdOf(index), 1033);
    // An entry counts only if its own language is 1033. A null result or an entry in another
    // language gives "<missing>", so a mismatch shows in the failure text.
    return e != nullptr && e->languageId == 1033 ? e->text : "<missing>";
  }

  platform::Module module_;
  const platform::MessageCatalogue* catalogue_ = nullptr;
};

// Index 0 holds no id. Indexes 1 to 52 hold 0xC0020000 plus the index, except 42 and 49, whose
// high bits differ. For example, index 40 gives 0xC0020028, the id the event log test expects.
TEST(EventIdTableTest, FiftyThreeIdsWithTheirSeverities) {
  EXPECT_EQ(0u, EventIdTable[0]);
  for (uint32_t n = 1; n < kEventIdCount; ++n) {
    uint32_t expected = n == 42 ? 0x8002002A : n == 49 ? 0x40020031 : 0xC0020000 + n;
    EXPECT_EQ(expected, EventIdTable[n]) << n;
  }
  EXPECT_EQ(0xC0020001u, EventIdTable[1]);
  EXPECT_EQ(0xC0020034u, EventIdTable[52]);
}

TEST_F(EbbrookTest, EveryMessageInSixLanguagesWithItsLineEnd) {
  // 52 messages times 6 languages. The set catches any (id, language) pair that appears twice.
  EXPECT_EQ(52u * 6u, catalogue_->count);
  std::set<std::pair<uint32_t, uint16_t>> seen;
  for (uint32_t i = 0; i < catalogue_->count; ++i) {
    const platform::MessageEntry& e = catalogue_->entries[i];
    EXPECT_TRUE(seen.emplace(e.messageId, e.languageId).second);
    std::string text = e.text;
    // At least three characters: some text plus the CR LF that ends every message.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ("\r\n", text.substr(text.size() - 2)) << std::hex << e.messageId;
  }
  for (uint32_t n = 1; n < kEventIdCount; ++n) {
    for (uint16_t language : kEventLanguages) {
      EXPECT_TRUE(seen.count({EventIdTable[n], language})) << n << " " << language;
    }
  }
  // The texts keep their spelling.
  const std::pair<uint32_t, const char*> texts[] = {
      {1, "Error in malloc\r\n"},
      {31, "Error openning pipe\r\n"},
      {38, "Unregistering unreponsive MA\r\n"},
      {42, "Checksum error, recovery sldb.dmi used - proceeeding with normal activity\r\n"},
      {46, "Application already running\r\n"},
      {47, "Cant initialize resources\r\n"},
      {49, "KESTRIN Error\r\n"},
      {52, "Failed to initialize the security provider\r\n"},
  };
  for (const auto& [index, text] : texts) EXPECT_EQ(text, English(index)) << index;
}

TEST_F(EbbrookTest, InsertionTextReplacesPercentOne) {
  // The message for index 40 holds one insertion point, %1, which the first string replaces.
  const std::vector<std::string> strings = {"foo.mif"};
  EXPECT_EQ("Preinstall failed on file foo.mif\r\n",
            platform::FormatCatalogueMessage(*catalogue_, EventIdOf(40), 1033, strings));
}

TEST_F(EbbrookTest, ErrorBoxFallsBackAndCutsTheCaption) {
  std::string body, caption;
  // No source registered: no library, both empty.
  (void)platform::RegDeleteKey(platform::kRegLocalMachine,
                               std::string(platform::kEventLogKey) + "\\Application\\" +
                                   kSlEventSource);
  // With the source's registry key gone, no library is found, and both outputs stay empty instead
  // of falling back to a built-in text.
  SlFormatErrorBox(46, nullptr, 1033, &body, &caption);
  EXPECT_EQ("", body);
  EXPECT_EQ("", caption);

  SlRegisterEventSource();
  struct Case {
    uint32_t index;
    const char* text;
    uint16_t language;
    const char* body;
  };
  // Insertion text is appended after the message for 43. An index of 0, or one past the table,
  // gives a fixed description. In every case the caption is message 49's text with its CR LF cut.
  const Case cases[] = {
      {46, nullptr, 1033, "Application already running\r\n"},
      {46, nullptr, 5132, "Application already running\r\n"},  // in the table
      {46, nullptr, 1036, "Application already running\r\n"},  // not: 1033
      {43, "disk full", 1031, "Shrink of database failed disk full\r\n"},
      {0, nullptr, 1033, "No Error Description\r\n"},    // id 0 is no message
      {60, nullptr, 1041, "No Error Description\r\n"},   // past the table
  };
  for (const Case& c : cases) {
    SlFormatErrorBox(c.index, c.text, c.language, &body, &caption);
    EXPECT_EQ(c.body, body) << c.index << " " << c.language;
    EXPECT_EQ("KESTRIN Error", caption) << c.index << " " << c.language;
  }
}

TEST_F(EbbrookTest, AnEventGoesToTheEventLogAndToErrorsLog) {
  SlRegisterEventSource();
  const std::string log = "errors.log";
  std::filesystem::remove(log);
  // Removes both the log file and the folder named by DMI_EVENTLOG_DIR, so the records read later
  // are exactly the three this test reports.
  std::filesystem::remove_all(std::getenv("DMI_EVENTLOG_DIR"));
  ASSERT_TRUE(OsErrorLogOpen(log.c_str()));
  // errors.log keeps only the file name after the last slash, so the line ends in
  // db_autoinstall.cc(123).
  SlReportEvent(40, "/src/servicelayer/dbfiles/db_autoinstall.cc", 123, "bad.mif");
  SlReportEvent(46, "sl_host.cc", 7, nullptr);
  OsErrorLogClose();
  SlReportEvent(2, "sl_host.cc", 8, nullptr);  // the log is closed: event log only

  std::ifstream in(log);
  std::stringstream lines;
  lines << in.rdbuf();
  // A null insertion string leaves an empty field between the number and "at", hence the two
  // spaces in the second line.
  EXPECT_EQ("error# 40 bad.mif at db_autoinstall.cc(123)\nerror# 46  at sl_host.cc(7)\n",
            lines.str());

  std::vector<platform::EventRecord> records = platform::EventLogRead("Application");
  // Three records: closing errors.log stopped only the third line there, not the third event.
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(kSlEventSource, records[0].source);
  EXPECT_EQ(platform::kEventError, records[0].type);
  EXPECT_EQ(0u, records[0].category);
  // Index 40 maps to 0xC0020028, matching the table test. Formatting the stored record in 1033
  // reproduces the text with its insertion.
  EXPECT_EQ(0xC0020028u, records[0].eventId);
  EXPECT_EQ(std::vector<std::string>{"bad.mif"}, records[0].strings);
  EXPECT_TRUE(records[1].strings.empty());
  EXPECT_EQ(0xC0020002u, records[2].eventId);
  EXPECT_EQ("Preinstall failed on file bad.mif\r\n", platform::EventLogFormat(records[0], 1033));
}

}  // namespace
