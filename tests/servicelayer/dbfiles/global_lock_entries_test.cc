// Every entry point of the database and the MIF compiler refuses to run
// without the global lock in a checked build: the process aborts, naming
// the entry, before the call touches anything.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/sync.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/dbfiles/db_autoinstall.h"
#include "servicelayer/dbfiles/db_compile_load.h"
#include "servicelayer/dbfiles/db_export.h"
#include "servicelayer/dbfiles/db_merge.h"
#include "servicelayer/dbfiles/db_shrink.h"
#include "servicelayer/mif/bif_loader.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/platform/os_locks.h"

namespace {

// How long the helper thread may take to take the lock.
constexpr uint32_t kStepTimeoutMs = 10000;

// Pairs an entry's name with a call to it; the expected abort message is built from the name, so
// it must be the exact name the entry reports.
struct Entry {
  const char* name;
  std::function<void()> call;
};

// The arguments never matter: the check is the first thing each entry does.
std::vector<Entry> entries() {
  // These are static so the capture-less lambdas can pass their addresses, and those addresses
  // stay valid after entries() returns and the calls run later.
  static std::vector<ShrinkEntry> list;
  static std::vector<DbVariantExtras> extras;
  static uint32_t word = 0;
  static uint8_t buffer[64] = {};
  static MifCompileIo io;
  return {
      {"DbCreate", [] { (void)DbCreate("x.dmi", kDbHeaderText, kDbDefaultSlots); }},
      {"DbOpen", [] { (void)DbOpen("x.dmi", kDbHeaderText); }},
      {"DbClose", [] { (void)DbClose(1); }},
      {"DbCommit", [] { (void)DbCommit(kOsInvalidFile); }},
      {"SlDbOpen", [] { (void)SlDbOpen(&word); }},
      {"SlDbRecover", [] { (void)SlDbRecover(0, &word); }},
      {"SlDbSnapshot", [] { (void)SlDbSnapshot(); }},
      {"SlDbEndChange", [] { (void)SlDbEndChange(); }},
      {"SlDbRestore", [] { (void)SlDbRestore(kSlDbFromBackup); }},
      {"SlDbRefreshBackup", [] { (void)SlDbRefreshBackup(); }},
      {"PfAlloc", [] { (void)PfAlloc(kOsInvalidFile, 8); }},
      {"PfGetRecord", [] { (void)PfGetRecord(kOsInvalidFile, kDbRefNone, 8, 0); }},
      {"SlDbInstallMif", [] { (void)SlDbInstallMif(nullptr); }},
      {"SlDbAutoInstallMifs", [] { (void)SlDbAutoInstallMifs(); }},
      {"SlDbCompileAndLoad", [] { (void)SlDbCompileAndLoad("x.mif", "."); }},
      {"DbExportComponent", [] { (void)DbExportComponent(kDbRefNone, "x.bif"); }},
      {"DbAddLanguageVariant", [] { (void)DbAddLanguageVariant(1, 2, buffer); }},
      {"DbLinkLanguageVariant", [] { (void)DbLinkLanguageVariant(1, 2); }},
      {"DbAddGroupToComponent", [] { (void)DbAddGroupToComponent(1, 2, &word); }},
      {"ShrinkDatabase", [] { (void)ShrinkDatabase("x.dmi"); }},
      {"ShrinkExportAll", [] { (void)ShrinkExportAll("x.dmi", &list, &extras); }},
      {"ShrinkDeleteBifs", [] { (void)ShrinkDeleteBifs("x.dmi"); }},
      {"MifCompile", [] { (void)MifCompile("x.mif", nullptr, &io); }},
      {"BifLoadFile", [] { (void)BifLoadFile("x.bif"); }},
  };
}

class GlobalLockEntriesDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the checks compiled out nothing aborts, so every death expectation would fail; the
    // tests are skipped instead.
    if (!kOsCheckGlobalLock) GTEST_SKIP() << "checks are compiled out of this build";
  }
};

TEST_F(GlobalLockEntriesDeathTest, EveryEntryAbortsWithoutTheLock) {
  for (const Entry& e : entries()) {
    // One test walks every entry, so the trace names which entry a failed expectation belongs to.
    SCOPED_TRACE(e.name);
    // Each EXPECT_DEATH runs the call in its own child process, where no thread has taken the
    // global lock; the message must begin with the entry's name.
    EXPECT_DEATH(e.call(), std::string(e.name) + ": called without the global lock");
  }
}

TEST_F(GlobalLockEntriesDeathTest, AnotherThreadsHoldDoesNotLetAnEntryRun) {
  // The death statement starts a thread, and the threadsafe style runs it in a newly started child
  // rather than in a fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        static platform::Event held(true, false);
        static platform::Event never(true, false);
        std::thread holder([] {
          // The lock is held by this helper thread and not by the thread that calls DbClose, so
          // the abort shows that the check looks at the calling thread. If held is not set in
          // time, DbClose still runs without the lock and the expected message is the same.
          OsGlobalLockGuard lock;
          held.Set();
          (void)never.Wait(platform::kInfinite);  // the child process ends first
        });
        holder.detach();
        (void)held.Wait(kStepTimeoutMs);
        (void)DbClose(0);
      },
      "DbClose: called without the global lock");
}

TEST_F(GlobalLockEntriesDeathTest, AnEntryRunsUnderTheLock) {
  // Holding the guard for the whole test body lets DbClose pass the check and do its normal work.
  OsGlobalLockGuard lock;
  EXPECT_EQ(DbClose(0), 0u);  // nothing is open: nothing to do
}

}  // namespace
