#include "servicelayer/db/db_backup.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "tests/servicelayer/db/db_files_test_util.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/os_locks.h"
#include "tests/support/test_fs.h"

namespace {

namespace fs = std::filesystem;

// Only a guard against a hung thread; no test measures time.
constexpr auto kTestPatience = std::chrono::seconds(60);

// What the backup thread reported, in order: a wait's time-out, or a
// refresh as kRefreshOk / kRefreshFailed.
constexpr uint32_t kRefreshOk = 0xA0000001;
constexpr uint32_t kRefreshFailed = 0xA0000000;

struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> entries;
};
Journal& journal() {
  static Journal j;
  return j;
}
void onWait(uint32_t ms) {
  std::lock_guard<std::mutex> l(journal().mu);
  journal().entries.push_back(ms);
  journal().cv.notify_all();
}
void onRefresh(int ok) {
  std::lock_guard<std::mutex> l(journal().mu);
  journal().entries.push_back(ok ? kRefreshOk : kRefreshFailed);
  journal().cv.notify_all();
}

class DbBackupTest : public dbtest::DmiPathTest {
 protected:
  void SetUp() override {
    OsGlobalLockGuard lock;
    DmiPathTest::SetUp();
    {
      std::lock_guard<std::mutex> l(journal().mu);
      journal().entries.clear();
    }
    SlDbBackupTestHooks hooks;
    hooks.onWait = onWait;
    hooks.onRefresh = onRefresh;
    SlDbSetBackupTestHooks(&hooks);
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbOpen(&existing));
  }
  void TearDown() override {
    EXPECT_EQ(1, SlDbStopBackupThread());
    SlDbSetBackupTestHooks(nullptr);
    SlDbSetAttrReader(nullptr);
    ASSERT_EQ(1, SlDbSetBackupSettings(kSlDbDefaultChangeLimit, kSlDbDefaultBackupDelayMs));
    DmiPathTest::TearDown();
  }

  // Changes `pages` new pages of the database and commits, as a command
  // does, under the global lock: one counted write-back per page, plus
  // page 0.
  static void Change(uint32_t pages) {
    OsGlobalLockGuard lock;
    for (uint32_t i = 0; i < pages; ++i) ASSERT_TRUE(DbRefIsSet(PfAlloc(DbHandle(), 512)));
    ASSERT_EQ(0u, DbCommit(DbHandle()));
  }
  // Waits until the journal holds `n` entries and returns them.
  static std::vector<uint32_t> AwaitEntries(size_t n) {
    std::unique_lock<std::mutex> l(journal().mu);
    EXPECT_TRUE(journal().cv.wait_for(l, kTestPatience, [&] { return journal().entries.size() >= n; }))
        << "the backup thread reported only " << journal().entries.size() << " of " << n;
    return journal().entries;
  }
  // Waits until the journal holds a successful refresh and returns it.
  static std::vector<uint32_t> AwaitSuccess() {
    std::unique_lock<std::mutex> l(journal().mu);
    EXPECT_TRUE(journal().cv.wait_for(l, kTestPatience, [&] {
      for (uint32_t e : journal().entries)
        if (e == kRefreshOk) return true;
      return false;
    }));
    return journal().entries;
  }
  static size_t Refreshes() {
    std::lock_guard<std::mutex> l(journal().mu);
    size_t n = 0;
    for (uint32_t e : journal().entries) n += e == kRefreshOk || e == kRefreshFailed;
    return n;
  }
};

TEST_F(DbBackupTest, TheChangeLimitRefreshesWithoutWaitingForTheDelay) {
  ASSERT_EQ(1, SlDbSetBackupSettings(10, kSlDbBackupDelayInfinite));
  ASSERT_EQ(1, SlDbStartBackupThread());
  AwaitEntries(1);
  Change(1);  // 3 write-backs: the new page, page 0, page 0 with the balance
  // Woken by the first write-back, it waits "for ever" for the rest of the
  // limit, and refreshes once the limit releases it.
  AwaitEntries(2);
  EXPECT_EQ(0u, Refreshes());
  Change(6);
  std::vector<uint32_t> j = AwaitEntries(4);
  EXPECT_EQ((std::vector<uint32_t>{kSlDbBackupDelayInfinite, kSlDbBackupDelayInfinite, kRefreshOk,
                                   kSlDbBackupDelayInfinite}),
            j);
  EXPECT_TRUE(fs::exists(SlDbBackupPath()));
  EXPECT_EQ(0u, dbtest::RawFileSum(SlDbBackupPath()));
}

TEST_F(DbBackupTest, AFewChangesAreBackedUpAfterTheDelay) {
  ASSERT_EQ(1, SlDbSetBackupSettings(1000, 5));
  ASSERT_EQ(1, SlDbStartBackupThread());
  AwaitEntries(1);
  Change(1);
  std::vector<uint32_t> j = AwaitEntries(4);
  EXPECT_EQ((std::vector<uint32_t>{kSlDbBackupDelayInfinite, 5, kRefreshOk, kSlDbBackupDelayInfinite}),
            j);
  EXPECT_TRUE(fs::exists(SlDbBackupPath()));
}

