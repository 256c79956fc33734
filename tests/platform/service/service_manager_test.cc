/*
 * Exercises the service manager against the test_service program and the svcctl tool, along with
 * the image-path and local-endpoint helpers it relies on. Each fixture test gets a fresh TestSvc
 * entry for test_service, an empty log file that the service appends to, and a teardown that stops
 * or kills whatever still runs and deletes the entry. Tests start the service, poll until it
 * reaches a state, send controls and stops, then compare the returned statuses and the exact lines
 * the service logged. Endpoints live in a private scratch runtime folder, except in the root-only
 * test, which uses the machine's folder and removes what it left there.
 */
#include "platform/service/service_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/local_endpoint.h"
#include "platform/service/service_dispatcher.h"
#include "service_test_support.h"

namespace platform {
namespace {

using service_test::BinPath;
using service_test::RunCommand;
using service_test::WaitForProcessEnd;
using service_test::WaitForState;

constexpr char kName[] = "TestSvc";

class ServiceManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_test::UseScratchRuntimeFolder(); }

  void SetUp() override {
    log_ = std::filesystem::current_path().string() + "/service.log";
    // The old log is removed so that Log returns only this test's lines and the exact-match
    // expectations hold.
    std::filesystem::remove(log_);
    // The service process inherits this variable and appends its log lines to that path, which Log
    // reads back.
    setenv("TEST_SERVICE_LOG", log_.c_str(), 1);
    (void)DeleteServiceEntry(kName);
    // Only the program is set; the entry test below shows the defaults this gives, demand start
    // and a display name equal to the service name.
    ServiceConfig config;
    config.program = BinPath("test_service");
    ASSERT_EQ(0u, CreateServiceEntry(kName, config));
  }

  void TearDown() override {
    // Nothing may stay running.
    ServiceStatus s;
    // A test that failed midway may leave the service running, which would make the next SetUp's
    // create or start fail.
    if (QueryServiceProcess(kName, &s) == 0 && s.currentState != kServiceStopped) {
      (void)StopServiceProcess(kName, kServiceStopTimeoutMs, &s);
      // If the stop still leaves a process id in the status, the process is killed outright so no
      // service outlives the test.
      if (s.processId != 0) ::kill(static_cast<pid_t>(s.processId), SIGKILL);
    }
    (void)DeleteServiceEntry(kName);
  }

  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // EXPECT rather than ASSERT is used here so that the helper can return a value; on failure the
  // test goes on with whatever status was reported.
  ServiceStatus StartRunning(std::vector<std::string> params = {}) {
    ServiceStatus s;
    EXPECT_EQ(0u, StartServiceProcess(kName, params, &s));
    EXPECT_TRUE(WaitForState(kName, kServiceRunning, &s));
    return s;
  }

  std::string log_;
};

// The third case holds spaces, a tab, a quote, a backslash and an empty argument, so JoinImagePath
// must quote or escape them for ParseImagePath to give back the same words.
TEST(ImagePathTest, JoinAndParseRoundTrip) {
  const std::vector<std::vector<std::string>> cases = {
      {"/usr/bin/prog"},
      {"/usr/bin/prog", "-c", "-i"},
      {"/opt/my dir/prog", "a b", "tab\there", "quote\"d", "back\\slash", ""},
  };
  for (const auto& words : cases) {
    std::vector<std::string> args(words.begin() + 1, words.end());
    std::string text = JoinImagePath(words[0], args);
    std::vector<std::string> parsed;
    ASSERT_TRUE(ParseImagePath(text, &parsed)) << text;
    EXPECT_EQ(words, parsed) << text;
  }
  std::vector<std::string> parsed;
  // Empty text and an unclosed quote both fail to parse, and tabs and repeated spaces separate
  // words with the outer whitespace dropped.
  EXPECT_FALSE(ParseImagePath("", &parsed));
  EXPECT_FALSE(ParseImagePath("\"/unterminated", &parsed));
  ASSERT_TRUE(ParseImagePath("  /bin/x\t -a  ", &parsed));
  EXPECT_EQ((std::vector<std::string>{"/bin/x", "-a"}), parsed);
}

