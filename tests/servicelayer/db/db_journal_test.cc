// The rollback journal: its bytes, its play back at open (a journal left
// by a change cut short puts the committed file back; one that is not a
// journal, or is another account's, is kept aside), the journal of a
// change in place (there while the change runs, empty once it is
// committed or rolled back), and a live file another program wrote while
// the database was open (no change is written into it).
#include "servicelayer/db/db_journal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_files_test_util.h"

namespace {

namespace fs = std::filesystem;
using dbtest::Counted;
using dbtest::FileBytes;
using dbtest::RawFileSum;

using dbtest::WriteBytes;

// A journal of `file`'s pages `pages` under `nonce`.
std::vector<uint8_t> JournalOf(const std::vector<uint8_t>& file, const std::vector<uint32_t>& pages,
                               uint32_t nonce = 7) {
  std::vector<uint8_t> j(kDbJnlHeaderSize + pages.size() * kDbJnlRecordSize);
  DbJnlPutHeader(j.data(), nonce, file.size());
  for (size_t i = 0; i < pages.size(); ++i)
    DbJnlPutRecord(j.data() + kDbJnlHeaderSize + i * kDbJnlRecordSize, nonce, pages[i],
                   file.data() + size_t{pages[i]} * kPfPageSize);
  return j;
}

TEST(DbJournalFormat, HeaderRecordsAndWhatIsSkipped) {
  // The CRC is the common CRC-32.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(0xCBF43926u, DbJnlCrc32(check, sizeof check));

  std::vector<uint8_t> file(3 * kPfPageSize);
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> j = JournalOf(file, {2, 0, 2});
  EXPECT_EQ(0, std::memcmp(j.data(), "SLDBJRNL\x01\x00\x00\x02", 12));
  DbJnlContents c;
  ASSERT_EQ(DbJnlState::kValid, DbJnlParse(j.data(), j.size(), &c));
  EXPECT_EQ(file.size(), c.committedSize);
  ASSERT_EQ(2u, c.pages.size()) << "a page listed twice counts once";
  EXPECT_EQ(2u, c.pages[0].page);
  EXPECT_EQ(0, std::memcmp(c.pages[0].image, file.data() + 2 * kPfPageSize, kPfPageSize));

  // A record cut short or of another journal is skipped; the rest holds.
  std::vector<uint8_t> torn = j;
  torn[kDbJnlHeaderSize + kDbJnlRecordSize + 100] ^= 1;
  torn.resize(torn.size() - 10);
  ASSERT_EQ(DbJnlState::kValid, DbJnlParse(torn.data(), torn.size(), &c));
  ASSERT_EQ(1u, c.pages.size());
  EXPECT_EQ(2u, c.pages[0].page);
  std::vector<uint8_t> mixed = JournalOf(file, {0});
  const std::vector<uint8_t> older = JournalOf(file, {1}, 8);
  mixed.insert(mixed.end(), older.begin() + kDbJnlHeaderSize, older.end());
  ASSERT_EQ(DbJnlState::kValid, DbJnlParse(mixed.data(), mixed.size(), &c));
  EXPECT_EQ(1u, c.pages.size());
  // A page past the committed size was never journaled.
  std::vector<uint8_t> past = JournalOf(file, {1});
  DbJnlPutHeader(past.data(), 7, kPfPageSize);
  ASSERT_EQ(DbJnlState::kValid, DbJnlParse(past.data(), past.size(), &c));
  EXPECT_TRUE(c.pages.empty());

  EXPECT_EQ(DbJnlState::kEmpty, DbJnlParse(j.data(), 0, &c));
  for (size_t at : {size_t{0}, size_t{8}, size_t{10}, size_t{16}, size_t{24}, size_t{28}}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bad = j;
    bad[at] ^= 0x40;
    EXPECT_EQ(DbJnlState::kInvalid, DbJnlParse(bad.data(), bad.size(), &c));
  }
  EXPECT_EQ(DbJnlState::kInvalid, DbJnlParse(j.data(), kDbJnlHeaderSize - 1, &c));
}

class DbJournalTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    DmiPathTest::SetUp();
    live_ = SlDbLivePath();
    journal_ = SlDbJournalPath();
  }
  static bool AddComponent(const std::string& name) {
    return DbRefIsSet(DbCreateComponent(Counted(name).data()));
  }
  std::string live_;
  std::string journal_;
};

