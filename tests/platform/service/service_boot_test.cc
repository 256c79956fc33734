/*
 * Checks the boot planning functions and the svcctl boot, shutdown and boot --watch commands.
 * PlanBoot and PlanShutdown are fed tables of entries and their results compared as space-joined
 * strings; RecoveryBudget is fed times in milliseconds. BootWatchTest registers BootBase and
 * BootTop in a scratch runtime folder, runs svcctl as a child process with its output in a file,
 * and reads that file to see what it did. TearDown kills a watcher still running before stopping
 * and deleting both services.
 */
#include "platform/service/service_boot.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/service/service_manager.h"
#include "platform/service/service_status.h"
#include "service_test_support.h"

// Declared so posix_spawn hands the test's own environment on to svcctl.
extern char** environ;

namespace platform {
namespace {

using service_test::BinPath;
using service_test::RunCommand;
using service_test::WaitForProcessEnd;
using service_test::WaitForState;

// {"A", "B"} gives "A B"; an empty list gives "".
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Each refusal reads name:error:dependency, as in "Mid:1075:Gone".
std::string Refusals(const BootPlan& plan) {
  std::string out;
  for (const BootRefusal& r : plan.refused) {
    out += (out.empty() ? "" : " ") + r.name + ":" + std::to_string(r.error) + ":" + r.dependency;
  }
  return out;
}

constexpr uint32_t kAuto = kServiceAutoStart;
constexpr uint32_t kDemand = kServiceDemandStart;
constexpr uint32_t kOff = kServiceDisabled;

TEST(BootPlanTest, DependenciesStartFirstAndFailuresKeepDependentsDown) {
  struct Case {
    const char* what;
    std::vector<BootEntry> entries;
    const char* order;
    const char* refused;
  };
  // Dependency names match whatever their case ("rpcss", "a") but keep it in the refusal; in these
  // tables a service whose dependency was itself refused gets 1068.
  const Case cases[] = {
      {"only automatic services, in entry order", {{"A", kAuto, {}}, {"B", kDemand, {}}, {"C", kAuto, {}}},
       "A C", ""},
      {"a demand dependency starts first",
       {{"Kestrin", kAuto, {"RPCSS"}}, {"RPCSS", kDemand, {}}, {"Tessaly", kAuto, {"rpcss"}}},
       "RPCSS Kestrin Tessaly", ""},
      {"a chain and a diamond start each once",
       {{"D", kAuto, {"B", "C"}}, {"B", kAuto, {"A"}}, {"C", kAuto, {"A"}}, {"A", kAuto, {}}},
       "A B C D", ""},
      {"a missing dependency, and what depends on that",
       {{"Top", kAuto, {"Mid"}}, {"Mid", kDemand, {"Gone"}}, {"Ok", kAuto, {}}},
       "Ok", "Mid:1075:Gone Top:1068:Mid"},
      {"a disabled dependency", {{"A", kAuto, {"Off"}}, {"Off", kOff, {}}}, "", "A:1058:Off"},
      {"a disabled automatic service is not started", {{"A", kOff, {}}, {"B", kAuto, {}}}, "B", ""},
      {"a cycle", {{"A", kAuto, {"B"}}, {"B", kAuto, {"A"}}, {"C", kAuto, {}}}, "C",
       "B:1059:A A:1068:B"},
      {"a service depending on itself", {{"A", kAuto, {"a"}}}, "", "A:1059:a"},
  };
  // Both the order and the refusals are checked for each case, with the case's description on
  // failure.
  for (const Case& c : cases) {
    const BootPlan plan = PlanBoot(c.entries);
    EXPECT_EQ(c.order, Joined(plan.order)) << c.what;
    EXPECT_EQ(c.refused, Refusals(plan)) << c.what;
  }
}

TEST(BootPlanTest, ShutdownStopsEachServiceBeforeWhatItDependsOn) {
  struct Case {
    std::vector<BootEntry> entries;
    const char* order;
  };
  // A missing dependency ("Gone") is left out, and a cycle still stops both services.
  const Case cases[] = {
      {{{"Kestrin", kAuto, {"RPCSS"}}, {"RPCSS", kDemand, {}}, {"Tessaly", kAuto, {"RPCSS"}}},
       "Tessaly Kestrin RPCSS"},
      {{{"A", kAuto, {}}, {"B", kAuto, {"A"}}, {"C", kAuto, {"B", "Gone"}}}, "C B A"},
      {{{"A", kAuto, {"B"}}, {"B", kAuto, {"A"}}}, "A B"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.order, Joined(PlanShutdown(c.entries)));
}

TEST(RecoveryBudgetTest, LimitsRestartsWithinThePeriod) {
  RecoveryBudget budget;
  // Restarts at 1000, 1001, ... fill the budget, and one more at 2000 is refused.
  for (uint32_t i = 0; i < kRecoveryMaxRestarts; ++i) EXPECT_TRUE(budget.Allow(1000 + i)) << i;
  EXPECT_FALSE(budget.Allow(2000));
  // The first restart leaves the period: one more is allowed, the second
  // is still within it.
  EXPECT_TRUE(budget.Allow(1000 + kRecoveryResetPeriodMs));
  EXPECT_FALSE(budget.Allow(1000 + kRecoveryResetPeriodMs));
}

// svcctl boot --watch over two test services: BootTop (automatic) depends on
// BootBase (on demand).
class BootWatchTest : public ::testing::Test {
 protected:
  // Runs once before any SetUp, so every entry the tests make lands in the scratch folder.
  static void SetUpTestSuite() { service_test::UseScratchRuntimeFolder(); }

  void SetUp() override {
    out_ = std::filesystem::current_path().string() + "/svcctl.out";
    // Errors are ignored: the deletes only clear entries left over, so that the creates below
    // succeed.
    for (const char* name : {"BootBase", "BootTop", "TestSvc"}) (void)DeleteServiceEntry(name);
    ServiceConfig base;
    base.program = BinPath("test_service");
    ASSERT_EQ(0u, CreateServiceEntry("BootBase", base));
    std::string text;
    // BootTop is made through svcctl, so the command's create with --auto and --depend is used as
    // well.
    ASSERT_EQ(0, RunCommand(BinPath("svcctl") + " create --auto --depend BootBase BootTop " +
                                BinPath("test_service"),
                            &text))
        << text;
  }

  // The watcher goes first, as it restarts services that end on their own (the first test relies
  // on that).
  void TearDown() override {
    if (watcher_ > 0) {
      ::kill(watcher_, SIGKILL);
      ::waitpid(watcher_, nullptr, 0);
    }
    for (const char* name : {"BootTop", "BootBase"}) {
      ServiceStatus s;
      if (QueryServiceProcess(name, &s) == 0 && s.currentState != kServiceStopped) {
        (void)StopServiceProcess(name, kServiceStopTimeoutMs, &s);
        // A process id left after the stop means a process is still recorded, and it is killed
        // outright.
        if (s.processId != 0) ::kill(static_cast<pid_t>(s.processId), SIGKILL);
      }
      (void)DeleteServiceEntry(name);
    }
  }

  void StartWatcher() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // svcctl's stdout goes to out_, emptied first, and stderr is made the same file, so Output()
    // holds both.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const std::string svcctl = BinPath("svcctl");
    char* argv[] = {const_cast<char*>(svcctl.c_str()), const_cast<char*>("boot"),
                    const_cast<char*>("--watch"), nullptr};
    ASSERT_EQ(0, posix_spawn(&watcher_, svcctl.c_str(), &actions, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&actions);
  }

  // The watcher's exit status once it ended by itself, within a bound
  // that fits a loaded machine; -1 (it is killed) when it did not.
  int WatcherExit() {
    constexpr uint32_t kWatchEndTimeoutMs = 120000;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchEndTimeoutMs);
    int status = 0;
    // With WNOHANG, waitpid returns 0 while svcctl still runs; the loop looks again every 20 ms.
    while (::waitpid(watcher_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;  // TearDown kills it
      SleepMs(20);
    }
    // Cleared so TearDown does not kill a process already reaped; a signal death also gives -1.
    watcher_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Reads the whole file each time; while the watcher runs, this is what it has written so far.
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string out_;
  pid_t watcher_ = 0;
};

TEST_F(BootWatchTest, BootStartsInOrderRestartsAKilledServiceAndStopsInReverse) {
  StartWatcher();
  ServiceStatus top;
  // top keeps the process id that is killed below.
  ASSERT_TRUE(WaitForState("BootTop", kServiceRunning, &top)) << Output();
  ASSERT_TRUE(WaitForState("BootBase", kServiceRunning)) << Output();
  // The boot is done once it has seen the last start through.
  const auto booted = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The services can be running before the watcher has printed its last start, so the output is
  // polled for up to 20 seconds.
  while (Output().find("started BootTop\n") == std::string::npos &&
         std::chrono::steady_clock::now() < booted) {
    SleepMs(20);
  }
  ASSERT_NE(std::string::npos, Output().find("started BootTop\n")) << Output();

  // Killed, it comes back as another process.
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(top.processId), SIGKILL));
  // Waiting for the end first means the loop below cannot see the killed process.
  ASSERT_TRUE(WaitForProcessEnd(top.processId));
  ServiceStatus again;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (QueryServiceProcess("BootTop", &again) == 0 && again.currentState == kServiceRunning &&
        again.processId != top.processId) {
      break;
    }
    SleepMs(20);
  }
  // Checked again after the loop, as the loop also ends when the 20 seconds run out.
  ASSERT_EQ(uint32_t{kServiceRunning}, again.currentState) << Output();
  ASSERT_NE(top.processId, again.processId);

