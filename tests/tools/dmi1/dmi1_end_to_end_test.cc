// The dmi1 program against the service layer's command side running in
// this process: the shared-memory server, the command entry with its task
// thread, and handler 0 over the handlers' fixture database. Each case runs
// the program as a DMI 1.x client would run it and checks its output and
// exit status; the statistics counters move once per command that reaches
// the command entry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/module.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/command/command_block.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/dispatch_start.h"
#include "servicelayer/runtime/statistics/sl_counters.h"
#include "servicelayer/runtime/statistics/statistics_hooks.h"
#include "servicelayer/runtime/statistics/version_reply.h"
#include "tests/servicelayer/runtime/handlers/handler_test_util.h"
#include "tests/servicelayer/runtime/server/test_server.h"

namespace {

using namespace handlertest;

struct RunResult {
  int exit = -1;
  std::string out;
};

class Dmi1EndToEndTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    OsLocksInit();
    dmiPath_ = Path("dmi");
    std::filesystem::create_directories(dmiPath_ + "/bin");
    ::setenv("WIN32DMIPATH", dmiPath_.c_str(), 1);
    ShmConfig cfg;
    cfg.instance = {static_cast<uint32_t>(std::time(nullptr)), 0,
                    static_cast<uint32_t>(::getpid())};
    cfg.dmiPath = dmiPath_;
    DispInstall(&cfg.hooks);
    CmdInstallDbHandler();
    InstallOverrides();
    StatInstallRuntimeHooks();
    ASSERT_EQ(1, CmdInitVersionInfo());
    StatResetCounters();
    // Installed for good, as the core has it before it serves clients: the
    // task thread runs with page write-back off.
    {
      OsGlobalLockGuard lock;  // the task thread takes it once it runs
      ASSERT_EQ(0u, DbCommit(DbHandle()));
    }
    ASSERT_TRUE(server_.Start(cfg));
    ASSERT_TRUE(DispStartTaskThread());
  }
  void TearDown() override {
    EXPECT_TRUE(DispStopTaskThread());
    server_.Stop();
    DispReset();
    CmdFreeVersionInfo();
    SlSetRuntimeHooks(nullptr);
    HandlerTest::TearDown();
  }
  // Handlers a case puts in place of the real ones, before the task
  // thread starts.
  virtual void InstallOverrides() {}

  static RunResult Dmi1(const std::string& args, const std::string& prefix = "") {
    std::string cmd = prefix + platform::ProgramDirectory() + "/dmi1 " + args + " 2>&1";
    RunResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = ::pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  // A run that a tool walking for ever cannot stretch past kWalkRunLimit.
  static RunResult Dmi1Bounded(const std::string& args) {
    return Dmi1(args, "timeout -s KILL " + std::to_string(kWalkRunLimit.count()) + " ");
  }
  static constexpr std::chrono::seconds kWalkRunLimit{20};

  std::string dmiPath_;
  TestServer server_;
};

TEST_F(Dmi1EndToEndTest, Commands) {
  struct Case {
    const char* args;
    int exit;
    std::vector<std::string> contains;
    std::vector<std::string> lacks;
  };
  const std::vector<Case> cases = {
      {"components",
       0,
       {"component 1 \"Service Layer\"", "component 2 \"Fixture\"", "  group 3 \"Stamps\""},
       {}},
      {"components --class 'Acme|Stamp|'", 0, {"component 2 \"Fixture\""}, {"Service Layer"}},
      {"components --class 'Acme|Stamp|' --key 1=date:20000101000000.000000+000",
       0,
       {"component 2"},
       {"component 1"}},
      {"groups 2", 0, {"group 3 \"Stamps\" class \"Acme|Stamp|001\" keys 1:date"}, {}},
      {"attributes 2 2",
       0,
       {"attribute 2 \"Label\" read-write string max 16", "attribute 3 \"Secret\" write-only"},
       {}},
      {"get 2 2 2", 0, {"group 2 attribute 2 = \"abc\""}, {}},
      {"set 2 2 2 string:new", 0, {}, {"status"}},
      {"get 2 2 2", 0, {"= \"new\""}, {}},
      {"set 2 2 1 integer:9", 1, {"status 0x106 (262) DBERR_ILLEGAL_TO_SET"}, {}},
      {"get 2 3 2 --key 1=date:20000101000000.000000+000", 0, {"= \"two\""}, {}},
      {"get 2 3 2 --key 1=date:20050101000000.000000+000", 1, {"(266) DBERR_ROW_NOT_FOUND"}, {}},
      {"rows 2 3", 0, {"2=\"one\"", "2=\"two\"", "2=\"three\""}, {"status"}},
      {"add-row 2 4 --key 1=integer:5 --value 2=string:y", 0, {}, {"status"}},
      {"add-row 2 4 --key 1=integer:5", 1, {"(261) DBERR_ILLEGAL_KEYS"}, {}},
      {"rows 2 4", 0, {"row 1=1 :", "row 1=5 : 1=5 2=\"y\""}, {}},
      {"delete-row 2 4 --key 1=integer:5", 0, {}, {"status"}},
      {"rows 2 4", 0, {"row 1=1 :"}, {"row 1=5"}},
      // Component 0 is never given out: no component, for a get as for a list.
      {"get 0 1 1", 1, {"(258) DBERR_COMPONENT_NOT_FOUND"}, {"attribute"}},
      {"groups 0", 1, {"(258) DBERR_COMPONENT_NOT_FOUND"}, {"group 1"}},
      {"get 2", 2, {"usage"}, {}},
      {"set 2 2 2 float:1", 2, {"unknown type"}, {}},
  };
  for (const Case& t : cases) {
    RunResult r = Dmi1(t.args);
    EXPECT_EQ(t.exit, r.exit) << t.args << "\n" << r.out;
    for (const std::string& s : t.contains)
      EXPECT_NE(std::string::npos, r.out.find(s)) << t.args << " lacks " << s << "\n" << r.out;
    for (const std::string& s : t.lacks)
      EXPECT_EQ(std::string::npos, r.out.find(s)) << t.args << " has " << s << "\n" << r.out;
  }
}

