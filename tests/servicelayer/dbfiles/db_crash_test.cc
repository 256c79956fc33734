// A child process installs and uninstalls MIF files in a loop, through the
// snapshot and rollback of every install, and is killed with SIGKILL at a
// random moment; after each kill the database must open (rolled back from
// its snapshot where needed), sum to 0, hold every component whole or not
// at all, and keep every install that had returned success. A second test
// kills a restore from the backup at each of its file operations.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "platform/os/thread.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_dump.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/dbfiles/db_autoinstall.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_files_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"
#include "tests/support/test_fs.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKills = 50;
// A child is killed at its Nth page write-back, N random up to this, so
// the kills fall between the page writes of installs, uninstalls and their
// commits whatever the machine's speed; every third child may also be
// killed earlier by a timer, at any moment, snapshot copies included.
constexpr uint32_t kMaxWriteBacks = 400;
constexpr uint32_t kMaxLifeMs = 60;
// Children are killed by turns: by a timer or a page write-back,
// whichever comes first, at a page write-back, or at their Nth file
// operation (N random up to kMaxFileOps), so that kills also fall on
// snapshot copies, renames, syncs and removals.
constexpr unsigned kKillKinds = 3;
constexpr unsigned kKillByTimer = 0;
constexpr unsigned kKillAtFileOp = 2;
constexpr uint32_t kMaxFileOps = 3000;
// At least this share of the kills must land inside an install (between
// its start and its success), or the test shows nothing about installs.
constexpr int kInsideInstallsAtLeast = kKills / 4;

uint32_t& killAt() {
  static uint32_t n = 0;
  return n;
}
void killAtBudget() {
  if (PfWriteBackCount() >= killAt()) std::raise(SIGKILL);
}


std::string& scratch() {
  static std::string s;
  return s;
}

uint32_t compileAndLoad(const char* path) { return dbfilestest::CompileAndLoad(path, scratch()); }

void journal(const std::string& path, char what, uint32_t id) {
  std::ofstream out(path, std::ios::app);
  out << what << ' ' << id << '\n';
  out.flush();
}

[[noreturn]] void runChild(const std::string& mif, const std::string& log, unsigned seed) {
  std::mt19937 rng(seed);
  uint32_t life = std::uniform_int_distribution<uint32_t>(0, kMaxLifeMs)(rng);
  platform::Thread killer;
  testfs::TestFs files(scratch());
  if (seed % kKillKinds == kKillByTimer) {
    (void)killer.Start([life] {
      platform::SleepMs(life);
      std::raise(SIGKILL);
    });
  }
  uint32_t existing = 0;
  if (SlDbRecover(0, &existing) != 0) std::_Exit(3);
  if (seed % kKillKinds != kKillAtFileOp) {
    killAt() = std::uniform_int_distribution<uint32_t>(1, kMaxWriteBacks)(rng);
    PfSetWriteBackSignal(killAtBudget);
    PfArmWriteBackCounter(killAt());
  } else {
    files.KillAt(std::uniform_int_distribution<uint32_t>(1, kMaxFileOps)(rng));
  }
  SlDbSetMifInstaller(compileAndLoad);
  std::vector<uint32_t> mine;
  for (;;) {
    SlDbInstallRequest request;
    request.path = mif.c_str();
    journal(log, 'B', 0);
    if (SlDbInstallMif(&request) == 0) {
      journal(log, 'I', request.componentId);
      mine.push_back(request.componentId);
    }
    if (mine.size() > 3 && rng() % 2 == 0) {
      uint32_t id = mine.front();
      mine.erase(mine.begin());
      journal(log, 'U', id);
      if (dbfilestest::Uninstall(id)) journal(log, 'D', id);
    }
  }
}

class DbCrashTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    DmiPathTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "fast");
    scratch() = dir_.string();
    mif_ = Path("crash.mif");
    std::ofstream(mif_) << dbfilestest::SampleMif("en|US|iso8859-1", "Acme");
    log_ = Path("journal.txt");
  }
  void TearDown() override {
    SlDbSetMifInstaller(nullptr);
    MifCompilerReset();
    DmiPathTest::TearDown();
  }
  // The kind of the journal's last entry, 0 when it is empty.
  char lastJournalEntry() const {
    std::ifstream in(log_);
    char what = 0, last = 0;
    uint32_t id = 0;
    while (in >> what >> id) last = what;
    return last;
  }
  std::string mif_;
  std::string log_;
};

