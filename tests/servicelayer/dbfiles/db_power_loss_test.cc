// Power cuts and failing file operations under installs, uninstalls, the
// backup refresh and the shrink. A scenario of those runs over the
// test file system; for every k it is stopped at its k-th file operation,
// what no sync made durable is dropped, and the start-up recovery must
// find a database that opens, sums to 0, holds every component whole or
// not at all, and keeps every install and uninstall that was reported
// done. The same with the syncs of files switched off must fail, or the
// sweep proves nothing. Then each file operation of one install fails in
// turn: the install must fail and leave the database as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/os/file_ops.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_dump.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/dbfiles/db_autoinstall.h"
#include "servicelayer/dbfiles/db_merge.h"
#include "servicelayer/dbfiles/db_shrink.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/mif/bif_writer.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/platform/memory.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/servicelayer/db/db_files_test_util.h"
#include "tests/servicelayer/dbfiles/dbfiles_test_util.h"
#include "tests/support/test_fs.h"

namespace {

namespace fs = std::filesystem;

std::string& bifPath() {
  static std::string p;
  return p;
}

// The install command's load of a compiled component, from a BIF file
// compiled once, so that the scenario's file operations are the
// database's.
uint32_t loadCompiled(const char*) {
  int loaded = BifLoadFile(bifPath().c_str());
  BifLoadReset();
  DbAttrIndexFree();
  MemArenaFreeAll(0);
  return loaded == kBifLoadOk ? 0 : kSlErrBadMifFile;
}

// What the scenario reported done.
struct Done {
  std::set<uint32_t> installed;
  std::set<uint32_t> uninstalled;
};

bool install(Done* done) {
  SlDbInstallRequest request;
  request.path = "sample.mif";
  if (SlDbInstallMif(&request) != 0) return false;
  done->installed.insert(request.componentId);
  return true;
}

bool uninstall(uint32_t id, Done* done) {
  // Whole or absent from the moment the uninstall starts; gone once done.
  done->installed.erase(id);
  if (!dbfilestest::Uninstall(id)) return false;
  done->uninstalled.insert(id);
  return true;
}

// Start, two installs, a backup refresh, an uninstall, an install, the
// shrink and a start after it; stops at the first failure.
void scenario(Done* done) {
  uint32_t existing = 0;
  if (SlDbRecover(0, &existing) != 0) return;
  if (!install(done) || !install(done)) return;
  if (!SlDbRefreshBackup()) return;
  if (!uninstall(*done->installed.begin(), done)) return;
  if (!install(done)) return;
  if (ShrinkDatabase(SlDbLivePath()) != kShrinkOk) return;
  (void)SlDbRecover(0, &existing);
}

// Start, an install, a backup refresh, a restore from the backup as a
// start that found the live file bad does, and an install on it.
void restoreScenario(Done* done) {
  uint32_t existing = 0;
  if (SlDbRecover(0, &existing) != 0) return;
  if (!install(done) || !SlDbRefreshBackup()) return;
  if (!SlDbRestore(kSlDbFromBackup)) return;
  (void)install(done);
}

using Scenario = void (*)(Done*);

class DbPowerLossTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    DmiPathTest::SetUp();
    std::string mif = Path("sample.src");
    std::ofstream(mif) << dbfilestest::SampleMif("en|US|iso8859-1", "Acme");
    bifPath() = Path("sample.bif");
    MifCompileIo io;
    ASSERT_LE(MifCompile(mif.c_str(), Path("sample.tok").c_str(), &io), kMifCompileFailed);
    ASSERT_EQ(kBifGenOk, BifGenFile(bifPath().c_str()));
    BifGenReset();
    MifCompilerReset();
    SlDbSetMifInstaller(loadCompiled);

