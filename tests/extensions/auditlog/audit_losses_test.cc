// Lost audit entries are never told as fewer than they were: on a full
// disk under the trail (the fake file system's room) the losses are kept in
// the store beside it, told at stop, and after a kill -9 told and carried
// by the next run; the store keeps its older slot when the newer one is
// torn and refuses a file another account could change.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dmi/audit_log_record.h"
#include "extensions/auditlog/audit_log_entry.h"
#include "extensions/auditlog/loss_store.h"
#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/registry.h"
#include "tests/support/test_fs.h"

namespace {

using fennick::CAuditLogEntry;
using fennick::CAuditLosses;
using fennick::CLossStore;
using fennick::LossChange;
using fennick::LossCounts;

constexpr int kLost = 20;

class AuditLossesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/audit_losses_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    setenv("DMI_REGISTRY", (scratch_ + "/registry.reg").c_str(), 1);
    setenv("DMI_EVENTLOG_DIR", (scratch_ + "/eventlog").c_str(), 1);
    setenv("WIN32DMIPATH", (scratch_ + "/dmi").c_str(), 1);
    ASSERT_EQ(std::system(("mkdir -p '" + scratch_ + "/dmi/mifdb' '" + scratch_ + "/eventlog'")
                              .c_str()),
              0);
    ASSERT_EQ(chmod((scratch_ + "/eventlog").c_str(), 0755), 0);
    ASSERT_EQ(platform::RegSetString(platform::kRegLocalMachine, fennick::kAuditSourceKey,
                                     platform::kEventMessageFileValue, "KestrinAudit.dll",
                                     platform::kRegExpandSz),
              0u);
  }
  void TearDown() override {
    unsetenv("WIN32DMIPATH");
    (void)std::system(("rm -rf '" + scratch_ + "'").c_str());
  }

  // The counts of the "errors.log" lines, in order.
  std::vector<uint64_t> ErrorsLog() const {
    std::string text;
    (void)platform::ReadWholeFile(scratch_ + "/dmi/mifdb/errors.log", &text);
    std::vector<uint64_t> counts;
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      counts.push_back(std::stoull(text.substr(at, end - at)));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return counts;
  }
  // The counts of the System log's loss reports, in order.
  static std::vector<uint64_t> SystemLog() {
    std::vector<uint64_t> counts;
    for (const auto& e : platform::EventLogRead(fennick::kAuditLossLog)) {
      if (e.source == fennick::kAuditLossSource && !e.strings.empty()) {
        counts.push_back(std::stoull(e.strings[0]));
      }
    }
    return counts;
  }
  // The loss string of the last audit entry ("" when it has none).
  static std::string LastEntryLoss() {
    const auto records = platform::EventLogRead(platform::kDefaultEventLog);
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->source != fennick::kAuditSource) continue;
      const std::string& last = it->strings.back();
      return last.find("audit entries lost") != std::string::npos ? last : "";
    }
    return "none";
  }
  static uint64_t Sum(const std::vector<uint64_t>& v) {
    return std::accumulate(v.begin(), v.end(), uint64_t{0});
  }

  // One run of the writer: an entry written, then kLost on a disk with no
  // room left (the store was made at its full size by Start).
  static void LoseOnAFullDisk(CAuditLogEntry* entry, testfs::TestFs* fs) {
    entry->losses().Start(CAuditLosses::Clock::now());
    AuditLogRecord r{};
    r.command = 534;
    r.status = 0;  // confirmed sets: refusals would be summed up (refusal_limiter.h)
    r.compId = 1;
    ASSERT_TRUE(entry->Write(r));
    fs->LimitRoom(0);
    for (int i = 0; i < kLost; ++i) EXPECT_FALSE(entry->Write(r));
    EXPECT_TRUE(fs->OutOfRoom());
  }

  std::string scratch_;
};

AuditLogRecord ASet() {
  AuditLogRecord r{};
  r.command = 534;
  r.compId = 1;
  return r;
}

// At stop every loss is told; a place that could not take its report
// (the System log on the full disk) is told at the next start, with the
// entry then written carrying all of them.
TEST_F(AuditLossesTest, LossesAreToldAtStopAndWhatWasOwedAtTheNextStart) {
  testfs::TestFs fs(scratch_);
  {
    CAuditLogEntry entry;
    LoseOnAFullDisk(&entry, &fs);
    EXPECT_EQ(ErrorsLog(), std::vector<uint64_t>{1});  // at once, the rest waits
    entry.losses().Flush(CAuditLosses::Clock::now());
    EXPECT_EQ(Sum(ErrorsLog()), uint64_t{kLost});
  }
  fs.UnlimitRoom();
  EXPECT_EQ(SystemLog(), std::vector<uint64_t>{});  // its disk was full
  CAuditLogEntry next;
  next.losses().Start(CAuditLosses::Clock::now());
  EXPECT_EQ(Sum(ErrorsLog()), uint64_t{kLost});  // told once, not again
  EXPECT_EQ(SystemLog(), std::vector<uint64_t>{kLost});
  AuditLogRecord r = ASet();
  ASSERT_TRUE(next.Write(r));
  EXPECT_EQ(LastEntryLoss(), std::to_string(kLost) + " audit entries lost");
  ASSERT_TRUE(next.Write(r));
  EXPECT_EQ(LastEntryLoss(), "");
  // Carried and told: a third run owes nothing.
  CAuditLogEntry third;
  third.losses().Start(CAuditLosses::Clock::now());
  EXPECT_EQ(Sum(ErrorsLog()), uint64_t{kLost});
  EXPECT_EQ(SystemLog(), std::vector<uint64_t>{kLost});
  ASSERT_TRUE(third.Write(r));
  EXPECT_EQ(LastEntryLoss(), "");
}

