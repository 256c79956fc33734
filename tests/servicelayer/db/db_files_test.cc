#include "servicelayer/db/db_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/servicelayer/db/db_files_test_util.h"
#include "platform/os/file_ops.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/os_locks.h"

namespace {

namespace fs = std::filesystem;
using dbtest::Counted;
using dbtest::FileBytes;
using dbtest::RawFileSum;

using dbtest::WriteBytes;

// A DMI path with its "mifdb" and "mifs/backup" folders and the live
// database inside it.
class DbFilesTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    DmiPathTest::SetUp();
    live_ = SlDbLivePath();
    backup_ = SlDbBackupPath();
  }

  void AddAndCommit(const std::string& name) {
    ASSERT_TRUE(DbRefIsSet(DbCreateComponent(Counted(name).data())));
    ASSERT_EQ(0u, DbCommit(DbHandle()));
  }

  std::string live_;
  std::string backup_;
};

TEST_F(DbFilesTest, WithoutADatabaseOneIsCreatedAndNotChecked) {
  OsGlobalLockGuard lock;
  uint32_t existing = 7;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_EQ(0u, existing);
  EXPECT_TRUE(Components().empty());
  EXPECT_TRUE(EventIds().empty());
  ASSERT_EQ(0u, DbClose(1));
  EXPECT_EQ(5u * kPfPageSize, fs::file_size(live_));
  EXPECT_EQ(0u, RawFileSum(live_));
}

// A change interrupted after its snapshot: rolled back at the next start,
// or by the install's own restore.
TEST_F(DbFilesTest, TheSnapshotUndoesAnUnfinishedChange) {
  OsGlobalLockGuard lock;
  for (bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "at start" : "by the restore");
    fs::remove(live_);
    MakeLive({"Alpha"});
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbOpen(&existing));
    ASSERT_EQ(1, SlDbSnapshot());
    EXPECT_TRUE(fs::exists(SlDbSnapshotPath()));
    AddAndCommit("Beta");
    if (atStart) {
      ASSERT_EQ(0u, DbClose(0));
      ASSERT_EQ(0u, SlDbRecover(0, &existing));
      EXPECT_EQ(1u, existing);
    } else {
      ASSERT_EQ(1, SlDbRestore(kSlDbFromSnapshot));
    }
    EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
    EXPECT_FALSE(fs::exists(SlDbSnapshotPath()));
    ASSERT_EQ(0u, DbClose(0));
  }
}

TEST_F(DbFilesTest, OpenResultsForDamagedHeaders) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    uint32_t offset;
    std::vector<uint8_t> bytes;
    uint32_t result;
  } cases[] = {
      {"old version 0x425A", 0, {0x5A, 0x42}, kSlDbOpenOldVersion},
      {"old version 0x4259", 0, {0x59, 0x42}, kSlDbOpenOldVersion},
      {"corrupt version 0x1234", 0, {0x34, 0x12}, kSlDbOpenCorruptVersion},
      {"other header text", 2, {'X'}, kSlDbOpenWrongText},
      {"accepted version 0x425B", 0, {0x5B, 0x42}, kSlDbOpenOk},
      {"a highest id no directory of the file holds", kDbHdrHighestId, {0xF0, 0xFF, 0xFF, 0x0F},
       kSlDbOpenUnreadable},
      {"an allocation page past the end", kPfHdrAllocPage, {0x00, 0x01, 0x00, 0x00},
       kSlDbOpenUnreadable},
      {"an allocation offset past the page", kPfHdrAllocOffset, {0x01, 0x02}, kSlDbOpenUnreadable},
  };
  MakeLive({"Alpha"});
  const std::vector<uint8_t> good = FileBytes(live_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + c.offset, c.bytes.data(), c.bytes.size());
    WriteBytes(live_, b);
    uint32_t existing = 9;
    EXPECT_EQ(c.result, SlDbOpen(&existing));
    EXPECT_EQ(c.result == kSlDbOpenOk ? 1u : 0u, existing);
    DbClose(0);
    EXPECT_EQ(b, FileBytes(live_)) << "an open that fails never changes the file";
  }
}