// One get is three commands (register, get, unregister): the accepted count
// moves by exactly three and nothing is refused.
TEST_F(Dmi1EndToEndTest, CountersMoveOncePerCommand) {
  uint32_t accepted = StatGetAcceptedCount();
  uint32_t refused = StatGetRefusedCount();
  RunResult r = Dmi1("get 2 2 2");
  ASSERT_EQ(0, r.exit) << r.out;
  EXPECT_EQ(accepted + 3, StatGetAcceptedCount());
  EXPECT_EQ(refused, StatGetRefusedCount());
  EXPECT_EQ(0u, StatGetMaCount());
}

// Handler 0 of a service layer that never moves on: every "next row" is
// answered as the first row, and every component list starts again from
// the first component and says more entries follow.
uint32_t RepeatingDbHandler(BlockView& block, TmData& data) {
  int32_t a = 0;
  int32_t b = 0;
  TmGetCursor(&a, &b);
  const bool firstStep = a == -1;
  if (block.code() == cmd::kGetNextRow) block.setCode(cmd::kGetFirstRow);
  if (firstStep && block.code() == cmd::kListNextComponent) block.Put32(cmd::kOffComponent, 0);
  uint32_t rc = CmdDbHandler(block, data);
  uint32_t code = block.code();
  if (rc == kTmComplete && block.status() == SLERR_NO_ERROR &&
      (code == cmd::kListFirstComponent || code == cmd::kListNextComponent))
    block.setStatus(SLERR_NO_ERROR_MORE_DATA);
  return rc;
}

class Dmi1RepeatingServerTest : public Dmi1EndToEndTest {
 protected:
  void InstallOverrides() override { ASSERT_TRUE(TmSetHandler(kTmHandlerDb, RepeatingDbHandler)); }
};

// Against that service layer the walks stop, with their reason, instead of
// asking for ever (each run is bounded here so that a tool that loops fails
// the test rather than hanging it).
TEST_F(Dmi1RepeatingServerTest, WalksStopWithTheirReason) {
  struct Case {
    const char* args;
    std::string shown;    // printed once
    std::string reason;
  };
  const Case cases[] = {
      {"rows 2 3", "2=\"one\"", "answered the row 1=19990101000000.000000+000"},
      {"components", "component 2 \"Fixture\"", "answered id 2 after id 2"},
  };
  for (const Case& t : cases) {
    RunResult r = Dmi1Bounded(t.args);
    EXPECT_EQ(1, r.exit) << t.args << "\n" << r.out.substr(0, 2000);
    EXPECT_NE(std::string::npos, r.out.find(t.reason)) << t.args << "\n" << r.out.substr(0, 2000);
    size_t first = r.out.find(t.shown);
    ASSERT_NE(std::string::npos, first) << t.args << "\n" << r.out.substr(0, 2000);
    EXPECT_EQ(std::string::npos, r.out.find(t.shown, first + 1)) << t.args << " shown twice";
  }
}

// Handler 0 of a service layer whose first row of every table did not fit:
// its answer says more data, as a row cut short of its values does.
uint32_t CutFirstRowDbHandler(BlockView& block, TmData& data) {
  uint32_t rc = CmdDbHandler(block, data);
  if (rc == kTmComplete && block.status() == SLERR_NO_ERROR && block.code() == cmd::kGetFirstRow)
    block.setStatus(SLERR_NO_ERROR_MORE_DATA);
  return rc;
}

class Dmi1CutRowServerTest : public Dmi1EndToEndTest {
 protected:
  void InstallOverrides() override { ASSERT_TRUE(TmSetHandler(kTmHandlerDb, CutFirstRowDbHandler)); }
};

// A row the service layer could not give whole is named with its status and
// the walk fails, after the rows that follow it.
TEST_F(Dmi1CutRowServerTest, ARowCutShortFailsTheWalk) {
  RunResult r = Dmi1Bounded("rows 2 3");
  EXPECT_EQ(1, r.exit) << r.out;
  for (const char* s : {"2=\"one\"", "dmi1: the row above lacks values: status 0x1 (1)",
                        "2=\"two\"", "2=\"three\""})
    EXPECT_NE(std::string::npos, r.out.find(s)) << "lacks " << s << "\n" << r.out;
}

}  // namespace