// Killed with losses told to no one but the first: the next run tells
// each place the rest and its first entry carries them all.
TEST_F(AuditLossesTest, AfterAKillTheNextRunTellsAndCarriesEveryLoss) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    testfs::TestFs fs(scratch_);
    CAuditLogEntry entry;
    LoseOnAFullDisk(&entry, &fs);
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(ErrorsLog(), std::vector<uint64_t>{1});

  CAuditLogEntry next;
  next.losses().Start(CAuditLosses::Clock::now());
  EXPECT_EQ(ErrorsLog(), (std::vector<uint64_t>{1, kLost - 1}));
  EXPECT_EQ(SystemLog(), std::vector<uint64_t>{kLost});
  AuditLogRecord r = ASet();
  ASSERT_TRUE(next.Write(r));
  EXPECT_EQ(LastEntryLoss(), std::to_string(kLost) + " audit entries lost");
}

// Refusals counted for a caller's summary are on disk as a count before
// the call returns: killed before the summary is written, the next run
// tells them as lost entries.
TEST_F(AuditLossesTest, RefusalsWhoseSummaryAKillLostAreToldAsLost) {
  constexpr int kRefusals = 200;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CAuditLogEntry entry;
    entry.losses().Start(CAuditLosses::Clock::now());
    AuditLogRecord r = ASet();
    r.status = 523;
    for (int i = 0; i < kRefusals; ++i) {
      if (!entry.Write(r)) _exit(1);
    }
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  uint64_t inTrail = 0;
  for (const auto& e : platform::EventLogRead(platform::kDefaultEventLog)) {
    if (e.source != fennick::kAuditSource) continue;
    inTrail += e.eventId == fennick::kEventRefusalSummary ? std::stoull(e.strings[0]) : 1;
  }
  ASSERT_LT(inTrail, uint64_t{kRefusals});
  CAuditLogEntry next;
  next.losses().Start(CAuditLosses::Clock::now());
  EXPECT_EQ(Sum(ErrorsLog()), kRefusals - inTrail);
  EXPECT_EQ(Sum(SystemLog()), kRefusals - inTrail);
  AuditLogRecord r = ASet();
  ASSERT_TRUE(next.Write(r));
  EXPECT_EQ(LastEntryLoss(), std::to_string(kRefusals - inTrail) + " audit entries lost");
}

// A change is written to the other slot: a torn one leaves the one
// before; another account's file, a wider mode or a link is not used.
TEST_F(AuditLossesTest, TheStoreKeepsItsOlderSlotAndRefusesAFileItCannotTrust) {
  const std::string path = fennick::DefaultLossStorePath();
  {
    CLossStore store(path);
    LossChange change{3, {2, 1}};
    ASSERT_TRUE(store.Add(change));
    ASSERT_TRUE(store.Add(LossChange{1, {}}));
    EXPECT_EQ(store.Load(), (LossCounts{4, {2, 1}}));
    ASSERT_TRUE(store.Add(LossChange{-10, {-1, 0}}));  // never below 0
    EXPECT_EQ(store.Load(), (LossCounts{0, {1, 1}}));
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(fennick::kLossSlotSize * fennick::kLossSlots));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // Three changes: the newest is in slot 1; tear it.
    platform::UniqueFile f(platform::FileOpen(path, platform::FileAccess::kReadWrite,
                                              platform::FileDisposition::kOpenExisting));
    ASSERT_TRUE(f.valid());
    const char torn[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    ASSERT_EQ(platform::FileWriteAt(f.get(), torn, sizeof torn, fennick::kLossSlotSize + 20), 8);
  }
  EXPECT_EQ(CLossStore(path).Load(), (LossCounts{4, {2, 1}}));

  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(CLossStore(path).Add(LossChange{1, {}}));
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const std::string link = scratch_ + "/eventlog/link.losses";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CLossStore(link).Add(LossChange{1, {}}));
  EXPECT_EQ(CLossStore(path).Load(), (LossCounts{4, {2, 1}}));
}

}  // namespace