TEST_F(DbFilesTest, AnUnopenableFileIsReplacedByTheBackupAndKeptAside) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  ASSERT_TRUE(fs::copy_file(live_, backup_));
  std::vector<uint8_t> bad = FileBytes(live_);
  bad[0] = 0x34;
  bad[1] = 0x12;
  WriteBytes(live_, bad);

  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_EQ(1u, existing);
  EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
  ASSERT_EQ(std::vector<uint32_t>{kSlDbOpenCannotCreate}, EventIds());
  const std::string text = Events()[0].second;
  EXPECT_NE(std::string::npos, text.find("corrupt version word (result 11)")) << text;
  EXPECT_NE(std::string::npos, text.find(Mifdb("sldb.000"))) << text;
  EXPECT_EQ(bad, FileBytes(Mifdb("sldb.000")));
}

TEST_F(DbFilesTest, AnUnopenableFileWithoutBackupFailsTheStartAndStays) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  std::vector<uint8_t> bad = FileBytes(live_);
  bad[2] = 'X';
  WriteBytes(live_, bad);
  uint32_t existing = 0;
  EXPECT_EQ(kSlDbOpenCopyFailed, SlDbRecover(0, &existing));
  ASSERT_EQ(2u, EventIds().size());
  EXPECT_EQ(kSlDbOpenCannotCreate, EventIds()[0]);
  EXPECT_EQ(kSlDbOpenCopyFailed, EventIds()[1]);
  EXPECT_EQ("No such file or directory: " + backup_, Events()[1].second);
  EXPECT_EQ(bad, FileBytes(live_)) << "the only copy of the data stays where it was";
}

TEST_F(DbFilesTest, TrailingJunkIsCut) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    size_t junk;
  } cases[] = {{"part of a page", 100}, {"whole pages", 3 * kPfPageSize}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(live_);
    MakeLive({"Alpha", "Beta"});
    std::vector<uint8_t> good = FileBytes(live_);
    std::vector<uint8_t> b = good;
    b.insert(b.end(), c.junk, 0x5C);
    WriteBytes(live_, b);
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), Components());
    EXPECT_TRUE(EventIds().empty());
    ASSERT_EQ(0u, DbClose(0));
    EXPECT_EQ(good, FileBytes(live_));
  }
}

TEST_F(DbFilesTest, ABadChecksumWithAGoodBackupRecoversFromIt) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbOpen(&existing));
  ASSERT_EQ(1, SlDbRefreshBackup());
  ASSERT_EQ(0u, DbClose(0));
  std::vector<uint8_t> bad = FileBytes(live_);
  bad[5 * kPfPageSize + 3] ^= 0x40;  // inside the component record
  WriteBytes(live_, bad);

  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_EQ(1u, existing);
  ASSERT_EQ(std::vector<uint32_t>{kSlDbEventRecovered}, EventIds());
  EXPECT_NE(std::string::npos, Events()[0].second.find(Mifdb("sldb.000"))) << Events()[0].second;
  EXPECT_NE(std::string::npos, Events()[0].second.find(" UTC is served")) << Events()[0].second;
  EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
  EXPECT_EQ(bad, FileBytes(Mifdb("sldb.000"))) << "the damaged file is kept aside";
  EXPECT_EQ(FileBytes(backup_), FileBytes(live_));
}

TEST_F(DbFilesTest, WhenBothAreBadBothAreKeptAsideAndAnEmptyDatabaseStarts) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  std::vector<uint8_t> badLive = FileBytes(live_);
  badLive[5 * kPfPageSize + 3] ^= 0x40;
  std::vector<uint8_t> badBackup = FileBytes(live_);
  badBackup[5 * kPfPageSize + 5] ^= 0x01;
  WriteBytes(live_, badLive);
  WriteBytes(backup_, badBackup);

  uint32_t existing = 7;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_EQ(0u, existing);
  ASSERT_EQ(std::vector<uint32_t>{kSlDbEventBadChecksum}, EventIds());
  for (const std::string& kept : {Mifdb("sldb.000"), Kept("sldb.000")})
    EXPECT_NE(std::string::npos, Events()[0].second.find(kept)) << Events()[0].second;
  EXPECT_TRUE(Components().empty());
  EXPECT_EQ(badLive, FileBytes(Mifdb("sldb.000")));
  EXPECT_EQ(badBackup, FileBytes(Kept("sldb.000")));
  EXPECT_FALSE(fs::exists(backup_)) << "a bad backup is never refreshed over or restored again";
}