TEST_F(DbCrashTest, EveryKillLeavesAWholeDatabaseWithEverySuccessfulInstall) {
  OsGlobalLockGuard lock;
  // What one install makes, to compare every surviving component with.
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  SlDbSetMifInstaller(compileAndLoad);
  SlDbInstallRequest first;
  first.path = mif_.c_str();
  ASSERT_EQ(0u, SlDbInstallMif(&first));
  std::string dump;
  DbDumpOptions content;
  content.contentOnly = true;
  ASSERT_TRUE(DbDump(content, &dump));
  const std::string whole = dbfilestest::ComponentDump(dump, first.componentId);
  ASSERT_FALSE(whole.empty());
  journal(log_, 'I', first.componentId);
  ASSERT_EQ(0u, DbClose(1));

  size_t survivors = 0;
  int rollbacks = 0;
  int insideInstalls = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE(testing::Message() << "kill " << round);
    EXPECT_EXIT(runChild(mif_, log_, static_cast<unsigned>(round)), testing::KilledBySignal(SIGKILL),
                "");

    rollbacks += fs::exists(SlDbSnapshotPath()) ? 1 : 0;
    insideInstalls += lastJournalEntry() == 'B' ? 1 : 0;
    DbResetCaches();
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    ASSERT_EQ(1u, existing);
    ASSERT_FALSE(fs::exists(SlDbSnapshotPath())) << "a leftover snapshot is rolled back";
    ASSERT_EQ(1, DbVerifyChecksum(DbHandle()));
    EXPECT_EQ(0u, dbtest::RawFileSum(SlDbLivePath()));

    std::map<uint32_t, char> state;
    std::ifstream in(log_);
    char what = 0;
    uint32_t id = 0;
    while (in >> what >> id) state[id] = what;
    dump.clear();
    ASSERT_TRUE(DbDump(content, &dump));
    std::set<uint32_t> present;
    for (uint32_t c = 0; DbNextComponent(c, &c) != nullptr;) present.insert(c);
    for (uint32_t c : present) {
      EXPECT_EQ(whole, dbfilestest::ComponentDump(dump, c)) << "component " << c << " is whole";
      EXPECT_TRUE(state.count(c) == 0 || state[c] != 'D') << "component " << c << " was uninstalled";
    }
    for (const auto& [c, s] : state) {
      if (s == 'I') {
        EXPECT_EQ(1u, present.count(c)) << "the install of " << c << " returned success";
      }
    }
    survivors = present.size();
    ASSERT_EQ(0u, DbClose(0));
  }
  RecordProperty("survivors", static_cast<int>(survivors));
  RecordProperty("rollbacks", rollbacks);
  RecordProperty("inside_installs", insideInstalls);
  EXPECT_GE(insideInstalls, kInsideInstallsAtLeast) << "kills landed inside installs";
  EXPECT_GT(rollbacks, 0) << "kills left a snapshot to roll back";
  std::ifstream in(log_);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, all.find("D ")) << "the children got as far as uninstalls";
}

// A restore from the backup killed at each of its file operations in turn
// leaves a live file at every moment: the next start opens the old live
// file or the backup copy, never an empty new database.
TEST_F(DbCrashTest, AKillAtAnyFileOperationOfARestoreFromTheBackupLeavesALiveFile) {
  OsGlobalLockGuard lock;
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  SlDbSetMifInstaller(compileAndLoad);
  SlDbInstallRequest request;
  request.path = mif_.c_str();
  ASSERT_EQ(0u, SlDbInstallMif(&request));
  ASSERT_EQ(1, SlDbRefreshBackup());
  ASSERT_EQ(0u, SlDbInstallMif(&request));
  ASSERT_EQ(0u, DbClose(1));
  const std::string live = SlDbLivePath();
  const std::string backup = SlDbBackupPath();
  const std::vector<uint8_t> liveBytes = dbtest::FileBytes(live);
  const std::vector<uint8_t> backupBytes = dbtest::FileBytes(backup);
  const std::set<uint32_t> oldLive{1, 2};
  const std::set<uint32_t> fromBackup{1};
  auto put = [](const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  };

  int kills = 0;
  for (uint64_t k = 1;; ++k) {
    SCOPED_TRACE(testing::Message() << "killed at file operation " << k);
    fs::remove_all(dir_ / "mifdb");
    fs::create_directories(dir_ / "mifdb");
    put(live, liveBytes);
    put(backup, backupBytes);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      uint32_t found = 0;
      if (SlDbOpen(&found) != 0) std::_Exit(3);
      testfs::TestFs files(scratch());
      files.KillAt(k);
      std::_Exit(SlDbRestore(kSlDbFromBackup) ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(0, WEXITSTATUS(status)) << "the restore ran to its end";
    }
    DbResetCaches();
    ClearEvents();
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    EXPECT_EQ(1u, existing) << "a live file was there to open";
    EXPECT_TRUE(Events().empty());
    std::set<uint32_t> present;
    for (uint32_t c = 0; DbNextComponent(c, &c) != nullptr;) present.insert(c);
    ASSERT_EQ(0u, DbClose(0));
    if (!killed) {
      EXPECT_EQ(fromBackup, present);
      break;
    }
    EXPECT_TRUE(present == oldLive || present == fromBackup);
    ++kills;
  }
  EXPECT_GT(kills, 3) << "the restore has several file operations to be killed at";
}

}  // namespace
