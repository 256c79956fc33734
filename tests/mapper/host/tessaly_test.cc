// Tessaly as a program: installed, started and stopped through the
// service-manager stand-in, and run as a plain process. Each test runs a
// copy of the program (with Wendle beside it) in a folder of its own, so
// that its "Tessaly.cfg" and "Tessaly.log" are the test's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mapper/mapping_plugin.h"
#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/module.h"
#include "platform/os/thread.h"
#include "platform/service/service_manager.h"
#include "tests/platform/os/other_account.h"
#include "tests/platform/service/service_test_support.h"

namespace {

// The name the program is registered under. TearDown and the tests query, start and stop the
// service by it, and TessalyEvents matches it against the event source.
constexpr const char kService[] = "Tessaly";
// Both limits are 20 s. WaitForLog and WaitForExit poll against them every
// service_test::kPollIntervalMs, so a test that never sees its line or exit fails after that long
// instead of hanging.
constexpr uint32_t kLogWaitTimeoutMs = 20000;
constexpr uint32_t kStopTimeoutMs = 20000;
// Once this line is in the log the core has started, and the tests wait for it before they query
// the mapper with wmictl or start a second copy.
constexpr char kBanner[] = "1: Tyvane(tm) To DMI Mapper build 1.1.16.108\n\n";
// One class and one instance of it. Written into the test's WMI folder, this gives wmictl an
// instance named sda to list.
constexpr char kDisksMof[] =
    "class Acme_Disk { [key] string Name; uint32 SizeMB; };\n"
    "instance of Acme_Disk { Name = \"sda\"; SizeMB = 1; };\n";

// Each test gets its own folder holding copies of the program and the Wendle plug-in, plus a WMI
// data folder. The fixture keeps the forked children so that TearDown can kill any still running.
// It also stops the service if a test left it up.
class TessalyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_test::UseScratchRuntimeFolder();
    // The folder is named after the test, so no two tests share a settings or log file; remove_all
    // clears whatever an earlier run of the same test left.
    dir_ = std::filesystem::current_path().string() + "/app-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(platform::CreateDirectories(dir_));
    program_ = dir_ + "/Tessaly";
    // The plug-in's file name ends in kMappingPluginSuffix and sits beside the program copy; the
    // failed-start test shows that this folder is where the program looks for it.
    const std::string wendle = std::string("libWendle") + kMappingPluginSuffix;
    ASSERT_TRUE(platform::CopyFile(service_test::BinPath("Tessaly"), program_, true));
    ASSERT_TRUE(platform::CopyFile(service_test::BinPath(wendle.c_str()), dir_ + "/" + wendle, true));
    // The log is expected in the program's own folder, which the program also reports as its
    // working directory when it starts.
    log_ = dir_ + "/Tessaly.log";
    // The WMI data the mapper serves: a folder of the test's own.
    wmiDir_ = dir_ + "/wmi";
    // The variable is set in the test process itself, so every child forked by Spawn inherits it;
    // the mapper's "WMI data from" log line shows which folder it used.
    ASSERT_TRUE(platform::CreateDirectories(wmiDir_));
    ::setenv("DMI_WMI_DIR", wmiDir_.c_str(), 1);
  }

  void TearDown() override {
    // With WNOHANG, waitpid returns 0 only for a child that is still running; those are killed and
    // then reaped. Children that have already ended, or were reaped by WaitForExit, are left
    // alone.
    for (pid_t child : children_) {
      if (::waitpid(child, nullptr, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
      }
    }
    platform::ServiceStatus status;
    // The service is stopped only when its entry exists and it is not already stopped, so a test
    // that failed midway does not leave the process running into the next test, which uses the
    // same service name.
    if (platform::QueryServiceProcess(kService, &status) == 0 &&
        status.currentState != platform::kServiceStopped) {
      (void)platform::StopServiceProcess(kService, kStopTimeoutMs, &status);
    }
  }

  // Runs the program with `args` to its end; its exit code.
  int RunToEnd(const std::string& args) {
    std::string output;
    // Install and uninstall exit with 1 and a plain run with 0, so callers compare against those
    // codes; the output is discarded.
    return service_test::RunCommand(program_ + " " + args, &output);
  }

  // Runs the copy of Tessaly built with the test core instead.
  void UseTestCore() {
    // Only the program file is replaced, so program_, the plug-in beside it and the WMI folder
    // stay as SetUp made them.
    ASSERT_TRUE(platform::DeleteFile(program_));
    ASSERT_TRUE(platform::CopyFile(service_test::BinPath("tessaly_test_core"), program_, true));
  }

  pid_t Spawn(const std::vector<std::string>& args, const char* coreMode = nullptr,
              const std::string& errFile = "") {
    // execv takes a null-terminated array of non-const char*, so the arguments are copied into
    // strings whose buffers argv points into; all of them live past fork.
    std::vector<char*> argv;
    argv.push_back(program_.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The environment and stderr are changed only in the child after fork, so the test process
      // keeps its own. A failed redirect exits with 126 and a failed execv with 127, and
      // WaitForExit passes either code on to the test.
      if (coreMode != nullptr) ::setenv("TEST_CORE_MODE", coreMode, 1);
      if (!errFile.empty() && std::freopen(errFile.c_str(), "w", stderr) == nullptr) ::_exit(126);
      ::execv(program_.c_str(), argv.data());
      ::_exit(127);
    }
    // Every child is recorded, including those a test waits for itself, so TearDown can reap or
    // kill whatever remains.
    children_.push_back(pid);
    return pid;
  }

  // The exit status of child `pid` once it ended in time, else -1.
  int WaitForExit(pid_t pid) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Only a normal exit gives a code. A child ended by a signal gives -1, the same as a
      // timeout, so an expected 0 after SIGTERM means the program caught the signal and exited by
      // itself.
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      platform::SleepMs(service_test::kPollIntervalMs);
    }
    return -1;
  }

  // wmictl against the mapper's channel; its exit code.
  int Wmictl(const std::string& args, std::string* output) {
    return service_test::RunCommand(service_test::BinPath("wmictl") + " " + args, output);
  }

  // A missing or unreadable log reads as an empty string, so WaitForLog simply goes on polling
  // until the file appears.
  std::string Log() const {
    std::string text;
    (void)platform::ReadWholeFile(log_, &text);
    return text;
  }

  // The whole file is reread on each poll and searched anywhere, so a line written earlier also
  // counts; the result is false after kLogWaitTimeoutMs.
  bool WaitForLog(const std::string& text) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogWaitTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      platform::SleepMs(service_test::kPollIntervalMs);
    }
    return false;
  }

  std::string dir_;
  std::string program_;
  std::string log_;
  std::string wmiDir_;
  std::vector<pid_t> children_;
};