// A live file too short for a header, or empty, is no database when a
// backup copy can take its place: the backup is served (event 5 naming
// the file kept aside and the backup's time) and stays as it was, and the
// start's refresh does not put an empty database over it.
TEST_F(DbFilesTest, AnEmptyOrShortLiveFileTakesTheBackup) {
  OsGlobalLockGuard lock;
  for (size_t size : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE(size);
    fs::remove_all(dir_ / "mifdb");
    fs::create_directories(dir_ / "mifdb");
    MakeLive({"Alpha", "Beta"});
    fs::rename(live_, backup_);
    const std::vector<uint8_t> good = FileBytes(backup_);
    WriteBytes(live_, std::vector<uint8_t>(size, 0x5A));
    ClearEvents();

    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    EXPECT_EQ(1u, existing);
    EXPECT_EQ((std::vector<std::string>{"Alpha", "Beta"}), Components());
    ASSERT_EQ(std::vector<uint32_t>{kSlDbOpenCannotCreate}, EventIds());
    const std::string text = Events()[0].second;
    EXPECT_NE(std::string::npos, text.find("shorter than its header")) << text;
    EXPECT_NE(std::string::npos, text.find(Mifdb("sldb.000"))) << text;
    EXPECT_NE(std::string::npos, text.find(" UTC")) << "the backup's time: " << text;
    ASSERT_EQ(1, SlDbRefreshBackup());
    ASSERT_EQ(0u, DbClose(0));
    EXPECT_EQ(good, FileBytes(live_));
    EXPECT_EQ(good, FileBytes(backup_)) << "the backup copy keeps its data";
    EXPECT_EQ(size, fs::file_size(Mifdb("sldb.000"))) << "the short file is kept aside";
  }
}

// A database created anew never silently takes the place of a backup copy
// that holds more: the copy is kept aside first, and event 8 names it.
TEST_F(DbFilesTest, ANewDatabaseKeepsTheBackupItWouldReplaceAside) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  fs::rename(live_, backup_);
  const std::vector<uint8_t> old = FileBytes(backup_);
  uint32_t existing = 7;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_EQ(0u, existing);
  ASSERT_EQ(1, SlDbRefreshBackup());
  ASSERT_EQ(std::vector<uint32_t>{kSlDbEventNoDatabase}, EventIds());
  EXPECT_NE(std::string::npos, Events()[0].second.find(Kept("sldb.000"))) << Events()[0].second;
  EXPECT_EQ(old, FileBytes(Kept("sldb.000")));
  ClearEvents();
  ASSERT_EQ(1, SlDbRefreshBackup());
  EXPECT_TRUE(EventIds().empty()) << "once refreshed, the backup is the new database's";
  EXPECT_FALSE(fs::exists(Kept("sldb.001")));
}

// Both files cut short: the start fails with event 10, and its text names
// what is wrong with the backup copy instead of a system error number.
// The backup copy that does not open never takes the live file's place,
// so a retry fails the same way and keeps nothing aside.
TEST_F(DbFilesTest, TwoTruncatedFilesNameTheRealCause) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha", "Beta"});
  std::vector<uint8_t> cut = FileBytes(live_);
  cut.resize(2 * kPfPageSize);
  std::vector<uint8_t> otherCut = cut;
  otherCut[kPfPageSize] ^= 1;
  WriteBytes(live_, cut);
  WriteBytes(backup_, otherCut);
  for (int retry = 0; retry < 3; ++retry) {
    SCOPED_TRACE(retry);
    ClearEvents();
    uint32_t existing = 0;
    EXPECT_EQ(kSlDbOpenCopyFailed, SlDbRecover(0, &existing));
    ASSERT_EQ((std::vector<uint32_t>{kSlDbOpenCannotCreate, kSlDbOpenCopyFailed}), EventIds());
    EXPECT_EQ(backup_ + ": does not open as a database (result 2)", Events()[1].second);
    EXPECT_EQ(cut, FileBytes(live_)) << "the live file stays";
    EXPECT_EQ(otherCut, FileBytes(backup_));
    EXPECT_FALSE(fs::exists(Mifdb("sldb.000"))) << "nothing is kept aside";
    EXPECT_FALSE(fs::exists(Mifdb("sldbxxx1.tmp")));
  }
}