  // Stopped on purpose, it stays stopped.
  ASSERT_EQ(0u, StopServiceProcess("BootBase", kServiceStopTimeoutMs, &again));
  // Three watch intervals plus the restart delay give the watcher time to have restarted BootBase,
  // had it taken this stop as a failure.
  SleepMs(3 * kBootWatchIntervalMs + kRecoveryRestartDelayMs);
  ASSERT_EQ(0u, QueryServiceProcess("BootBase", &again));
  EXPECT_EQ(uint32_t{kServiceStopped}, again.currentState) << Output();
  // Running again, BootBase is stopped by the watcher's shutdown and appears among the stops.
  ASSERT_EQ(0u, StartServiceProcess("BootBase", {}, &again));

  // On SIGTERM the watcher stops both services and exits with 0.
  ASSERT_EQ(0, ::kill(watcher_, SIGTERM));
  int status = 0;
  ASSERT_EQ(watcher_, ::waitpid(watcher_, &status, 0));
  watcher_ = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << Output();
  for (const char* name : {"BootTop", "BootBase"}) {
    ASSERT_EQ(0u, QueryServiceProcess(name, &again));
    EXPECT_EQ(uint32_t{kServiceStopped}, again.currentState) << name;
  }
  const std::string out = Output();
  // Each pair of lines is looked for together, so their order is checked too.
  EXPECT_NE(std::string::npos, out.find("started BootBase\nstarted BootTop\n")) << out;
  EXPECT_NE(std::string::npos, out.find("restarted BootTop\n")) << out;
  EXPECT_NE(std::string::npos, out.find("stopped BootTop\nstopped BootBase\n")) << out;
}

TEST_F(BootWatchTest, ShutdownStopsWhatRunsAndBootReportsWhatCannotStart) {
  std::string text;
  // Without --watch, boot returns once the starts are done.
  ASSERT_EQ(0, RunCommand(BinPath("svcctl") + " boot", &text)) << text;
  EXPECT_EQ("started BootBase\nstarted BootTop\n", text);
  ASSERT_EQ(0, RunCommand(BinPath("svcctl") + " shutdown", &text)) << text;
  EXPECT_EQ("stopped BootTop\nstopped BootBase\n", text);

  // A dependency that is gone: the service is named with the reason.
  ASSERT_EQ(0u, DeleteServiceEntry("BootBase"));
  // A boot that cannot start a service exits with 1; the malformed commands below exit with 2.
  EXPECT_EQ(1, RunCommand(BinPath("svcctl") + " boot", &text));
  EXPECT_EQ("svcctl: boot BootTop: BootBase: a service it depends on does not exist (error 1075)\n",
            text);
  EXPECT_EQ(2, RunCommand(BinPath("svcctl") + " create --auto", &text));
  EXPECT_EQ(2, RunCommand(BinPath("svcctl") + " boot --now", &text));
}

// Each start is waited for: a slow dependency runs before its dependent
// starts; what runs already is said as such; a service that stops during its
// start is named with its own words and fails the boot, and the watch.
TEST_F(BootWatchTest, BootWaitsForEachStartAndNamesAServiceThatDidNotStart) {
  // An empty mode runs test_service with no arguments; a null depend leaves no dependencies.
  auto remake = [](const char* name, const char* mode, bool automatic, const char* depend) {
    (void)DeleteServiceEntry(name);
    ServiceConfig c;
    c.program = BinPath("test_service");
    if (mode[0] != '\0') c.args = {mode};
    c.startType = automatic ? kServiceAutoStart : kServiceDemandStart;
    if (depend != nullptr) c.dependencies = {depend};
    return CreateServiceEntry(name, c);
  };
  // BootBase starts slowly and only on demand; it still starts, and before BootTop.
  ASSERT_EQ(0u, remake("BootBase", "slow-start", false, nullptr));
  std::string text;
  ASSERT_EQ(0, RunCommand(BinPath("svcctl") + " boot", &text)) << text;
  EXPECT_EQ("started BootBase\nstarted BootTop\n", text);
  // Both running when boot returns shows it waited for each start.
  for (const char* name : {"BootBase", "BootTop"}) {
    ServiceStatus s;
    ASSERT_EQ(0u, QueryServiceProcess(name, &s));
    EXPECT_EQ(uint32_t{kServiceRunning}, s.currentState) << name << " when boot ended";
  }
  ASSERT_EQ(0, RunCommand(BinPath("svcctl") + " boot", &text)) << text;
  EXPECT_EQ("BootBase already running\nBootTop already running\n", text);
  ASSERT_EQ(0, RunCommand(BinPath("svcctl") + " shutdown", &text)) << text;

  // Started with fail-start, BootTop stops during its start, and its own code 9 appears in the
  // message.
  ASSERT_EQ(0u, remake("BootTop", "fail-start", true, "BootBase"));
  EXPECT_EQ(1, RunCommand(BinPath("svcctl") + " boot", &text));
  EXPECT_EQ("started BootBase\nsvcctl: BootTop failed to start: the test service's start failed "
            "(error 1066, service code 9)\n",
            text);
  // BootBase was left running, so it is stopped before the watch.
  ASSERT_EQ(0, RunCommand(BinPath("svcctl") + " shutdown", &text)) << text;

  // The watch ends at once, with the others stopped, so the unit fails.
  StartWatcher();
  // The watcher ends by itself with 1 instead of watching.
  ASSERT_EQ(1, WatcherExit()) << Output();
  EXPECT_NE(std::string::npos, Output().find("BootTop failed to start")) << Output();
  ServiceStatus base;
  ASSERT_EQ(0u, QueryServiceProcess("BootBase", &base));
  // The watcher stopped BootBase, which it had started before BootTop failed.
  EXPECT_EQ(uint32_t{kServiceStopped}, base.currentState) << Output();
}

// A service that keeps ending after its restarts is left stopped: the watch
// then stops the rest and ends with 1.
TEST_F(BootWatchTest, WatchFailsWhenAServiceIsLeftStoppedAfterItsRestarts) {
  (void)DeleteServiceEntry("BootTop");
  ServiceConfig c;
  c.program = BinPath("test_service");
  // Started with "die", the service ends on its own, so the watcher has to restart it.
  c.args = {"die"};
  c.startType = kServiceAutoStart;
  c.dependencies = {"BootBase"};
  ASSERT_EQ(0u, CreateServiceEntry("BootTop", c));
  StartWatcher();
  // It ends by itself with 1, within WatcherExit's bound, once BootTop is left stopped.
  ASSERT_EQ(1, WatcherExit()) << Output();
  const std::string out = Output();
  EXPECT_NE(std::string::npos, out.find("BootTop: ended unexpectedly again")) << out;
  EXPECT_NE(std::string::npos, out.find("stopped BootBase\n")) << out;
}

}  // namespace
}  // namespace platform
