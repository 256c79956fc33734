// Sets, added rows and deleted rows cut at every file operation. A run of
// such commands goes over the test file system, stopped at its k-th call
// for every k; then the process is gone (what no sync made durable is
// dropped too, for a power cut) and the next start must find a database
// that opens, sums to 0 and holds the result of every command that was
// confirmed. Only the command the stop cut short may be either done or
// not. Without the rollback journal the same sweep must fail, or it
// proves nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/db_table.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/sl_status.h"
#include "tests/servicelayer/runtime/handlers/handler_test_util.h"
#include "tests/support/test_fs.h"

namespace {

using namespace handlertest;
namespace fs = std::filesystem;

// A command of the run: set the label to v, add the note keyed v, or
// delete the note keyed v.
struct Op {
  char kind;
  uint32_t v;
};
constexpr Op kRun[] = {{'A', 101}, {'S', 1001}, {'A', 102}, {'D', 101},
                       {'S', 1002}, {'A', 103}, {'D', 102}, {'S', 1003}};

// What the database holds of the run: the label and the notes it added.
struct State {
  std::string label;
  std::set<uint32_t> notes;
  friend bool operator==(const State&, const State&) = default;
};

void apply(const Op& op, State* s) {
  if (op.kind == 'S') s->label = std::to_string(op.v);
  if (op.kind == 'A') s->notes.insert(op.v);
  if (op.kind == 'D') s->notes.erase(op.v);
}

std::string describe(const State& s) {
  std::string out = "label " + s.label + ", notes";
  for (uint32_t n : s.notes) out += " " + std::to_string(n);
  return out;
}

class CmdChangeSweepTest : public HandlerTest {
 public:
  enum class Cut { kKill, kPowerLoss, kTornEven, kTornOdd };

 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    OsGlobalLockGuard lock;
    ASSERT_EQ(0u, DbCommit(DbHandle()));
    ASSERT_EQ(1, SlDbSetLivePath(dbPath_.c_str()));
    SlDbSetEventReporter([](uint32_t, const char*) {});
    start_.label = ReadLabel();
    ASSERT_EQ(0u, DbClose(1));
    base_ = dbtest::FileBytes(dbPath_);
  }
  void TearDown() override {
    PfSetJournalingForTest(true);
    SlDbSetEventReporter(nullptr);
    HandlerTest::TearDown();
  }

  static uint32_t Status(const Completed& done) {
    return done.count == 1 ? bytes::Get32(done.bytes.data() + 44) : 0xFFFFFFFFu;
  }
  static uint32_t Run(const Op& op) {
    if (op.kind == 'S') {
      Block b(0x301);
      b.Put(64, kFix).Put(36, 1);
      uint32_t at = b.Add(Str(std::to_string(op.v)));
      b.Put(68, kScalars).Put(72, 0).Put(76, 0).Put(80, 2).Put(84, at);
      return Status(RunAsTask(b, 0, 0));
    }
    Block b(op.kind == 'A' ? 0x500 : 0x501);
    b.Put(64, kFix).Put(68, kNotes).Put(36, 1);
    b.Put(76, 1).Put(80, b.AddKeys({{1, kInt, Int(op.v)}}));
    if (op.kind == 'A') b.Put(84, 1).Put(88, b.AddKeys({{2, kString, Str("note")}}));
    return Status(RunAsTask(b, 0, 0));
  }
  static bool HasNote(uint32_t key) {
    Block b(0x304);
    b.Put(64, kFix).Put(68, kNotes).Put(72, 1).Put(76, b.AddKeys({{1, kInt, Int(key)}}));
    return Status(RunAsTask(b, 512, 0)) == 0;
  }
  static void Forget() {
    DbResetCaches();
    DbAttrIndexFree();
    DbTableCacheClear();
    PfCacheReset();
  }