TEST_F(DbFilesTest, SetChecksumRepairsInsteadOfChecking) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  std::vector<uint8_t> b = FileBytes(live_);
  b[5 * kPfPageSize + 40] ^= 0x10;  // reserved bytes of the component record
  WriteBytes(live_, b);
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(1, &existing));
  EXPECT_TRUE(EventIds().empty());
  ASSERT_EQ(0u, DbClose(0));
  EXPECT_EQ(0u, RawFileSum(live_));
}

TEST_F(DbFilesTest, InstallModeTakesNoSnapshotAndRestoreKeepsTheDatabase) {
  OsGlobalLockGuard lock;
  DbSetInstallMode(true);
  MakeLive({"Alpha"});
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbOpen(&existing));
  ASSERT_EQ(1, SlDbSnapshot());
  EXPECT_FALSE(fs::exists(SlDbSnapshotPath()));
  ASSERT_TRUE(DbRefIsSet(DbCreateComponent(Counted("Beta").data())));  // not committed
  ASSERT_EQ(1, SlDbRestore(kSlDbFromSnapshot));
  EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
}

// A backup copy whose header cannot belong to it is refused by the
// restore's own open, before anything walks its ids.
TEST_F(DbFilesTest, ARestoreRefusesABackupWithAnImpossibleHeader) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  std::vector<uint8_t> b = FileBytes(live_);
  const uint8_t huge[4] = {0xF0, 0xFF, 0xFF, 0x0F};
  std::memcpy(b.data() + kDbHdrHighestId, huge, sizeof huge);
  WriteBytes(backup_, b);
  EXPECT_EQ(0, SlDbRestore(kSlDbFromBackup));
  EXPECT_EQ(kOsInvalidFile, DbHandle());
}

// A cut inside SlDbEndChange can leave the snapshot's second name as a
// hard link to what the rollback made the live file: the next snapshot
// removes that name instead of truncating the live file through it.
TEST_F(DbFilesTest, ASecondNameLeftByACutIsNeverWrittenThrough) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  const std::vector<uint8_t> before = FileBytes(live_);
  fs::create_hard_link(live_, Mifdb("sldbxxx1.tmp"));
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbOpen(&existing));
  ASSERT_EQ(1, SlDbSnapshot());
  EXPECT_EQ(before, FileBytes(live_));
  EXPECT_EQ(before, FileBytes(SlDbSnapshotPath()));
  ASSERT_EQ(1, SlDbEndChange());
  ASSERT_EQ(0u, DbClose(0));
  EXPECT_EQ(before, FileBytes(live_));
}

// A file-operations table whose remove of one name puts a link to another
// file in its place, as a racing account would between the removal and
// the create.
struct LinkAfterRemove {
  static inline std::string name;
  static inline std::string target;
  static bool Remove(const std::string& path) {
    bool ok = platform::DefaultFileOps().remove(path);
    if (ok && path == name) ::symlink(target.c_str(), path.c_str());
    return ok;
  }
};

// A copy that removes an old file in its way creates its own afresh: a link
// put there after the removal is refused, and the file it leads to stays.
TEST_F(DbFilesTest, ALinkPutInPlaceOfARemovedCopyIsNotWrittenThrough) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  const std::string copy = Mifdb("copy.dmi");
  const std::string victim = Path("victim");
  WriteBytes(copy, {1, 2, 3});
  WriteBytes(victim, {'k', 'e', 'p', 't'});
  LinkAfterRemove::name = copy;
  LinkAfterRemove::target = victim;
  platform::FileOps racing = platform::DefaultFileOps();
  racing.remove = LinkAfterRemove::Remove;
  const platform::FileOps* previous = platform::SetFileOps(&racing);
  ASSERT_NE(nullptr, previous);
  const int copied = SlDbCopyFile(live_.c_str(), copy.c_str());
  platform::SetFileOps(previous);
  EXPECT_EQ(0, copied);
  EXPECT_EQ((std::vector<uint8_t>{'k', 'e', 'p', 't'}), FileBytes(victim));
  EXPECT_TRUE(fs::is_symlink(copy)) << "the planted link is left alone";
}