TEST_F(DbBackupTest, NothingIsRefreshedWhileNothingChanges) {
  ASSERT_EQ(1, SlDbSetBackupSettings(1000, 5));
  ASSERT_EQ(1, SlDbStartBackupThread());
  Change(1);
  // After the refresh the thread is back in a wait without a limit, which
  // only a write-back ends.
  EXPECT_EQ(kSlDbBackupDelayInfinite, AwaitEntries(4).back());
  EXPECT_EQ(1u, Refreshes());
  EXPECT_EQ(1, SlDbStopBackupThread());
  EXPECT_EQ(1u, Refreshes());
}

TEST_F(DbBackupTest, AFailedRefreshIsRetriedAfterTheDelay) {
  ASSERT_EQ(1, SlDbSetBackupSettings(2, 5));
  fs::remove_all(dir_ / "mifs");
  ASSERT_EQ(1, SlDbStartBackupThread());
  AwaitEntries(1);
  Change(2);
  std::vector<uint32_t> j = AwaitEntries(2);
  ASSERT_EQ(kRefreshFailed, j[1]);
  EXPECT_EQ(kSlDbEventBackupNotRefreshed, EventIds().at(0));
  fs::create_directories(dir_ / "mifs" / "backup");
  // Each retry waits with the delay as its limit, never without one, and
  // one succeeds without any further change.
  j = AwaitSuccess();
  for (size_t i = 2; i < j.size() && j[i - 1] != kRefreshOk; i += 2) {
    EXPECT_EQ(5u, j[i]) << "a retry wait without a limit would never come back";
    if (i + 1 < j.size()) {
      EXPECT_TRUE(j[i + 1] == kRefreshOk || j[i + 1] == kRefreshFailed);
    }
  }
  EXPECT_TRUE(fs::exists(SlDbBackupPath()));
}

// A file system without room for the copy: each refresh fails with
// event 39 naming the cause and the file, the backup copy stays as it was,
// and once there is room again a retry succeeds without any change.
TEST_F(DbBackupTest, AFullDiskKeepsTheBackupUntilThereIsRoom) {
  {
    OsGlobalLockGuard lock;
    ASSERT_EQ(1, SlDbRefreshBackup());
  }
  const std::vector<uint8_t> before = dbtest::FileBytes(SlDbBackupPath());
  ASSERT_EQ(1, SlDbSetBackupSettings(2, 5));
  testfs::TestFs tfs(dir_.string());
  tfs.LimitRoom(4 * kPfPageSize);  // the change fits, a copy of the file does not
  ASSERT_EQ(1, SlDbStartBackupThread());
  AwaitEntries(1);
  Change(2);
  std::vector<uint32_t> j = AwaitEntries(2);
  ASSERT_EQ(kRefreshFailed, j[1]);
  ASSERT_FALSE(Events().empty());
  EXPECT_EQ(kSlDbEventBackupNotRefreshed, Events()[0].first);
  EXPECT_NE(std::string::npos, Events()[0].second.find("No space left on device: ")) << Events()[0].second;
  EXPECT_NE(std::string::npos, Events()[0].second.find(Kept("sldbxxx1.tmp"))) << Events()[0].second;
  EXPECT_EQ(before, dbtest::FileBytes(SlDbBackupPath()));
  tfs.UnlimitRoom();
  AwaitSuccess();
  EXPECT_EQ(1, SlDbStopBackupThread());
  EXPECT_EQ(0u, dbtest::RawFileSum(SlDbBackupPath()));
  EXPECT_NE(before, dbtest::FileBytes(SlDbBackupPath())) << "the refresh took the change";
}

TEST_F(DbBackupTest, StopEndsTheThreadPromptlyFromAnyWait) {
  struct Case {
    const char* what;
    uint32_t changes;
  } cases[] = {{"idle", 0}, {"waiting for the limit", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> l(journal().mu);
      journal().entries.clear();
    }
    ASSERT_EQ(1, SlDbSetBackupSettings(1000, kSlDbBackupDelayInfinite));
    ASSERT_EQ(1, SlDbStartBackupThread());
    EXPECT_TRUE(SlDbBackupThreadRunning());
    EXPECT_EQ(0, SlDbStartBackupThread()) << "one thread at a time";
    AwaitEntries(1);
    if (c.changes) {
      Change(c.changes);
      AwaitEntries(2);
    }
    EXPECT_EQ(1, SlDbStopBackupThread());
    EXPECT_FALSE(SlDbBackupThreadRunning());
    EXPECT_EQ(0u, Refreshes());
  }
}

