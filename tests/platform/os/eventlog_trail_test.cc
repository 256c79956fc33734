// The event log as an audit trail, on the fake file system of test_fs.h: a
// record reported written survives a power cut, and only because of the
// syncs; a cut at each step of a rotation loses and doubles no reported
// record; a failed write or sync leaves no partial line; a log another
// account could change is refused and the record goes to syslog; a log
// that is never overwritten refuses a record when full.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/eventlog.h"
#include "platform/os/eventlog_trail.h"
#include "platform/os/registry.h"
#include "platform/os/win32_error.h"
#include "tests/support/test_fs.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char kLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
constexpr const char kSource[] = "TrailTest";
// Three records of this size fill a log of the smallest MaxSize.
constexpr size_t kBigString = 20000;

std::mutex gSaidLock;
std::vector<std::string> gSaid;

void Capture(const std::string& ident, uint16_t, const std::string& text) {
  std::lock_guard<std::mutex> lock(gSaidLock);
  gSaid.push_back(ident + ": " + text);
}

class EventLogTrailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/eventlog_trail.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    dir_ = scratch_ + "/eventlog";
    setenv("DMI_EVENTLOG_DIR", dir_.c_str(), 1);
    setenv("DMI_REGISTRY", (scratch_ + "/registry.reg").c_str(), 1);
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms(0755));
    SetEventLogSyslogHookForTesting(&Capture);
    std::lock_guard<std::mutex> lock(gSaidLock);
    gSaid.clear();
  }
  void TearDown() override {
    SetEventLogSyslogHookForTesting(nullptr);
    fs::remove_all(scratch_);
  }

  // Record number `n`, `size` bytes of text.
  static uint32_t Report(uint32_t n, size_t size = 8) {
    const std::vector<std::string> strings = {std::string(size, 'x')};
    return EventLogReport(kSource, kEventAuditFailure, 1, n, "", strings);
  }
  static std::vector<uint32_t> Ids() {
    std::vector<uint32_t> ids;
    for (const auto& r : EventLogRead(kDefaultEventLog)) {
      if (r.source == kSource) ids.push_back(r.eventId);
    }
    return ids;
  }
  // Every line of both generations is a whole record.
  void ExpectWholeLines() const {
    const std::string text = ReadEventLogText(dir_, kDefaultEventLog);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    EXPECT_EQ(lines, EventLogRead(kDefaultEventLog).size());
  }
  static std::vector<std::string> Said() {
    std::lock_guard<std::mutex> lock(gSaidLock);
    return gSaid;
  }
  static void SmallestLog() {
    ASSERT_EQ(RegSetDword(kRegLocalMachine, kLogKey, kEventLogMaxSizeValue, 1), 0u);
  }

  std::string scratch_;
  std::string dir_;
};

TEST_F(EventLogTrailTest, ReportedRecordsSurviveAPowerCutOnlyThroughTheSyncs) {
  for (bool syncs : {true, false}) {
    SCOPED_TRACE(syncs ? "syncs on" : "syncs off");
    fs::remove_all(dir_);
    testfs::TestFs tfs(scratch_);
    tfs.Track(true);
    tfs.IgnoreFileSyncs(!syncs);
    for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(Report(n), kErrorSuccess);
    tfs.PowerLoss();
    if (syncs) {
      EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    } else {
      EXPECT_NE(Ids().size(), 5u);  // the test would catch writes left unsynced
    }
  }
}

TEST_F(EventLogTrailTest, ACutAtEachStepOfARotationKeepsEachReportedRecordOnce) {
  SmallestLog();
  bool completed = false;
  for (uint64_t k = 1; !completed; ++k) {
    SCOPED_TRACE("cut at call " + std::to_string(k));
    ASSERT_LT(k, 200u);
    fs::remove_all(dir_);
    testfs::TestFs tfs(scratch_);
    tfs.Track(true);
    for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(Report(n, kBigString), kErrorSuccess);
    tfs.ResetCount();
    tfs.StopAt(k);
    const bool reported = Report(4, kBigString) == kErrorSuccess;
    completed = !tfs.Stopped();
    tfs.PowerLoss();
    std::vector<uint32_t> expected = {1, 2, 3};
    if (reported) expected.push_back(4);
    std::vector<uint32_t> ids = Ids();
    if (!reported && ids.size() == 4) expected.push_back(4);  // made durable, then cut
    EXPECT_EQ(ids, expected);
    ExpectWholeLines();
    // The log goes on after the cut.
    ASSERT_EQ(Report(5, kBigString), kErrorSuccess);
    expected.push_back(5);
    EXPECT_EQ(Ids(), expected);
  }
  EXPECT_TRUE(fs::exists(EventLogOlderFilePath(dir_, kDefaultEventLog)));
}