TEST_F(DbFilesTest, RestoreFromAMissingBackupLeavesTheLiveFile) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  std::vector<uint8_t> before = FileBytes(live_);
  EXPECT_EQ(0, SlDbRestore(kSlDbFromBackup));
  EXPECT_EQ(before, FileBytes(live_));
  EXPECT_FALSE(fs::exists(Mifdb("sldb.000")));
}

TEST_F(DbFilesTest, RefreshKeepsTheOldBackupWhenTheCopyIsBad) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbOpen(&existing));
  ASSERT_EQ(1, SlDbRefreshBackup());
  std::vector<uint8_t> good = FileBytes(backup_);
  ASSERT_EQ(0u, DbClose(0));
  std::vector<uint8_t> bad = FileBytes(live_);
  bad[5 * kPfPageSize + 3] ^= 0x40;
  WriteBytes(live_, bad);
  ASSERT_EQ(0u, DbOpen(live_.c_str(), kDbHeaderText));

  EXPECT_EQ(0, SlDbRefreshBackup());
  EXPECT_EQ(std::vector<uint32_t>{kSlDbEventBackupNotRefreshed}, EventIds());
  EXPECT_EQ(good, FileBytes(backup_));
  EXPECT_FALSE(fs::exists(Kept("sldbxxx1.tmp")));
}

TEST_F(DbFilesTest, RefreshWithoutTheBackupFolderFails) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  fs::remove_all(dir_ / "mifs");
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbOpen(&existing));
  EXPECT_EQ(0, SlDbRefreshBackup());
  EXPECT_EQ(std::vector<uint32_t>{kSlDbEventBackupNotRefreshed}, EventIds());
}

TEST_F(DbFilesTest, ADatabaseOutsideADmiPathKeepsItsFilesBesideIt) {
  OsGlobalLockGuard lock;
  std::string file = Path("tool.dmi");
  ASSERT_EQ(1, SlDbSetLivePath(file.c_str()));
  EXPECT_EQ(file, SlDbLivePath());
  EXPECT_EQ(dir_.string(), SlDbMifdbDir());
  EXPECT_EQ(Path("sldbxxx1.bak"), SlDbSnapshotPath());
  uint32_t existing = 9;
  ASSERT_EQ(0u, SlDbOpen(&existing));
  EXPECT_EQ(0u, existing);
  ASSERT_EQ(1, SlDbSnapshot());
  AddAndCommit("Alpha");
  ASSERT_EQ(1, SlDbRestore(kSlDbFromSnapshot));
  EXPECT_TRUE(Components().empty());
  ASSERT_EQ(1, SlDbSetLivePath("plain.dmi"));
  EXPECT_STREQ("./sldbxxx1.bak", SlDbSnapshotPath());
}

TEST_F(DbFilesTest, UniqueNames) {
  OsGlobalLockGuard lock;
  fs::path d = dir_ / "u";
  fs::create_directories(d);
  std::string prefix = d.string() + "/";
  char buf[kSlDbPathMax];
  std::memcpy(buf, prefix.c_str(), prefix.size() + 1);
  auto unique = [&](const char* name, uint32_t size = kSlDbPathMax) {
    return SlDbUniqueName(name, buf, size, static_cast<uint32_t>(prefix.size()))
               ? std::string(buf + prefix.size())
               : std::string("<none>");
  };
  EXPECT_EQ("a.000", unique("a.mif"));
  std::ofstream(d / "a.000").put('x');
  EXPECT_EQ("a.001", unique("a.mif"));
  EXPECT_EQ("x.y.000", unique("x.y.mif")) << "only the part after the last dot is replaced";
  EXPECT_EQ("<none>", unique("noext"));
  EXPECT_EQ("<none>", unique("a.mif", static_cast<uint32_t>(prefix.size() + 5)))
      << "a name that does not fit the buffer";
  EXPECT_EQ("a.001", unique("a.mif", static_cast<uint32_t>(prefix.size() + 6)));
  EXPECT_EQ(0, std::memcmp(buf, prefix.c_str(), prefix.size()));
}

}  // namespace