TEST_F(DbJournalTest, EndsWithEveryCommitAndRollback) {
  OsGlobalLockGuard lock;
  EXPECT_EQ(".jnl", journal_.substr(live_.size()));
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  ASSERT_TRUE(AddComponent("Alpha"));
  ASSERT_EQ(0u, PfFlush(DbHandle(), 0));
  EXPECT_TRUE(PfJournalActive());
  DbJnlContents c;
  std::vector<uint8_t> j = FileBytes(journal_);
  ASSERT_EQ(DbJnlState::kValid, DbJnlParse(j.data(), j.size(), &c)) << "synced before the writes";
  EXPECT_FALSE(c.pages.empty());
  EXPECT_EQ(fs::perms::none, fs::status(journal_).permissions() & (fs::perms::group_all | fs::perms::others_all));
  ASSERT_EQ(1, SlDbCommitChange());
  EXPECT_FALSE(PfJournalActive());
  EXPECT_EQ(0u, fs::file_size(journal_)) << "emptied after the database's sync";

  ASSERT_TRUE(AddComponent("Beta"));
  ASSERT_EQ(0u, PfFlush(DbHandle(), 0));
  EXPECT_GT(fs::file_size(journal_), 0u);
  ASSERT_EQ(1, SlDbRollBack());
  EXPECT_EQ(0u, fs::file_size(journal_));
  EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
  ASSERT_EQ(0u, DbClose(0));
}

// The live file torn by a change cut short (pages of the change written,
// pages added past its end), and the journal that change wrote first.
TEST_F(DbJournalTest, AJournalLeftByACutIsPlayedBackBeforeAnythingElse) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha", "Beta"});
  const std::vector<uint8_t> committed = FileBytes(live_);
  const uint32_t pages = static_cast<uint32_t>(committed.size() / kPfPageSize);
  std::vector<uint32_t> all;
  for (uint32_t p = 0; p < pages; ++p) all.push_back(p);
  std::vector<uint8_t> j = JournalOf(committed, all);
  // The last record was cut short: its page had not been written yet.
  j.resize(j.size() - kDbJnlRecordSize / 2);
  WriteBytes(journal_, j);
  std::vector<uint8_t> torn = committed;
  for (uint32_t p = 0; p + 1 < pages; ++p) torn[p * kPfPageSize + 200] ^= 0x5A;
  torn.resize(torn.size() + 3 * kPfPageSize, 0x33);
  WriteBytes(live_, torn);
  // A snapshot as well: the journal comes first, the snapshot after it.
  WriteBytes(SlDbSnapshotPath(), committed);

  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_EQ(1u, existing);
  EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), Components());
  ASSERT_EQ(0u, DbClose(0));
  EXPECT_EQ(committed, FileBytes(live_));
  EXPECT_EQ(0u, fs::file_size(journal_));
  ASSERT_EQ(1u, Events().size());
  EXPECT_EQ(kSlDbEventRecovered, Events()[0].first);
  EXPECT_NE(std::string::npos, Events()[0].second.find(journal_)) << Events()[0].second;

  // An empty journal is no change to undo.
  ClearEvents();
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(0u, DbClose(0));
}

// A journal whose live file is gone (a new database whose first install
// failed is removed) puts nothing back: it is emptied, and the start makes
// the database anew.
TEST_F(DbJournalTest, AJournalWithoutALiveFileIsEmptied) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  WriteBytes(journal_, JournalOf(FileBytes(live_), {0, 1}));
  fs::remove(live_);
  uint32_t existing = 7;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_EQ(0u, existing);
  EXPECT_TRUE(Components().empty());
  EXPECT_TRUE(EventIds().empty());
  ASSERT_EQ(0u, DbClose(1));
  EXPECT_EQ(0u, fs::file_size(journal_));
  EXPECT_EQ(0u, RawFileSum(live_));
}