TEST_F(EventLogTrailTest, AFailedWriteOrSyncLeavesNoPartOfItsLine) {
  struct Case {
    const char* what;
    uint32_t kinds;
    int err;
    uint32_t rc;
  };
  const Case cases[] = {
      {"disk full", testfs::kOpWrite, ENOSPC, kErrorDiskFull},
      {"write error", testfs::kOpWrite, EIO, SetLastErrorFromErrno(EIO)},
      {"sync error", testfs::kOpSync, EIO, SetLastErrorFromErrno(EIO)},
      {"folder sync error", testfs::kOpSyncDir, EIO, SetLastErrorFromErrno(EIO)},
  };
  for (const Case& c : cases) {
    // The failure strikes the first, second or third record.
    for (uint64_t nth = 1; nth <= 3; ++nth) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(nth));
      fs::remove_all(dir_);
      testfs::TestFs tfs(scratch_);
      tfs.FailNth(nth, c.err, c.kinds);
      std::vector<uint32_t> written;
      uint32_t failed = 0;
      for (uint32_t n = 1; n <= 3 && failed == 0; ++n) {
        const uint32_t rc = Report(n);
        if (rc == kErrorSuccess) {
          written.push_back(n);
        } else {
          EXPECT_EQ(rc, c.rc);
          failed = n;
        }
      }
      // A folder is synced only for a new log: later records never fail.
      if (c.kinds != testfs::kOpSyncDir || nth == 1) {
        EXPECT_TRUE(tfs.Failed());
      }
      if (!tfs.Failed()) continue;
      ASSERT_NE(failed, 0u);
      EXPECT_EQ(Ids(), written);
      ExpectWholeLines();
      ASSERT_EQ(Report(9), kErrorSuccess);
      written.push_back(9);
      EXPECT_EQ(Ids(), written);
      const auto said = Said();
      ASSERT_FALSE(said.empty());
      bool told = false;
      for (const auto& s : said) told |= s.find("error " + std::to_string(c.rc)) != s.npos;
      EXPECT_TRUE(told);
    }
  }
}

TEST_F(EventLogTrailTest, LogsAnotherAccountCouldChangeAreRefusedAndToldToSyslog) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string log = EventLogFilePath(dir_, kDefaultEventLog);
  const std::string victim = scratch_ + "/victim";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_symlink(victim, log); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"a file all may write",
       [&] {
         std::ofstream(log) << "";
         fs::permissions(log, fs::perms(0666));
       }},
      {"another account's file",
       [&] {
         std::ofstream(log) << "";
         fs::permissions(log, fs::perms(0640));
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       }},
      {"a folder others may write", [&] { fs::permissions(dir_, fs::perms(0777)); }},
      {"a lock file that is a link",
       [&] { fs::create_symlink(victim, dir_ + "/.Application.lock"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms(0755));
    { std::ofstream(victim) << "precious\n"; }
    {
      std::lock_guard<std::mutex> lock(gSaidLock);
      gSaid.clear();
    }
    c.plant();
    const auto before = fs::symlink_status(log).type() == fs::file_type::regular
                            ? fs::file_size(log)
                            : 0;
    EXPECT_EQ(Report(7), kErrorAccessDenied);
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
    if (fs::symlink_status(log).type() == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(log), before);
    }
    bool told = false;
    for (const auto& s : Said()) {
      told |= s.rfind(std::string(kSource) + ": ", 0) == 0 && s.find("error 5") != s.npos;
    }
    EXPECT_TRUE(told);
  }
}