namespace {

// The exit status of `body` run in a child process.
int InChild(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(DbFilesTest, ASecondProcessIsRefusedWhileTheDatabaseIsHeld) {
  OsGlobalLockGuard lock;
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  AddAndCommit("Alpha");
  ASSERT_TRUE(SlDbSnapshot());  // a change under way
  const std::vector<uint8_t> live = FileBytes(live_);
  // Each start of the second process, as the service and the tools make it.
  // The child forgets the parent's hold as a fresh process has none.
  const std::string dmi = dir_.string();
  auto second = [dmi] {
    if (!SlDbSetDmiPath(dmi.c_str())) return 2;
    uint32_t found = 0;
    uint32_t open = SlDbOpen(&found);
    uint32_t start = open == kSlDbOpenOk ? 0 : SlDbRecover(0, &found);
    return open == kSlDbOpenInUse && start == kSlDbOpenInUse ? 0 : 1;
  };
  EXPECT_EQ(0, InChild(second));
  EXPECT_TRUE(fs::exists(SlDbSnapshotPath())) << "the second process left the snapshot alone";
  EXPECT_EQ(live, FileBytes(live_));
  EXPECT_TRUE(EventIds().empty());

  // A restore's own close and reopen keep the hold; DbClose ends it.
  ASSERT_EQ(1, SlDbRestore(kSlDbFromSnapshot));
  EXPECT_EQ(0, InChild(second));
  ASSERT_EQ(0u, DbClose(0));
  EXPECT_EQ(0, InChild([dmi] {
    if (!SlDbSetDmiPath(dmi.c_str())) return 2;
    uint32_t found = 0;
    return SlDbRecover(0, &found) == 0 && found == 1 ? 0 : 1;
  }));
}

TEST_F(DbFilesTest, ALiveFileWithoutAWholeHeaderIsMadeAnew) {
  OsGlobalLockGuard lock;
  for (size_t size : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE(size);
    fs::remove_all(dir_ / "mifdb");
    fs::create_directories(dir_ / "mifdb");
    WriteBytes(live_, std::vector<uint8_t>(size, 0x5A));
    uint32_t existing = 7;
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    EXPECT_EQ(0u, existing);
    ASSERT_EQ(std::vector<uint32_t>{kSlDbEventNoDatabase}, EventIds()) << "the new database is said";
    EXPECT_NE(std::string::npos, Events()[0].second.find(live_)) << Events()[0].second;
    EXPECT_NE(std::string::npos, Events()[0].second.find("a new database is created"));
    if (size != 0) {
      EXPECT_NE(std::string::npos, Events()[0].second.find(Mifdb("sldb.000"))) << Events()[0].second;
    }
    ClearEvents();
    ASSERT_EQ(0u, DbClose(1));
    EXPECT_EQ(0u, RawFileSum(live_));
    EXPECT_EQ(size != 0, fs::exists(Mifdb("sldb.000"))) << "bytes are kept aside";
  }
}

// The live path must name a regular file: anything else is refused as an
// unreadable file, before a snapshot is rolled back over it, and is never
// followed, written or replaced by the open.
TEST_F(DbFilesTest, ALiveEntryThatIsNoRegularFileIsRefused) {
  OsGlobalLockGuard lock;
  struct Case {
    const char* what;
    std::function<void(const std::string& live, const std::string& elsewhere)> make;
  };
  const Case cases[] = {
      {"a link to a database", [](const std::string& live, const std::string& elsewhere) {
         fs::create_symlink(elsewhere, live);
       }},
      {"a dangling link", [](const std::string& live, const std::string& elsewhere) {
         fs::create_symlink(elsewhere + ".none", live);
       }},
      {"a folder", [](const std::string& live, const std::string&) { fs::create_directory(live); }},
      {"a pipe", [](const std::string& live, const std::string&) {
         ASSERT_EQ(0, ::mkfifo(live.c_str(), 0600));
       }},
  };
  const std::string elsewhere = (dir_ / "elsewhere.dmi").string();
  for (const Case& c : cases) {
    for (bool snapshot : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (snapshot ? ", with a snapshot" : ""));
      fs::remove_all(dir_ / "mifdb");
      fs::create_directories(dir_ / "mifdb");
      fs::remove(elsewhere);
      MakeLive({"Alpha"});
      fs::rename(live_, elsewhere);
      const std::vector<uint8_t> target = FileBytes(elsewhere);
      if (snapshot) {
        ASSERT_TRUE(fs::copy_file(elsewhere, SlDbSnapshotPath()));
      }
      c.make(live_, elsewhere);
      const fs::file_status before = fs::symlink_status(live_);

      uint32_t existing = 7;
      EXPECT_EQ(kSlDbOpenUnreadable, SlDbOpen(&existing));
      EXPECT_EQ(0u, existing);
      EXPECT_EQ(kOsInvalidFile, DbHandle());
      EXPECT_EQ(before.type(), fs::symlink_status(live_).type()) << "the entry stays what it was";
      EXPECT_EQ(target, FileBytes(elsewhere));
      EXPECT_EQ(snapshot, fs::exists(SlDbSnapshotPath()));
    }
  }
}

// At start the refusal takes the path of a live file that does not open:
// event 2, then the backup copy takes the live name and the odd entry is
// kept aside as it was.
// Something other than a regular file under one of the database's own
// names is refused with event 2 naming it: the live file is neither
// replaced nor kept aside, the entry stays, and a link is not followed.
TEST_F(DbFilesTest, OddEntriesUnderTheDatabasesOwnNamesAreRefused) {
  OsGlobalLockGuard lock;
  struct Kind {
    const char* what;
    std::function<void(const std::string& name, const std::string& elsewhere)> make;
  };
  const Kind kinds[] = {
      {"a folder", [](const std::string& name, const std::string&) { fs::create_directory(name); }},
      {"a pipe", [](const std::string& name, const std::string&) {
         ASSERT_EQ(0, ::mkfifo(name.c_str(), 0600));
       }},
      {"a link to a database", [](const std::string& name, const std::string& elsewhere) {
         fs::create_symlink(elsewhere, name);
       }},
      {"a dangling link", [](const std::string& name, const std::string& elsewhere) {
         fs::create_symlink(elsewhere + ".none", name);
       }},
  };
  const std::string names[] = {SlDbSnapshotPath(), Mifdb("sldbxxx1.tmp"), live_ + ".lck",
                               backup_, Kept("sldbxxx1.tmp"), live_ + ".jnl"};
  const std::string elsewhere = (dir_ / "elsewhere.dmi").string();
  for (const std::string& name : names) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(name + " is " + k.what);
      fs::remove_all(dir_ / "mifdb");
      fs::remove_all(dir_ / "mifs");
      fs::create_directories(dir_ / "mifdb");
      fs::create_directories(dir_ / "mifs" / "backup");
      fs::remove(elsewhere);
      MakeLive({"Alpha"});
      ASSERT_TRUE(fs::copy_file(live_, elsewhere));
      const std::vector<uint8_t> live = FileBytes(live_);
      fs::remove(name);  // the empty journal the commit left
      k.make(name, elsewhere);
      const fs::file_type before = fs::symlink_status(name).type();
      ClearEvents();

      uint32_t existing = 7;
      EXPECT_EQ(kSlDbOpenUnreadable, SlDbRecover(0, &existing));
      EXPECT_EQ(0u, existing);
      EXPECT_EQ(kOsInvalidFile, DbHandle());
      EXPECT_EQ(std::vector<Event>{Event(kSlDbOpenUnreadable, name)}, Events());
      EXPECT_EQ(live, FileBytes(live_)) << "the live file stays";
      EXPECT_FALSE(fs::exists(Mifdb("sldb.000"))) << "nothing is kept aside";
      EXPECT_EQ(before, fs::symlink_status(name).type()) << "the entry stays what it was";
      EXPECT_EQ(live, FileBytes(elsewhere)) << "a link is not followed";
      EXPECT_FALSE(fs::exists(elsewhere + ".none")) << "nor created through";
    }
  }
}