TEST_F(ServiceManagerTest, EntriesAreCreatedOnceReadBackAndDeleted) {
  ServiceConfig config;
  ASSERT_EQ(0u, ReadServiceEntry(kName, &config));
  EXPECT_EQ(BinPath("test_service"), config.program);
  EXPECT_EQ(kServiceDemandStart, config.startType);
  EXPECT_EQ(kName, config.displayName);
  // The entry is written to the registry under the services key, so its Type value can be read
  // there directly.
  EXPECT_EQ(kServiceWin32OwnProcess,
            RegGetDword(kRegLocalMachine, std::string(kServicesKey) + "\\TestSvc", "Type"));

  ServiceConfig again;
  again.program = "/bin/true";
  EXPECT_EQ(kErrorServiceExists, CreateServiceEntry("testsvc", again));  // names ignore case
  // An empty name, or one containing a backslash, a slash or a tab, is refused.
  for (const char* bad : {"", "a\\b", "a/b", "tab\tname"}) {
    EXPECT_EQ(kErrorInvalidParameter, CreateServiceEntry(bad, again)) << bad;
  }
  ServiceConfig relative;
  relative.program = "bin/true";
  // The program path must be absolute.
  EXPECT_EQ(kErrorInvalidParameter, CreateServiceEntry("Other", relative));

  // Once the entry is deleted, deleting it again, querying it and starting it all report that it
  // does not exist.
  EXPECT_EQ(0u, DeleteServiceEntry(kName));
  EXPECT_EQ(kErrorServiceDoesNotExist, DeleteServiceEntry(kName));
  ServiceStatus s;
  EXPECT_EQ(kErrorServiceDoesNotExist, QueryServiceProcess(kName, &s));
  EXPECT_EQ(kErrorServiceDoesNotExist, StartServiceProcess(kName, {}, &s));
}

TEST_F(ServiceManagerTest, StartControlAndStopRunTheService) {
  ServiceStatus s = StartRunning({"p1", "two words"});
  // These are the controls test_service declares when it reports RUNNING.
  EXPECT_EQ(uint32_t{kServiceAcceptStop | kServiceAcceptShutdown}, s.controlsAccepted);
  EXPECT_NE(0u, s.processId);
  const uint32_t pid = s.processId;

  EXPECT_EQ(kErrorServiceAlreadyRunning, StartServiceProcess(kName, {}, &s));

  // A user control's result comes back in the status the handler reported.
  ASSERT_EQ(0u, ControlServiceProcess(kName, 130, &s));
  // test_service answers a user control N with the service-specific code 2*N, so 130 gives 260,
  // and a later query still returns it.
  EXPECT_EQ(260u, s.serviceSpecificExitCode);
  EXPECT_EQ(uint32_t{kServiceRunning}, s.currentState);
  ASSERT_EQ(0u, QueryServiceProcess(kName, &s));
  EXPECT_EQ(260u, s.serviceSpecificExitCode);

  struct Case {
    uint32_t control;
    uint32_t rc;
  };
  // Control 200 reaches the handler, which refuses it, so it is logged. Pause is not an accepted
  // control, and 6 and 256 are refused as parameters; none of these three reaches the handler, as
  // the expected log shows.
  for (const Case& c : {Case{200, kErrorInvalidServiceControl},
                        Case{kServiceControlPause, kErrorInvalidServiceControl},
                        Case{6, kErrorInvalidParameter}, Case{256, kErrorInvalidParameter}}) {
    EXPECT_EQ(c.rc, ControlServiceProcess(kName, c.control, &s)) << c.control;
  }

  ASSERT_EQ(0u, StopServiceProcess(kName, kServiceStopTimeoutMs, &s));
  EXPECT_EQ(uint32_t{kServiceStopped}, s.currentState);
  // After the stop, test_service's main reports STOPPED with this win32 code and the
  // service-specific code 7.
  EXPECT_EQ(kErrorServiceSpecificError, s.win32ExitCode);
  EXPECT_EQ(7u, s.serviceSpecificExitCode);
  EXPECT_TRUE(WaitForProcessEnd(pid));
  // Once the service has stopped, both controls and stops report that it is not active.
  EXPECT_EQ(kErrorServiceNotActive, ControlServiceProcess(kName, 130, &s));
  EXPECT_EQ(kErrorServiceNotActive, StopServiceProcess(kName, kServiceStopTimeoutMs, &s));

  // The lines are: the start parameters, the removed marker variable, the two controls that
  // reached the handler, and the stop, which arrives as control 1.
  EXPECT_EQ("args p1 two words\nmarker gone\ncontrol 130\ncontrol 200\ncontrol 1\n", Log());
}