TEST_F(EventLogTrailTest, RotationKeepsTwoGenerationsAndRetentionRefusesWhenFull) {
  SmallestLog();
  // Seven records of a third of the log: two rotations, the first
  // generation dropped; the reader gives the two left in order.
  for (uint32_t n = 1; n <= 7; ++n) ASSERT_EQ(Report(n, kBigString), kErrorSuccess);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{4, 5, 6, 7}));

  fs::remove_all(dir_);
  ASSERT_EQ(RegSetDword(kRegLocalMachine, kLogKey, kEventLogRetentionValue,
                        kEventLogRetainAlways),
            0u);
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(Report(n, kBigString), kErrorSuccess);
  EXPECT_EQ(Report(4, kBigString), kErrorEventLogFull);
  EXPECT_EQ(Ids(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(fs::exists(EventLogOlderFilePath(dir_, kDefaultEventLog)));
  bool told = false;
  for (const auto& s : Said()) told |= s.find("error 1502") != s.npos;
  EXPECT_TRUE(told);
}

// A crash between a short write and its cut-back leaves a torn last line:
// the next writer cuts it off, so its own line is not glued onto it. The
// tear may hold no line end at all, or be longer than one read.
TEST_F(EventLogTrailTest, ATornLastLineIsCutOffBeforeTheNextRecord) {
  struct Case {
    const char* what;
    uint32_t before;  // whole records ahead of the tear
    size_t tornSize;
  } cases[] = {{"short tear", 2, 9}, {"tear longer than a read", 2, 10000},
               {"only a tear", 0, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    std::vector<uint32_t> want;
    for (uint32_t n = 1; n <= c.before; ++n) {
      ASSERT_EQ(Report(n), kErrorSuccess);
      want.push_back(n);
    }
    if (c.before == 0) {
      fs::create_directory(dir_);
      fs::permissions(dir_, fs::perms(0755));
    }
    const std::string log = EventLogFilePath(dir_, kDefaultEventLog);
    {
      std::ofstream torn(log, std::ios::app | std::ios::binary);
      torn << std::string("{\"time\":1,\"source\":\"") + std::string(c.tornSize, 'y');
    }
    fs::permissions(log, fs::perms(0640));
    ASSERT_EQ(Report(7), kErrorSuccess);
    want.push_back(7);
    EXPECT_EQ(Ids(), want);
    ExpectWholeLines();
  }
}

// A reader never misses a generation that a rotation moves between its
// reads of the two files: what it reads of one writer's records is a run
// without gaps (the writer numbers them 1, 2, 3, ...).
// The real files, with a reader that pauses before it opens the current
// generation: a rotation that slips in there would hide the one it moved.
FileHandle slowReaderOpen(const std::string& path, FileAccess access,
                          FileDisposition disposition, uint32_t mode) {
  const std::string current = "/Application.jsonl";
  if (access == FileAccess::kRead && path.size() >= current.size() &&
      path.compare(path.size() - current.size(), current.size(), current) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return DefaultFileOps().open(path, access, disposition, mode);
}

TEST_F(EventLogTrailTest, AReaderSeesNoGapWhileTheLogRotates) {
  SmallestLog();
  static FileOps slow = DefaultFileOps();
  slow.open = slowReaderOpen;
  const FileOps* saved = SetFileOps(&slow);
  ASSERT_NE(nullptr, saved);
  constexpr uint32_t kRecords = 400;
  constexpr size_t kSize = 3000;  // about 20 records a generation
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint32_t n = 1; n <= kRecords; ++n) EXPECT_EQ(0u, Report(n, kSize));
    done = true;
  });
  uint32_t reads = 0;
  while (!done) {
    const std::vector<uint32_t> ids = Ids();
    ++reads;
    for (size_t i = 1; i < ids.size(); ++i) {
      EXPECT_EQ(ids[i - 1] + 1, ids[i]) << "read " << reads;
      if (ids[i - 1] + 1 != ids[i]) break;
    }
  }
  writer.join();
  SetFileOps(saved);
}

}  // namespace
}  // namespace platform