    // What one install makes, to compare every component with.
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
    Done done;
    ASSERT_TRUE(install(&done));
    whole_ = dbfilestest::ComponentDump(ContentDump(), *done.installed.begin());
    ASSERT_FALSE(whole_.empty());
    Fresh();
  }
  void TearDown() override {
    OsGlobalLockGuard lock;
    SlDbSetMifInstaller(nullptr);
    DmiPathTest::TearDown();
  }

  static std::string ContentDump() {
    std::string dump;
    DbDumpOptions content;
    content.contentOnly = true;
    EXPECT_TRUE(DbDump(content, &dump));
    return dump;
  }

  // No database files at all, and the engine as at start.
  void Fresh() {
    ResetEngine();
    for (const char* sub : {"mifdb", "mifs/backup"}) {
      fs::remove_all(dir_ / sub);
      fs::create_directories(dir_ / sub);
    }
  }

  // The start after the cut; "" when it holds what it must.
  std::string Check(const Done& done) {
    testfs::TestFs quick(dir_.string());  // the start's syncs, unperformed
    ResetEngine();
    BifLoadReset();
    uint32_t existing = 0;
    if (SlDbRecover(0, &existing) != 0) return "the start failed";
    if (DbVerifyChecksum(DbHandle()) != 1 || dbtest::RawFileSum(SlDbLivePath()) != 0)
      return "the database does not sum to 0";
    std::string dump = ContentDump();
    std::set<uint32_t> present;
    for (uint32_t c = 0; DbNextComponent(c, &c) != nullptr;) present.insert(c);
    for (uint32_t c : present) {
      if (dbfilestest::ComponentDump(dump, c) != whole_) return "component " + std::to_string(c) + " is torn";
      if (done.uninstalled.count(c) != 0) return "uninstalled " + std::to_string(c) + " came back";
    }
    for (uint32_t c : done.installed)
      if (present.count(c) == 0) return "installed " + std::to_string(c) + " is gone";
    return "";
  }

  // Runs the scenario stopped at every k, then drops what was not synced
  // (or, with powerLoss false, only stops, as a killed process does); the
  // rounds whose check failed.
  std::vector<std::string> Sweep(Scenario run, bool syncsOff, bool powerLoss = true) {
    uint64_t total = 0;
    Done all;
    {
      testfs::TestFs tfs(dir_.string());
      run(&all);
      total = tfs.Calls();
    }
    EXPECT_GT(total, 0u);
    RecordProperty("operations", static_cast<int>(total));
    std::vector<std::string> failures;
    for (uint64_t k = 1; k <= total + 1; ++k) {
      Fresh();
      Done done;
      {
        testfs::TestFs tfs(dir_.string());
        tfs.Track(powerLoss);
        tfs.IgnoreFileSyncs(syncsOff);
        tfs.StopAt(k);
        run(&done);
        if (powerLoss) tfs.PowerLoss();
      }
      std::string why = Check(done);
      if (!why.empty()) failures.push_back("stop at " + std::to_string(k) + ": " + why);
    }
    return failures;
  }

  std::string whole_;
};

TEST_F(DbPowerLossTest, EveryCutKeepsAWholeDatabaseWithEverythingReportedDone) {
  OsGlobalLockGuard lock;
  {
    testfs::TestFs tfs(dir_.string());
    Done done;
    scenario(&done);
    EXPECT_EQ(2u, done.installed.size()) << "the scenario runs to its end";
    EXPECT_EQ(1u, done.uninstalled.size());
  }
  for (const Scenario run : {scenario, restoreScenario}) {
    for (bool powerLoss : {true, false}) {
      SCOPED_TRACE(powerLoss ? "power cut" : "killed");
      for (const std::string& f : Sweep(run, false, powerLoss)) ADD_FAILURE() << f;
    }
  }
}

TEST_F(DbPowerLossTest, WithoutTheSyncsOfFilesTheSweepFails) {
  OsGlobalLockGuard lock;
  EXPECT_FALSE(Sweep(scenario, true).empty());
}

// Installs on a file system that runs out of room: each is refused with
// 525 and event 29 naming the cause, leaves the database as it was and
// openable, and once there is room again the next one succeeds; a start
// after that finds every install reported done and nothing else.
TEST_F(DbPowerLossTest, AFullDiskRefusesInstallsAndKeepsTheDatabase) {
  OsGlobalLockGuard lock;
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  Done done;
  ASSERT_TRUE(install(&done));
  const std::string dumpBefore = ContentDump();
  const uint64_t liveSize = fs::file_size(SlDbLivePath());
  {
    testfs::TestFs tfs(dir_.string());
    // Room for a part of a snapshot, then for the snapshot and a part of
    // the load.
    for (uint64_t room : {liveSize / 2, liveSize + kPfPageSize}) {
      SCOPED_TRACE(room);
      ClearEvents();
      tfs.LimitRoom(room);
      SlDbInstallRequest request;
      request.path = "sample.mif";
      EXPECT_EQ(kSlErrFileError, SlDbInstallMif(&request));
      EXPECT_TRUE(tfs.OutOfRoom());
      bool said = false;
      for (const Event& e : Events())
        said = said || (e.first == kSlDbEventWriteFailed &&
                        e.second.find("No space left on device: ") != std::string::npos);
      EXPECT_TRUE(said) << "event 29 says the disk is full";
      EXPECT_EQ(dumpBefore, ContentDump());
      EXPECT_EQ(0u, dbtest::RawFileSum(SlDbLivePath()));
      EXPECT_FALSE(fs::exists(SlDbSnapshotPath()));
    }
    tfs.UnlimitRoom();
    ASSERT_TRUE(install(&done));
  }
  EXPECT_EQ("", Check(done));
}