TEST_F(TessalyTest, InstallsAndUninstallsThroughTheServiceManager) {
  const struct {
    const char* install;
    uint32_t startType;
  } kCases[] = {
      {"-INSTALL", platform::kServiceAutoStart},
      {"/manual", platform::kServiceDemandStart},
  };
  // Both install switches exit with 1 and write an entry whose start type follows the switch:
  // automatic for Install, on demand for Manual. The entry's program is the test's copy, with no
  // arguments, RPCSS as its only dependency and the service name as its display name.
  for (const auto& c : kCases) {
    ASSERT_EQ(1, RunToEnd(c.install)) << c.install;
    platform::ServiceConfig config;
    ASSERT_EQ(0u, platform::ReadServiceEntry(kService, &config));
    EXPECT_EQ(c.startType, config.startType) << c.install;
    EXPECT_EQ(program_, config.program);
    EXPECT_TRUE(config.args.empty());
    EXPECT_EQ(std::vector<std::string>{"RPCSS"}, config.dependencies);
    EXPECT_EQ(kService, config.displayName);

    // A second install changes nothing and succeeds.
    EXPECT_EQ(1, RunToEnd("-Manual"));
    ASSERT_EQ(0u, platform::ReadServiceEntry(kService, &config));
    EXPECT_EQ(c.startType, config.startType);

    EXPECT_EQ(1, RunToEnd("-Uninstall"));
    EXPECT_EQ(platform::kErrorServiceDoesNotExist, platform::ReadServiceEntry(kService, &config));
    // Uninstalling again, when the entry no longer exists, still exits with 1.
    EXPECT_EQ(1, RunToEnd("-Uninstall"));
  }
  // Installing and uninstalling never start the program as a service, so no log file is created.
  EXPECT_FALSE(platform::GetPathKind(log_) == platform::PathKind::kFile);
}