TEST_F(DbJournalTest, AJournalThatCannotBeTrustedIsKeptAside) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    bool foreignOwner;
    size_t flip;  // a header byte changed; 0: none
  };
  const Case cases[] = {{"a damaged header", false, 20}, {"another account's journal", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreignOwner && ::geteuid() != 0) {
      continue;  // only root gives a file away
    }
    fs::remove_all(dir_ / "mifdb");
    fs::create_directories(dir_ / "mifdb");
    MakeLive({"Alpha"});
    const std::vector<uint8_t> committed = FileBytes(live_);
    std::vector<uint8_t> j = JournalOf(committed, {0});
    // What the journal would put back: another page 0.
    std::vector<uint8_t> other(committed.begin(), committed.begin() + kPfPageSize);
    other[200] ^= 1;
    DbJnlPutRecord(j.data() + kDbJnlHeaderSize, 7, 0, other.data());
    if (c.flip != 0) j[c.flip] ^= 1;
    WriteBytes(journal_, j);
    if (c.foreignOwner) {
      ASSERT_EQ(0, ::chown(journal_.c_str(), 65534, 65534));
    }
    ClearEvents();

    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
    ASSERT_EQ(0u, DbClose(0));
    EXPECT_EQ(committed, FileBytes(live_)) << "nothing was played back";
    EXPECT_FALSE(fs::exists(journal_));
    EXPECT_EQ(j, FileBytes(live_ + ".000"));
    ASSERT_EQ(1u, Events().size());
    EXPECT_EQ(kSlDbEventBadChecksum, Events()[0].first);
    EXPECT_NE(std::string::npos, Events()[0].second.find(live_ + ".000")) << Events()[0].second;
  }
}

// Another program writes the live file while it is open: the next change
// is refused (525 and event 29) and nothing is written into that file
// until the next start, nor is it copied as the backup.
TEST_F(DbJournalTest, ALiveFileAnotherProgramWroteIsNeverWrittenInto) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    void (*overwrite)(const std::string& live, const std::vector<uint8_t>& older);
  };
  const Case cases[] = {
      {"an older copy written in place",
       [](const std::string& live, const std::vector<uint8_t>& older) { WriteBytes(live, older); }},
      {"an older copy renamed over it",
       [](const std::string& live, const std::vector<uint8_t>& older) {
         WriteBytes(live + ".new", older);
         fs::rename(live + ".new", live);
       }},
      {"one byte of its header changed in place",
       [](const std::string& live, const std::vector<uint8_t>&) {
         std::vector<uint8_t> b = FileBytes(live);
         b[kPfHdrText] ^= 1;
         WriteBytes(live, b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "mifdb");
    fs::create_directories(dir_ / "mifdb");
    MakeLive({"Alpha"});
    const std::vector<uint8_t> older = FileBytes(live_);
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    ASSERT_TRUE(AddComponent("Beta"));
    ASSERT_EQ(1, SlDbCommitChange());
    ASSERT_EQ(1, SlDbRefreshBackup());
    const std::vector<uint8_t> backup = FileBytes(SlDbBackupPath());
    c.overwrite(live_, older);
    const std::vector<uint8_t> theirs = FileBytes(live_);
    ClearEvents();

    for (const char* name : {"Gamma", "Delta"}) {
      SCOPED_TRACE(name);
      // A file that no longer opens as a database is not opened again.
      if (DbHandle() == kOsInvalidFile) break;
      ASSERT_EQ(1, SlDbChangeMayBegin());
      (void)AddComponent(name);
      EXPECT_EQ(0, SlDbCommitChange()) << "the change is refused";
      EXPECT_EQ(theirs, FileBytes(live_)) << "nothing is written into their file";
    }
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(kSlDbEventWriteFailed, Events()[0].first);
    EXPECT_NE(std::string::npos, Events()[0].second.find(live_ + " was changed by another program"))
        << Events()[0].second;
    EXPECT_EQ(0, SlDbRefreshBackup());
    EXPECT_EQ(backup, FileBytes(SlDbBackupPath())) << "their file is no backup copy";
    ASSERT_EQ(0u, DbClose(0));
    EXPECT_EQ(theirs, FileBytes(live_));

    // The next start takes the file as it finds it, and writes again.
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    if (DbHandle() != kOsInvalidFile) {
      ASSERT_TRUE(AddComponent("Epsilon"));
      EXPECT_EQ(1, SlDbCommitChange());
      ASSERT_EQ(0u, DbClose(0));
    }
  }
}

}  // namespace