TEST_F(DbFilesTest, ALinkInPlaceOfTheLiveFileIsKeptAsideForTheBackup) {
  OsGlobalLockGuard lock;
  MakeLive({"Alpha"});
  ASSERT_TRUE(fs::copy_file(live_, backup_));
  const std::string elsewhere = (dir_ / "elsewhere.dmi").string();
  fs::rename(live_, elsewhere);
  fs::create_symlink(elsewhere, live_);

  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  EXPECT_EQ(std::vector<uint32_t>{kSlDbOpenCannotCreate}, EventIds());
  EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
  ASSERT_EQ(0u, DbClose(0));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(live_)));
  EXPECT_TRUE(fs::is_symlink(Mifdb("sldb.000")));
}

// Every rollback leaves the live file's mode and owner as they were: the
// snapshot renamed back by the install's restore or at the next start, and
// the backup copy renamed over it.
TEST_F(DbFilesTest, RollbacksKeepTheModeAndOwnerOfTheLiveFile) {
  OsGlobalLockGuard lock;
  constexpr uid_t kOtherOwner = 4321;
  constexpr gid_t kOtherGroup = 4322;
  const bool root = ::geteuid() == 0;
  for (int way = 0; way < 3; ++way) {
    for (fs::perms mode : {fs::perms(0440), fs::perms(0600), fs::perms(0664)}) {
      SCOPED_TRACE(std::to_string(way) + " mode " + std::to_string(static_cast<int>(mode)));
      fs::remove_all(dir_ / "mifdb");
      fs::create_directories(dir_ / "mifdb");
      fs::remove(backup_);
      MakeLive({"Alpha"});
      ASSERT_TRUE(fs::copy_file(live_, backup_));
      fs::permissions(live_, mode);
      if (root) {
        ASSERT_EQ(0, ::chown(live_.c_str(), kOtherOwner, kOtherGroup));
      }
      struct stat want;
      ASSERT_EQ(0, ::stat(live_.c_str(), &want));

      uint32_t existing = 0;
      ASSERT_EQ(0u, SlDbOpen(&existing));
      if (way == 2) {
        ASSERT_EQ(1, SlDbRestore(kSlDbFromBackup));
      } else {
        ASSERT_EQ(1, SlDbSnapshot());
        if (way == 0) {
          ASSERT_EQ(1, SlDbRestore(kSlDbFromSnapshot));
        } else {
          ASSERT_EQ(0u, DbClose(0));
          ASSERT_EQ(0u, SlDbRecover(0, &existing));
          EXPECT_EQ(1u, existing);
        }
      }
      EXPECT_EQ(std::vector<std::string>{"Alpha"}, Components());
      ASSERT_EQ(0u, DbClose(0));
      EXPECT_FALSE(fs::exists(SlDbSnapshotPath()));
      struct stat got;
      ASSERT_EQ(0, ::stat(live_.c_str(), &got));
      EXPECT_EQ(want.st_mode, got.st_mode);
      EXPECT_EQ(want.st_uid, got.st_uid);
      EXPECT_EQ(want.st_gid, got.st_gid);
    }
  }
}