// The folder's names and every file's bytes.
std::map<std::string, std::vector<uint8_t>> FolderState(const fs::path& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = dbtest::FileBytes(e.path().string());
  return out;
}

TEST_F(DbPowerLossTest, EachFailedOperationOfAnInstallLeavesTheDatabaseAsItWas) {
  OsGlobalLockGuard lock;
  // A component with enumerations and tables, over a first one, so that
  // the install looks up what the database already holds.
  ResetEngine();
  {
    MifCompileIo io;
    std::string full = std::string(DMI_SOURCE_DIR) + "/tests/mif/valid/full.mif";
    ASSERT_LE(MifCompile(full.c_str(), Path("full.tok").c_str(), &io), kMifCompileFailed);
    bifPath() = Path("full.bif");
    ASSERT_EQ(kBifGenOk, BifGenFile(bifPath().c_str()));
    BifGenReset();
    MifCompilerReset();
  }
  uint32_t existing = 0;
  ASSERT_EQ(0u, SlDbRecover(0, &existing));
  Done done;
  ASSERT_TRUE(install(&done));
  const auto before = FolderState(dir_ / "mifdb");
  const std::string dumpBefore = ContentDump();
  uint64_t total = 0;
  {
    testfs::TestFs tfs(dir_.string());
    ASSERT_TRUE(install(&done));
    total = tfs.Calls();
  }
  const std::string dumpAfter = ContentDump();
  ResetEngine();
  const auto after = FolderState(dir_ / "mifdb");

  struct Case {
    const char* what;
    int err;
    uint32_t kinds;
  };
  const Case cases[] = {
      {"EIO at each operation", EIO, testfs::kOpAll},
      {"EIO at each read", EIO, testfs::kOpRead},
      {"ENOSPC at each write", ENOSPC, testfs::kOpWrite},
  };
  for (const Case& c : cases) {
    for (uint64_t n = 1; n <= total; ++n) {
      SCOPED_TRACE(testing::Message() << c.what << ": call " << n);
      // The database as the first install left it.
      ResetEngine();
      fs::remove_all(dir_ / "mifdb");
      fs::create_directories(dir_ / "mifdb");
      for (const auto& [name, bytes] : before) {
        std::ofstream(dir_ / "mifdb" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      }
      ASSERT_EQ(0u, SlDbRecover(0, &existing));
      bool failed = false;
      uint32_t rc = 0;
      {
        testfs::TestFs tfs(dir_.string());
        tfs.FailNth(n, c.err, c.kinds);
        SlDbInstallRequest request;
        request.path = "sample.mif";
        rc = SlDbInstallMif(&request);
        failed = tfs.Failed();
      }
      if (!failed) break;  // fewer calls of these kinds than n
      ResetEngine();
      auto now = FolderState(dir_ / "mifdb");
      if (rc != 0) now.erase("sample.err");  // the failed install's report
      if (rc == 0) {
        // Only a tidying step may fail unnoticed (the removal of the empty
        // error file, the snapshot's spare name), and the install is whole.
        auto err = now.find("sample.err");
        if (err != now.end() && err->second.empty()) now.erase(err);
        now.erase("sldbxxx1.tmp");
        EXPECT_EQ(after, now);
        ASSERT_EQ(0u, SlDbRecover(0, &existing));
        EXPECT_EQ(dumpAfter, ContentDump());
        continue;
      }
      // A database page or the snapshot fails as a file error; only the
      // compiled component's own file may fail as a bad one.
      if (c.err == ENOSPC) {
        EXPECT_EQ(kSlErrFileError, rc) << "a full disk is a file error";
      } else {
        EXPECT_TRUE(rc == kSlErrFileError || rc == kSlErrBadMifFile) << rc;
      }
      EXPECT_EQ(before, now) << "nothing changed or left behind";
      ASSERT_EQ(0u, SlDbRecover(0, &existing));
      EXPECT_EQ(dumpBefore, ContentDump());
      if (HasFailure()) return;
    }
  }
}

}  // namespace