// Holds the backup thread inside its refresh report until released.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool open = false;
};
Latch& latch() {
  static Latch l;
  return l;
}
void onRefreshBlocked(int ok) {
  onRefresh(ok);
  std::unique_lock<std::mutex> l(latch().mu);
  latch().inside = true;
  latch().cv.notify_all();
  latch().cv.wait(l, [] { return latch().open; });
}

TEST_F(DbBackupTest, AThreadThatDoesNotStopInTimeIsLeftRunningNotKilled) {
  latch().inside = false;
  latch().open = false;
  SlDbBackupTestHooks hooks;
  hooks.onWait = onWait;
  hooks.onRefresh = onRefreshBlocked;
  hooks.stopTimeoutMs = 1;
  SlDbSetBackupTestHooks(&hooks);
  ASSERT_EQ(1, SlDbSetBackupSettings(1, kSlDbBackupDelayInfinite));
  ASSERT_EQ(1, SlDbStartBackupThread());
  Change(1);
  {
    std::unique_lock<std::mutex> l(latch().mu);
    ASSERT_TRUE(latch().cv.wait_for(l, kTestPatience, [] { return latch().inside; }));
  }
  EXPECT_EQ(0, SlDbStopBackupThread()) << "the stop gives up after its time-out";
  EXPECT_FALSE(SlDbBackupThreadRunning());
  hooks.stopTimeoutMs = 0;
  SlDbSetBackupTestHooks(&hooks);
  EXPECT_EQ(1, SlDbStartBackupThread()) << "a new thread may start while the old one ends";
  EXPECT_EQ(1, SlDbStopBackupThread());
  size_t seen = AwaitEntries(1).size();
  {
    std::lock_guard<std::mutex> l(latch().mu);
    latch().open = true;
  }
  latch().cv.notify_all();
  // Released, the old thread sees its stop at its next wait and ends.
  std::vector<uint32_t> j = AwaitEntries(seen + 1);
  EXPECT_EQ(kSlDbBackupDelayInfinite, j.back());
}

TEST_F(DbBackupTest, SettingsAreRangeChecked) {
  struct Case {
    uint32_t limit;
    uint32_t delay;
    int ok;
  } cases[] = {
      {1, 0, 1},          {200, 300000, 1}, {0x7FFFFFFF, 0x7FFFFFFF, 1}, {5, 0xFFFFFFFF, 1},
      {0, 300000, 0},     {0x80000000, 1, 0}, {200, 0x80000000, 0},     {200, 0xFFFFFFFE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << ", " << c.delay);
    ASSERT_EQ(1, SlDbSetBackupSettings(7, 7));
    EXPECT_EQ(c.ok, SlDbSetBackupSettings(c.limit, c.delay));
    SlDbBackupSettings s = SlDbGetBackupSettings();
    EXPECT_EQ(c.ok ? c.limit : 7u, s.changeLimit);
    EXPECT_EQ(c.ok ? c.delay : 7u, s.delayMs);
  }
}

// The own component's answers to the settings read.
std::vector<SlDbAttrValue>& answers() {
  static std::vector<SlDbAttrValue> a;
  return a;
}
uint32_t readAnswers(uint32_t component, uint32_t group, const uint32_t* ids, uint32_t count,
                     SlDbAttrValue* out, uint32_t* returned) {
  EXPECT_EQ(1u, component);
  EXPECT_EQ(2u, group);
  EXPECT_EQ(2u, count);
  EXPECT_EQ(2u, ids[0]);
  EXPECT_EQ(3u, ids[1]);
  *returned = static_cast<uint32_t>(answers().size());
  for (size_t i = 0; i < answers().size() && i < count; ++i) out[i] = answers()[i];
  return 0;
}

TEST_F(DbBackupTest, SettingsAreReadFromTheOwnComponent) {
  struct Case {
    const char* what;
    std::vector<SlDbAttrValue> values;
    uint32_t limit;
    uint32_t delay;
  } cases[] = {
      {"both integers", {{5, 50}, {5, 1000}}, 50, 1000},
      {"a string stops the reading", {{8, 50}, {5, 1000}}, 200, 300000},
      {"only the limit", {{5, 50}, {8, 1000}}, 50, 300000},
      {"infinite delay", {{5, 50}, {5, 0xFFFFFFFF}}, 50, 0xFFFFFFFF},
      {"a limit of 0 is out of range", {{5, 0}, {5, 1000}}, 200, 300000},
      {"a negative delay is out of range", {{5, 50}, {5, 0xFFFFFF00}}, 50, 300000},
      {"no values", {}, 200, 300000},
  };
  SlDbSetAttrReader(readAnswers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answers() = c.values;
    ASSERT_EQ(1, SlDbSetBackupSettings(9, 9));
    SlDbReadBackupSettings();
    SlDbBackupSettings s = SlDbGetBackupSettings();
    EXPECT_EQ(c.limit, s.changeLimit);
    EXPECT_EQ(c.delay, s.delayMs);
  }
}

}  // namespace