  // The live file as the run began, opened as a start opens it.
  void Begin() {
    Forget();
    // What an earlier round's start kept aside.
    static const std::regex kAside(R"(sldb(\.dmi)?\.[0-9]{3})");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_))
      if (std::regex_match(e.path().filename().string(), kAside)) aside.push_back(e.path());
    for (const fs::path& a : aside) fs::remove(a);
    fs::remove(dbPath_ + ".jnl");
    fs::remove(dir_ / "sldbxxx1.bak");
    std::ofstream(dbPath_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(base_.data()), static_cast<std::streamsize>(base_.size()));
    uint32_t existing = 0;
    ASSERT_EQ(0u, SlDbRecover(0, &existing));
  }

  // The run stopped at call k (0: not stopped): what was confirmed, and
  // what the command cut short would have made.
  struct Outcome {
    State confirmed;
    State alternative;
    uint64_t calls = 0;
  };
  Outcome RunStopped(uint64_t k, Cut cut) {
    const bool powerLoss = cut != Cut::kKill;
    Outcome o;
    o.confirmed = start_;
    o.alternative = start_;
    testfs::TestFs tfs(dir_.string());
    tfs.Track(powerLoss);
    if (k != 0) tfs.StopAt(k);
    bool refused = false;
    for (const Op& op : kRun) {
      // Any refusal (525, or a lookup that a failed read answered) leaves
      // the command unconfirmed.
      if (Run(op) == 0) {
        EXPECT_FALSE(refused) << "a command after the stop was confirmed";
        apply(op, &o.confirmed);
        o.alternative = o.confirmed;
      } else {
        if (!refused) apply(op, &o.alternative);
        refused = true;
      }
    }
    o.calls = tfs.Calls();
    // The process is gone: nothing more of it reaches the disk.
    if (k == 0) tfs.StopAt(1);
    DbClose(0);
    if (cut == Cut::kPowerLoss) tfs.PowerLoss();
    if (cut == Cut::kTornEven || cut == Cut::kTornOdd) tfs.TornPowerLoss(cut == Cut::kTornEven);
    return o;
  }

  // The start after the cut; "" when it holds what it must.
  std::string Check(const Outcome& o) {
    Forget();
    uint32_t existing = 0;
    if (SlDbRecover(0, &existing) != 0) return "the start failed";
    if (DbVerifyChecksum(DbHandle()) != 1 || dbtest::RawFileSum(dbPath_) != 0)
      return "the database does not sum to 0";
    State now;
    now.label = ReadLabel();
    for (const Op& op : kRun)
      if (op.kind == 'A' && HasNote(op.v)) now.notes.insert(op.v);
    if (now == o.confirmed || now == o.alternative) return "";
    return "found " + describe(now) + "; confirmed " + describe(o.confirmed);
  }

  std::vector<std::string> Sweep(Cut cut) {
    Begin();
    const Outcome whole = RunStopped(0, Cut::kKill);
    EXPECT_EQ(whole.confirmed, whole.alternative) << "the run goes through without a stop";
    EXPECT_GT(whole.calls, std::size(kRun));
    std::vector<std::string> failures;
    for (uint64_t k = 1; k <= whole.calls + 1; ++k) {
      Begin();
      const Outcome o = RunStopped(k, cut);
      const std::string why = Check(o);
      if (!why.empty()) failures.push_back("stop at " + std::to_string(k) + ": " + why);
      DbClose(0);
    }
    return failures;
  }

  State start_;
  std::vector<uint8_t> base_;
};

struct CutCase {
  const char* what;
  CmdChangeSweepTest::Cut cut;
};
using C = CmdChangeSweepTest::Cut;
constexpr CutCase kCuts[] = {{"killed", C::kKill},
                             {"power cut", C::kPowerLoss},
                             {"power cut, even blocks written back", C::kTornEven},
                             {"power cut, odd blocks written back", C::kTornOdd}};

TEST_F(CmdChangeSweepTest, EveryCutKeepsEveryConfirmedChange) {
  OsGlobalLockGuard lock;
  for (const CutCase& c : kCuts) {
    SCOPED_TRACE(c.what);
    for (const std::string& f : Sweep(c.cut)) ADD_FAILURE() << f;
  }
}

// A kill, and a power cut that writes back part of a change, tear the file
// without the journal (a power cut that writes back nothing of it does not).
TEST_F(CmdChangeSweepTest, WithoutTheJournalTheSweepFails) {
  OsGlobalLockGuard lock;
  PfSetJournalingForTest(false);
  for (const C cut : {C::kKill, C::kTornEven, C::kTornOdd}) EXPECT_FALSE(Sweep(cut).empty());
}

}  // namespace