// What the database holds never reaches other accounts through a copy: a
// new live file is private, the snapshot keeps its mode, and the backup
// copy (in a folder others may enter) takes it without the others' bits,
// also from a live file an earlier version left world-readable.
TEST_F(DbFilesTest, CopiesOfTheDatabaseAreNoWiderThanTheLiveFile) {
  OsGlobalLockGuard lock;
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
  };
  mode_t saved = ::umask(0);
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  ::umask(saved);
  EXPECT_EQ(0u, existing);
  EXPECT_EQ(kSlDbLiveFileMode, modeOf(live_));
  ASSERT_EQ(1, SlDbRefreshBackup());
  EXPECT_EQ(kSlDbLiveFileMode, modeOf(backup_));
  struct Case {
    mode_t live;
    mode_t backup;
  };
  for (const Case& c : {Case{0640, 0640}, Case{0644, 0640}, Case{0666, 0660}}) {
    ASSERT_EQ(0, ::chmod(live_.c_str(), c.live));
    ASSERT_EQ(1, SlDbRefreshBackup());
    EXPECT_EQ(c.backup, modeOf(backup_)) << std::oct << c.live;
    ASSERT_EQ(1, SlDbSnapshot());
    EXPECT_EQ(c.live, modeOf(SlDbSnapshotPath())) << std::oct << c.live;
    ASSERT_EQ(1, SlDbEndChange());
  }
  ASSERT_EQ(0u, DbClose(0));
}

}  // namespace