TEST_F(TessalyTest, StartsAndStopsAsAService) {
  ASSERT_EQ(1, RunToEnd("-Manual"));
  platform::ServiceStatus status;
  ASSERT_EQ(0u, platform::StartServiceProcess(kService, {}, &status));
  ASSERT_TRUE(service_test::WaitForState(kService, platform::kServiceRunning, &status));
  // The service accepts exactly the stop control, so the unknown control 130 sent later reaches
  // the program, which logs it and keeps running.
  EXPECT_EQ(platform::kServiceAcceptStop, status.controlsAccepted);
  ASSERT_TRUE(WaitForLog("Tessaly started, working directory: " + dir_ + "\n")) << Log();
  // The core's start-up line and its first registration, which fails (the
  // copy has no client library beside it); it writes nothing more while it
  // waits to try again.
  ASSERT_TRUE(WaitForLog("1: Tyvane(tm) To DMI Mapper build 1.1.16.108\n\n")) << Log();
  // This waits for the failed registration; after it the core writes nothing until the stop, so
  // the log read next stays fixed.
  ASSERT_TRUE(WaitForLog("Could not register as MA with DMI SP\n")) << Log();

  // A second copy, as a plain process, ends at once and writes nothing.
  const std::string before = Log();
  EXPECT_EQ(0, RunToEnd("-App"));
  EXPECT_EQ(before, Log());

  // A control it does not know is logged and changes nothing.
  EXPECT_EQ(0u, platform::ControlServiceProcess(kService, 130, &status));
  EXPECT_EQ(platform::kServiceRunning, status.currentState);
  ASSERT_TRUE(WaitForLog("Bad service request")) << Log();

  ASSERT_EQ(0u, platform::StopServiceProcess(kService, kStopTimeoutMs, &status));
  EXPECT_EQ(platform::kServiceStopped, status.currentState);
  const std::string log = Log();
  // A find result of 0 means the Run line is the very first text in the log.
  EXPECT_EQ(0u, log.find("Run: Tessaly started by thread 0x")) << log;
  EXPECT_NE(std::string::npos, log.find("Tessaly stopped.\nServiceMain: Tessaly stopped by thread "))
      << log;
  // The log ends in a line feed, so its last line is complete when the stop returns.
  EXPECT_EQ('\n', log.back());
  EXPECT_EQ(1, RunToEnd("-Uninstall"));
}

TEST_F(TessalyTest, SvcctlStartsAndStopsIt) {
  ASSERT_EQ(1, RunToEnd("/Install"));
  const std::string svcctl = service_test::BinPath("svcctl");
  std::string output;
  EXPECT_EQ(0, service_test::RunCommand(svcctl + " start Tessaly", &output)) << output;
  ASSERT_TRUE(WaitForLog("Tessaly started, working directory: ")) << Log();
  EXPECT_EQ(0, service_test::RunCommand(svcctl + " stop Tessaly", &output)) << output;
  // The test waits for the stopped state before reading the log, so the stop line has been written
  // by then.
  ASSERT_TRUE(service_test::WaitForState(kService, platform::kServiceStopped));
  EXPECT_NE(std::string::npos, Log().find("Tessaly stopped.\n")) << Log();
  EXPECT_EQ(1, RunToEnd("/Uninstall"));
}

TEST_F(TessalyTest, APlainProcessStopsOnTerminationSignals) {
  // SIGTERM and SIGINT each end the plain process with exit code 0 after it logs its stop. The log
  // is emptied between rounds, so the second find sees only the second run's lines.
  for (int signal : {SIGTERM, SIGINT}) {
    const pid_t pid = Spawn({"-App"});
    ASSERT_TRUE(WaitForLog("Tessaly started, working directory: ")) << Log();
    ASSERT_EQ(0, ::kill(pid, signal));
    EXPECT_EQ(0, WaitForExit(pid)) << signal;
    EXPECT_NE(std::string::npos, Log().find("Tessaly stopped.\n")) << Log();
    ASSERT_TRUE(platform::WriteWholeFile(log_, "", 0));
  }
}