TEST_F(ServiceManagerTest, SigtermIsTheStopControl) {
  ServiceStatus s = StartRunning();
  // A SIGTERM sent to the service process reaches the handler as the stop control, so the service
  // stops normally with code 7.
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(s.processId), SIGTERM));
  ASSERT_TRUE(WaitForState(kName, kServiceStopped, &s));
  EXPECT_EQ(7u, s.serviceSpecificExitCode);
  EXPECT_TRUE(WaitForProcessEnd(s.processId));
  EXPECT_NE(std::string::npos, Log().find("control 1\n"));
}

TEST_F(ServiceManagerTest, AKilledServiceReadsAsStoppedAndStartsAgain) {
  ServiceStatus s = StartRunning();
  // SIGKILL gives the service no chance to report, yet a query still reads it as stopped, with
  // kErrorProcessAborted as the win32 code.
  ASSERT_EQ(0, ::kill(static_cast<pid_t>(s.processId), SIGKILL));
  ASSERT_TRUE(WaitForProcessEnd(s.processId));
  ASSERT_EQ(0u, QueryServiceProcess(kName, &s));
  EXPECT_EQ(uint32_t{kServiceStopped}, s.currentState);
  EXPECT_EQ(kErrorProcessAborted, s.win32ExitCode);
  // The endpoint its lock no longer guards is taken over.
  s = StartRunning();
  EXPECT_EQ(uint32_t{kServiceRunning}, s.currentState);
}

TEST_F(ServiceManagerTest, StartFailuresAreReported) {
  ServiceConfig missing;
  missing.program = "/nonexistent/program";
  ASSERT_EQ(0u, CreateServiceEntry("Missing", missing));
  ServiceStatus s;
  // A program that does not exist fails at start with kErrorFileNotFound, even though the entry
  // itself was created.
  EXPECT_EQ(kErrorFileNotFound, StartServiceProcess("Missing", {}, &s));
  EXPECT_EQ(0u, DeleteServiceEntry("Missing"));

  // A program without a dispatcher ends before it is up.
  ServiceConfig plain;
  plain.program = "/bin/true";
  ASSERT_EQ(0u, CreateServiceEntry("Plain", plain));
  EXPECT_EQ(kErrorProcessAborted, StartServiceProcess("Plain", {}, &s));
  EXPECT_EQ(0u, DeleteServiceEntry("Plain"));

  // With Start set to disabled in the registry, the start is refused.
  ASSERT_EQ(0u, RegSetDword(kRegLocalMachine, std::string(kServicesKey) + "\\TestSvc", "Start",
                            kServiceDisabled));
  EXPECT_EQ(kErrorServiceDisabled, StartServiceProcess(kName, {}, &s));
  const std::vector<std::string> bad = {std::string("a\x1f" "b")};
  // Start is reset to demand start first, so the next refusal comes only from the parameter with a
  // control character.
  ASSERT_EQ(0u, RegSetDword(kRegLocalMachine, std::string(kServicesKey) + "\\TestSvc", "Start",
                            kServiceDemandStart));
  EXPECT_EQ(kErrorInvalidParameter, StartServiceProcess(kName, bad, &s));
}

