// Sets and added rows on a file system that runs out of room: a change
// whose pages cannot all reach the disk answers 525 and is undone, the
// live file on disk opens and sums to 0 after every command, the event
// says why, and once there is room again changes succeed. After a restart
// every confirmed change is there and no refused one.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/handlers/cmd_find.h"
#include "tests/servicelayer/runtime/handlers/handler_test_util.h"
#include "tests/support/test_fs.h"

namespace {

using namespace handlertest;

std::mutex gEventsMu;
std::vector<std::pair<uint32_t, std::string>> gEvents;

void recordEvent(uint32_t event, const char* text) {
  std::lock_guard<std::mutex> l(gEventsMu);
  gEvents.emplace_back(event, text == nullptr ? "" : text);
}

class CmdFullDiskTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    OsGlobalLockGuard lock;
    ASSERT_EQ(0u, DbCommit(DbHandle()));
    ASSERT_EQ(1, SlDbSetLivePath(dbPath_.c_str()));
    gEvents.clear();
    SlDbSetEventReporter(recordEvent);
  }
  void TearDown() override {
    SlDbSetEventReporter(nullptr);
    HandlerTest::TearDown();
  }

  // Sets the label of the scalars group (a change in place).
  static uint32_t SetLabel(uint32_t v) {
    Block b(0x301);
    b.Put(64, kFix).Put(36, 1);
    uint32_t at = b.Add(Str(std::to_string(v)));
    b.Put(68, kScalars).Put(72, 0).Put(76, 0).Put(80, 2).Put(84, at);
    return Status(RunAsTask(b, 0, 0));
  }
  // Adds the row keyed `key` to the notes table (new records).
  static uint32_t AddNote(uint32_t key) {
    Block b(0x500);
    b.Put(64, kFix).Put(68, kNotes).Put(36, 1);
    b.Put(76, 1).Put(80, b.AddKeys({{1, kInt, Int(key)}}));
    b.Put(84, 1).Put(88, b.AddKeys({{2, kString, Str("note")}}));
    return Status(RunAsTask(b, 0, 0));
  }
  static uint32_t Status(const Completed& done) {
    EXPECT_EQ(1, done.count);
    return done.count == 1 ? bytes::Get32(done.bytes.data() + 44) : 0xFFFFFFFFu;
  }
  static uint32_t Notes() {
    DbRef table;
    uint32_t n = 0;
    EXPECT_TRUE(CmdTableRowCount(kFix, kNotes, &table, &n));
    return n;
  }
  // The live file as another process would open it now.
  std::string DiskState() const {
    if (dbtest::RawFileSum(dbPath_) != 0) return "the file on disk does not sum to 0";
    return "";
  }
};

TEST_F(CmdFullDiskTest, NoConfirmedChangeIsLostAndTheFileStaysWhole) {
  OsGlobalLockGuard lock;
  const uint32_t notesBefore = Notes();
  uint32_t rows = 0;       // notes confirmed
  std::string lastSet = ReadLabel();  // the value of the last confirmed set
  uint32_t refused = 0;
  {
    testfs::TestFs tfs(dir_.string());
    tfs.LimitRoom(6 * kPfPageSize);
    for (uint32_t i = 1; i <= 40 && refused < 4; ++i) {
      SCOPED_TRACE(i);
      const uint32_t note = AddNote(100 + i);
      if (note == 0) {
        ++rows;
      } else {
        EXPECT_EQ(SLERR_FILE_ERROR, note) << "a change that did not reach the disk";
        ++refused;
      }
      const uint32_t set = SetLabel(1000 + i);
      if (set == 0) lastSet = std::to_string(1000 + i);
      else EXPECT_EQ(SLERR_FILE_ERROR, set);
      EXPECT_EQ("", DiskState());
      EXPECT_EQ(notesBefore + rows, Notes()) << "the open database holds the confirmed rows only";
      EXPECT_EQ(lastSet, ReadLabel());
    }
    ASSERT_TRUE(tfs.OutOfRoom());
    ASSERT_GT(refused, 0u);
    ASSERT_GT(rows, 0u) << "some rows fit before the room ran out";
    bool said = false;
    for (const auto& [event, text] : gEvents) {
      if (event == kSlDbEventWriteFailed && text.find("No space left on device") != std::string::npos &&
          text.find(dbPath_) != std::string::npos)
        said = true;
    }
    EXPECT_TRUE(said) << "event 29 names the cause and the file";

    tfs.UnlimitRoom();
    EXPECT_EQ(0u, AddNote(999)) << "with room again changes succeed";
    ++rows;
    EXPECT_EQ(0u, SetLabel(4242));
    lastSet = "4242";
  }
  // A restart: the file as it is on disk.
  Reopen();
  EXPECT_EQ(1, DbVerifyChecksum(DbHandle()));
  EXPECT_EQ(notesBefore + rows, Notes());
  EXPECT_EQ(lastSet, ReadLabel());
}

}  // namespace