// A hang-up (the terminal it was started from went away) stops nothing.
TEST_F(TessalyTest, APlainProcessIgnoresAHangUp) {
  const pid_t pid = Spawn({"-App"});
  ASSERT_TRUE(WaitForLog("Tessaly started, working directory: ")) << Log();
  // If SIGHUP had ended the process, WaitForExit would return -1 because a signal killed it. Exit
  // code 0 after the SIGTERM that follows shows that the hang-up was ignored.
  ASSERT_EQ(0, ::kill(pid, SIGHUP));
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(pid));
  EXPECT_NE(std::string::npos, Log().find("Tessaly stopped.\n")) << Log();
}

// The earlier log is kept only for a nonzero AppendLog. The third case shows that the key is
// matched without case, that blanks around the line are allowed, and that 0x1 counts as nonzero;
// with no settings file the log is emptied.
TEST_F(TessalyTest, EmptiesTheLogUnlessTheConfigurationKeepsIt) {
  const struct {
    const char* config;
    bool kept;
  } kCases[] = {
      {nullptr, false},
      {"AppendLog = 0\n", false},
      {"  appendlog = 0x1  \n", true},
  };
  for (const auto& c : kCases) {
    const std::string cfg = dir_ + "/Tessaly.cfg";
    (void)platform::DeleteFile(cfg);
    if (c.config != nullptr) {
      ASSERT_TRUE(platform::WriteWholeFile(cfg, c.config, strlen(c.config)));
    }
    ASSERT_TRUE(platform::WriteWholeFile(log_, "old text\n", 9));
    const pid_t pid = Spawn({"-App"});
    ASSERT_TRUE(WaitForLog("Tessaly started, working directory: ")) << Log();
    ASSERT_EQ(0, ::kill(pid, SIGTERM));
    ASSERT_EQ(0, WaitForExit(pid));
    // rfind with position 0 tests for a prefix. When the log is kept, the old line runs straight
    // into the new Run line; when it is emptied, the Run line starts the file.
    EXPECT_EQ(c.kept, Log().rfind("old text\nRun: Tessaly started", 0) == 0) << Log();
    EXPECT_EQ(!c.kept, Log().rfind("Run: Tessaly started", 0) == 0) << Log();
  }
}

// With DebuggerOn = 1, a run as a service adds a "DebuggerOn: " log line. The plain run that
// follows, with the same settings file still in place, writes no such line.
TEST_F(TessalyTest, DebuggerOnWithoutADebuggerOnlyLogs) {
  const char kConfig[] = "DebuggerOn = 1\n";
  ASSERT_TRUE(platform::WriteWholeFile(dir_ + "/Tessaly.cfg", kConfig, sizeof(kConfig) - 1));
  ASSERT_EQ(1, RunToEnd("-Manual"));
  platform::ServiceStatus status;
  ASSERT_EQ(0u, platform::StartServiceProcess(kService, {}, &status));
  ASSERT_TRUE(WaitForLog("Tessaly started, working directory: ")) << Log();
  EXPECT_NE(std::string::npos, Log().find("DebuggerOn: ")) << Log();
  ASSERT_EQ(0u, platform::StopServiceProcess(kService, kStopTimeoutMs, &status));
  EXPECT_EQ(1, RunToEnd("-Uninstall"));

  // As a plain process the setting does nothing at all.
  ASSERT_TRUE(platform::WriteWholeFile(log_, "", 0));
  const pid_t pid = Spawn({"-App"});
  ASSERT_TRUE(WaitForLog("Tessaly started, working directory: ")) << Log();
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(pid));
  EXPECT_EQ(std::string::npos, Log().find("DebuggerOn: ")) << Log();
}

// In stop mode the test core's thread asks the host to stop without any signal. The log then shows
// the host's stop, then Term joining that thread and logging, then the ServiceMain line, and the
// process exits with 0.
TEST_F(TessalyTest, TheCoreCanStopTheMapper) {
  UseTestCore();
  const pid_t pid = Spawn({"-App"}, "stop");
  EXPECT_EQ(0, WaitForExit(pid));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("test core: Init\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Tessaly stopped.\ntest core: Term\nServiceMain: ")) << log;
}