TEST_F(ServiceManagerTest, WithoutTheMarkerTheDispatcherFails) {
  std::string out;
  // Without the marker variable the program behaves as if run by hand: the dispatcher fails, the
  // error is printed and the program exits with 3.
  unsetenv(kServiceMarkerVariable);
  EXPECT_EQ(3, RunCommand(BinPath("test_service"), &out));
  EXPECT_EQ("dispatcher error 1063\n", out);
}

TEST_F(ServiceManagerTest, ANonServiceCallerCannotUseTheDispatcherCalls) {
  // The test process was not started by the manager, so registering a handler returns handle 0 and
  // sets this error, and reporting a status fails.
  EXPECT_EQ(0u, RegisterServiceCtrlHandler(kName, [](uint32_t) {}));
  EXPECT_EQ(kErrorFailedServiceControllerConnect, LastError());
  ServiceStatus s;
  s.currentState = kServiceRunning;
  EXPECT_FALSE(SetServiceStatus(1, s));
}

TEST_F(ServiceManagerTest, SvcctlDrivesTheServiceAndReportsFailures) {
  const std::string svcctl = BinPath("svcctl");
  std::string out;
  // The fixture's entry is deleted so that svcctl creates it anew, with -x as an argument, which
  // matches no start mode of test_service.
  ASSERT_EQ(0, RunCommand(svcctl + " delete TestSvc", &out)) << out;
  ASSERT_EQ(0, RunCommand(svcctl + " create TestSvc " + BinPath("test_service") + " -x", &out))
      << out;
  ASSERT_EQ(0, RunCommand(svcctl + " start TestSvc sp", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("SERVICE_NAME: TestSvc\n")) << out;
  ASSERT_TRUE(WaitForState(kName, kServiceRunning));
  // Control 131 is answered with 2*131 = 262, which svcctl prints both in decimal and in
  // parentheses.
  ASSERT_EQ(0, RunCommand(svcctl + " control 131 TestSvc", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("STATE: 4 RUNNING\n")) << out;
  EXPECT_NE(std::string::npos, out.find("SERVICE_EXIT_CODE: 262 (262)\n")) << out;
  ASSERT_EQ(0, RunCommand(svcctl + " stop TestSvc", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("STATE: 1 STOPPED\n")) << out;
  ASSERT_EQ(0, RunCommand(svcctl + " query TestSvc", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("SERVICE_EXIT_CODE: 7 (7)\n")) << out;

  struct Case {
    const char* args;
    int status;
    const char* message;
  };
  // Service errors exit with 1 and print the error number; usage mistakes and unknown commands
  // exit with 2.
  const Case cases[] = {
      {" stop TestSvc", 1, "svcctl: stop TestSvc: the service is not running (error 1062)"},
      {" query Nobody", 1, "svcctl: query Nobody: no such service (error 1060)"},
      {" create TestSvc /bin/true", 1, "the service exists already (error 1073)"},
      {" control x TestSvc", 2, "usage:"},
      {" frobnicate TestSvc", 2, "unknown command frobnicate"},
      {"", 2, "usage:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, RunCommand(svcctl + c.args, &out)) << c.args;
    EXPECT_NE(std::string::npos, out.find(c.message)) << c.args << ": " << out;
  }
  EXPECT_EQ("args sp\nmarker gone\ncontrol 131\ncontrol 1\n", Log());
}

// Root's services live in the machine's runtime folder: a login session's
// XDG_RUNTIME_DIR, another in each shell, changes nothing for svcctl.
TEST_F(ServiceManagerTest, RootFindsItsServicesWhateverTheSessionsRuntimeFolder) {
  // Only for root does svcctl use the machine's folder, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "only root's services have the machine's folder";
  const std::string here = std::filesystem::current_path().string();
  for (const char* session : {"/session-a", "/session-b"}) {
    std::filesystem::create_directories(here + session);
    std::filesystem::permissions(here + session, std::filesystem::perms::owner_all);
  }
  const std::string svcctl = BinPath("svcctl");
  // Without the override, svcctl chooses its folder itself, which is what is under test.
  unsetenv("DMI_RUNTIME_DIR");
  std::string out;
  // The service is started under session-a and queried and stopped under session-b; if the folder
  // followed XDG_RUNTIME_DIR, query and stop would find nothing.
  setenv("XDG_RUNTIME_DIR", (here + "/session-a").c_str(), 1);
  const int started = RunCommand(svcctl + " start TestSvc", &out);
  setenv("XDG_RUNTIME_DIR", (here + "/session-b").c_str(), 1);
  const int queried = RunCommand(svcctl + " query TestSvc", &out);
  const std::string queriedOut = out;
  const int stopped = RunCommand(svcctl + " stop TestSvc", &out);
  const std::string stoppedOut = out;
  // A stop that failed means the service is still reachable under session-a, so it is stopped
  // there before cleanup.
  if (stopped != 0) {
    // Where it went when the session's folder counted: stopped there.
    setenv("XDG_RUNTIME_DIR", (here + "/session-a").c_str(), 1);
    (void)RunCommand(svcctl + " stop TestSvc", &out);
  }
  // What the machine's folder got for this test's namespace goes.
  const std::string endpoint = std::string(kServiceEndpointPrefix) + kName;
  // The service's endpoint and its status file, each with its lock, are removed from the machine's
  // folder.
  for (const std::string& name : {endpoint, endpoint + kStatusFileSuffix}) {
    std::string path;
    if (EndpointPath(name, &path) != kErrorSuccess) continue;
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".lock");
  }
  // The environment is restored before the assertions, so a failing ASSERT still leaves later
  // tests on the scratch folder.
  unsetenv("XDG_RUNTIME_DIR");
  service_test::UseScratchRuntimeFolder();
  ASSERT_EQ(0, started) << out;
  EXPECT_EQ(0, queried) << queriedOut;
  EXPECT_NE(std::string::npos, queriedOut.find("STATE: 4 RUNNING\n")) << queriedOut;
  EXPECT_EQ(0, stopped) << stoppedOut;
}

TEST(LocalEndpointTest, OneOwnerAtATimeAndOnlyInAPrivateFolder) {
  service_test::UseScratchRuntimeFolder();
  LocalListener first;
  ASSERT_EQ(0u, LocalListener::Open("ep.test", &first));
  LocalListener second;
  // A name can have only one listener at a time.
  EXPECT_EQ(kErrorAlreadyExists, LocalListener::Open("ep.test", &second));
  UniqueFile conn;
  uint32_t pid = 0;
  // The connection reports the listener's process id, which here is this process.
  ASSERT_EQ(0u, ConnectEndpoint("ep.test", &conn, &pid));
  EXPECT_EQ(static_cast<uint32_t>(::getpid()), pid);
  first.Close();
  // After Close, the name can no longer be connected to, and names containing a slash are refused.
  EXPECT_EQ(kErrorFileNotFound, ConnectEndpoint("ep.test", &conn));
  EXPECT_EQ(kErrorInvalidParameter, ConnectEndpoint("a/b", &conn));

  // A folder others may enter is refused.
  std::string open = std::filesystem::current_path().string() + "/open";
  std::filesystem::create_directories(open);
  std::filesystem::permissions(open, std::filesystem::perms::all);
  setenv("DMI_RUNTIME_DIR", open.c_str(), 1);
  std::string path;
  // A folder that others may enter is refused both when asked for directly and when a listener is
  // opened in it.
  EXPECT_EQ(kErrorAccessDenied, PrivateRuntimeDirectory(&path));
  EXPECT_EQ(kErrorAccessDenied, LocalListener::Open("ep.test", &second));
  service_test::UseScratchRuntimeFolder();
}

}  // namespace
}  // namespace platform