// In hang mode Term logs the timeout message and fails while its thread keeps logging. The log
// then has no ServiceMain line, yet the process still exits with 0 after SIGTERM.
TEST_F(TessalyTest, ACoreThatDoesNotStopInTimeEndsTheProcessWithoutFreeingIt) {
  UseTestCore();
  const pid_t pid = Spawn({"-App"}, "hang");
  ASSERT_TRUE(WaitForLog("test core: Init\n")) << Log();
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  EXPECT_EQ(0, WaitForExit(pid));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Tessaly stopped.\n1000: Time out while waiting for thread.\n"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("ServiceMain: ")) << log;
}

TEST_F(TessalyTest, AsAPlainProcessItServesWmictlAndStopsOnSigterm) {
  // sizeof on the array counts its closing NUL, so 1 is taken off to write only the text.
  ASSERT_TRUE(platform::WriteWholeFile(wmiDir_ + "/disks.mof", kDisksMof, sizeof kDisksMof - 1));
  const pid_t pid = Spawn({"-App"});
  ASSERT_TRUE(WaitForLog(kBanner)) << Log();
  EXPECT_NE(std::string::npos, Log().find("WMI data from " + wmiDir_ + "\n")) << Log();
  std::string output;
  ASSERT_EQ(0, Wmictl("list Acme_Disk", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("sda")) << output;

  // Another account reaches nothing and changes nothing.
  OtherAccount other;
  const std::string create = service_test::BinPath("wmictl") + " create Acme_Disk Name=sdz SizeMB=2";
  // The second function succeeds only when the create command, run under the other account, fails.
  // A result of kCannotSwitch lets the test go on; any other result must be kDone.
  const OtherAccount::Result r = other.Start([] { return true; }, [&] {
    std::string ignored;
    return service_test::RunCommand(create, &ignored) != 0;
  });
  if (r != OtherAccount::kCannotSwitch) {
    EXPECT_EQ(OtherAccount::kDone, r);
  }
  other.Finish();
  // Whatever Start returned, the list must still lack sdz.
  ASSERT_EQ(0, Wmictl("list Acme_Disk", &output)) << output;
  EXPECT_EQ(std::string::npos, output.find("sdz")) << output;

  // No service provider: the worker waits between its tries until the stop.
  ASSERT_EQ(0, ::kill(pid, SIGTERM));
  // The stop must cut short the wait between registration tries: the process has to exit within 15
  // s of SIGTERM, which is below kStopTimeoutMs.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, WaitForExit(pid));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("DMI Service Provider not responding...\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Tessaly stopped.\n")) << log;
  // Neither numbered message 1000 nor 1001 appears, so the stop ended the worker without a
  // timeout.
  EXPECT_EQ(std::string::npos, log.find("1000:")) << log;
  EXPECT_EQ(std::string::npos, log.find("1001:")) << log;
}

TEST_F(TessalyTest, WithoutItsStringTableItStopsOnItsOwn) {
  // Without the plug-in the program logs message 1002, stops by itself and exits with 0, with no
  // signal sent.
  ASSERT_TRUE(platform::DeleteFile(dir_ + "/libWendle" + kMappingPluginSuffix));
  const pid_t pid = Spawn({"-App"});
  EXPECT_EQ(0, WaitForExit(pid));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("1002: Cannot get access to string DLL. Shutting down.\n")) << log;
  EXPECT_NE(std::string::npos, log.find("Tessaly stopped.\n")) << log;
}

// The events of the source "Tessaly" of `type` whose text holds `words`.
int TessalyEvents(uint16_t type, const std::string& words) {
  // Matching strings are counted, not records, so a record with two strings that both hold the
  // words counts twice. The Application log persists across tests and runs, so callers compare
  // counts rather than expect an exact number.
  int n = 0;
  for (const auto& r : platform::EventLogRead("Application")) {
    if (r.source != kService || r.type != type) continue;
    for (const std::string& text : r.strings) n += text.find(words) != std::string::npos;
  }
  return n;
}

// A start that cannot go on is told in words naming the file on standard
// error and as an error event; the process still ends with 0 and its log
// lines stay.
TEST_F(TessalyTest, AFailedStartNamesTheCauseAndTheFileOnStderrAndInTheEventLog) {
  const std::string wendle = dir_ + "/libWendle" + kMappingPluginSuffix;
  const std::string noTable =
      "Tessaly does not start: the string table (class \"TessalyStringResource\") cannot be had: ";
  const struct {
    const char* name;
    bool wendleIsText;  // else there is no plug-in at all
    bool configIsFolder;
    std::string error;
    std::string warning;
  } cases[] = {
      {"no plug-in", false, false,
       noTable + "no mapping plug-in (*" + kMappingPluginSuffix + ") in " + dir_, ""},
      {"a plug-in that does not load", true, false,
       noTable + wendle + " does not load as a mapping plug-in: ", ""},
      {"a folder in place of the settings", false, true, noTable,
       dir_ + "/Tessaly.cfg is no regular file: the default settings are used"},
  };
  // Each case first removes the plug-in and settings left by the case before, then sets up one
  // cause. A folder named Tessaly.cfg also gives a warning that the default settings are used,
  // while the error still reports the missing plug-in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(wendle);
    std::filesystem::remove_all(dir_ + "/Tessaly.cfg");
    if (c.wendleIsText) {
      // 14 is the length of "not a library\n"; a plug-in file that exists but is text, not a
      // library, gives the "does not load" error.
      ASSERT_TRUE(platform::WriteWholeFile(wendle, "not a library\n", 14));
    }
    if (c.configIsFolder) {
      ASSERT_TRUE(platform::CreateDirectories(dir_ + "/Tessaly.cfg"));
    }
    const std::string err = dir_ + "/stderr.txt";
    // The count is taken before the run, so exactly one new error event with this text can be
    // required afterwards.
    const int before = TessalyEvents(platform::kEventError, c.error);
    const pid_t pid = Spawn({"-App"}, nullptr, err);
    EXPECT_EQ(0, WaitForExit(pid));
    std::string out;
    (void)platform::ReadWholeFile(err, &out);
    EXPECT_NE(std::string::npos, out.find(c.error)) << out;
    EXPECT_EQ(before + 1, TessalyEvents(platform::kEventError, c.error));
    if (!c.warning.empty()) {
      EXPECT_NE(std::string::npos, out.find(c.warning + "\n")) << out;
      EXPECT_LE(1, TessalyEvents(platform::kEventWarning, c.warning));
    }
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("1002: Cannot get access to string DLL. Shutting down.\n"))
        << log;
  }
}

TEST_F(TessalyTest, ASecondCopySaysAnotherRunsAndEnds) {
  const pid_t first = Spawn({"-App"});
  ASSERT_TRUE(WaitForLog(kBanner)) << Log();
  const std::string err = dir_ + "/stderr.txt";
  const pid_t second = Spawn({"-App"}, nullptr, err);
  // The second copy finds the guard held by the first and exits with 0. The first keeps running
  // until the SIGTERM below.
  EXPECT_EQ(0, WaitForExit(second));
  std::string out;
  (void)platform::ReadWholeFile(err, &out);
  const std::string words = "Tessaly does not start: another copy runs (it holds the guard {";
  EXPECT_NE(std::string::npos, out.find(words)) << out;
  // At least one event is required here, not an exact count, because earlier runs may have logged
  // the same words.
  EXPECT_LE(1, TessalyEvents(platform::kEventError, words));
  ASSERT_EQ(0, ::kill(first, SIGTERM));
  EXPECT_EQ(0, WaitForExit(first));
}

TEST_F(TessalyTest, AfterAKillANewCopyServesWmictl) {
  ASSERT_TRUE(platform::WriteWholeFile(wmiDir_ + "/disks.mof", kDisksMof, sizeof kDisksMof - 1));
  const pid_t first = Spawn({"-App"});
  ASSERT_TRUE(WaitForLog(kBanner)) << Log();
  // SIGKILL gives the first copy no chance to clean up. The second copy must still reach its
  // banner and serve wmictl, so whatever guard the killed copy held does not block a new one.
  ASSERT_EQ(0, ::kill(first, SIGKILL));
  ASSERT_EQ(first, ::waitpid(first, nullptr, 0));
  ASSERT_TRUE(platform::DeleteFile(log_));  // what follows is the new copy's
  const pid_t second = Spawn({"-App"});
  ASSERT_TRUE(WaitForLog(kBanner)) << Log();
  std::string output;
  EXPECT_EQ(0, Wmictl("list Acme_Disk", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("sda")) << output;
  ASSERT_EQ(0, ::kill(second, SIGTERM));
  EXPECT_EQ(0, WaitForExit(second));
}

}  // namespace
