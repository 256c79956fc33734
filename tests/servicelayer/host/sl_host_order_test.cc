// The host's start and stop order against recording seams: each scenario
// runs WinMain as a service in a forked child (the host keeps its state
// per process) while a thread of the child sends it controls.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/eventlog.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_manager.h"
#include "servicelayer/host/sl_control.h"
#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/host/sl_host.h"
#include "../../platform/service/service_test_support.h"

namespace {

// Guards gCalls, which the hooks and the control-sending thread both append to inside the forked
// child.
std::mutex gMu;
std::vector<std::string> gCalls;
// What the SrvStart hook returns; RunService sets it in the child, and a nonzero value makes the
// host take its failed-start path.
uint32_t gStartResult = 0;
// Copied into the out-parameter of the SrvStop hook; with 0, the host skips DatabaseClose and
// writes an event-log record instead.
int gAllThreadsEnded = 1;
// The remote-access state that the last Dmi2 hook reports, so controls that query it see whether
// the start and stop hooks have run.
std::atomic<uint32_t> gState{kSlRemoteNeverStarted};

// Appends one call name under gMu; RunService joins the names, one per line, into the string that
// the tests compare.
void Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(gMu);
  gCalls.push_back(call);
}

// Core hooks that only record their calls; the stats hook writes counters 0, 1, 2… and an empty
// name so any statistics output is fixed.
const SlCoreHooks kCore = {
    kSlCoreHooksVersion,
    [](const SrvStartParams* p) {
      Record(std::string("SrvStart ") + (p->shrink ? "shrink" : "-"));
      return gStartResult;
    },
    [](int* ended) {
      Record("SrvStop");
      *ended = gAllThreadsEnded;
      return 0u;
    },
    [] { Record("CountComponents"); },
    [](uint32_t* counters, char* name, uint32_t) {
      for (uint32_t i = 0; i < kSlStatCounterCount; ++i) counters[i] = i;
      name[0] = '\0';
    },
    [](const char*) {
      Record("TraceOpen");
      return 1;
    },
    [] { Record("TraceClose"); },
    [] { Record("NameCacheClear"); },
    [] { Record("DatabaseClose"); },
};

// Dmi2 hooks that record their calls; the start and stop hooks also move gState, so state queries
// follow the order of requests.
const SlDmi2Hooks kDmi2 = {
    kSlDmi2HooksVersion,
    [] { Record("Dmi2Startup"); },
    [] {
      Record("Dmi2LoadMonitor");
      return 1u;
    },
    [] {
      Record("Dmi2StartRemoteAccess");
      gState = kSlRemoteStarted;
      return 1u;
    },
    [] {
      Record("Dmi2StopRemoteAccess");
      gState = kSlRemoteStopped;
    },
    [] { Record("Dmi2UnloadSecurityProvider"); },
    [] { Record("Dmi2UnloadMonitor"); },
    [] { return gState.load(); },
};

// Runs the service in a child; returns what it recorded, one call a line.
std::string RunService(uint32_t startResult, int allThreadsEnded, bool sendControls) {
  int fds[2];
  // If the pipe cannot be made, "pipe" is returned, which matches no expected text, so the test
  // fails.
  if (::pipe(fds) != 0) return "pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The globals and hooks are set only in the child, so the parent stays untouched and each
    // scenario begins from its own fresh copy.
    gStartResult = startResult;
    gAllThreadsEnded = allThreadsEnded;
    (void)SlSetCoreHooks(&kCore);
    (void)SlSetDmi2Hooks(&kDmi2);
    // Set before WinMain so that it runs as the registered "Kestrin" service rather than in
    // process mode.
    setenv(platform::kServiceMarkerVariable, "Kestrin", 1);
    platform::Thread driver;
    if (sendControls) {
      (void)driver.Start([] {
        platform::ServiceStatus s;
        // Controls are sent only after the service reports running; each result, or the error
        // code, is recorded in the order it arrives.
        if (!service_test::WaitForState("Kestrin", platform::kServiceRunning, &s)) return;
        for (uint32_t control : {132u, 130u, 132u, 131u, 132u, 5000u}) {
          uint32_t rc = platform::ControlServiceProcess("Kestrin", control, &s);
          Record("control " + std::to_string(control) + " -> " +
                 (rc == 0 ? std::to_string(static_cast<int32_t>(s.serviceSpecificExitCode))
                          : "error " + std::to_string(rc)));
        }
        (void)platform::ControlServiceProcess("Kestrin", platform::kServiceControlStop, &s);
      });
    }
    char name[] = "Kestrin";
    // "-r" asks for shrinking at start, which is why each expected trace begins with "SrvStart
    // shrink".
    char shrink[] = "-r";
    char* argv[] = {name, shrink, nullptr};
    int rc = WinMain(2, argv);
    (void)driver.Join(platform::kInfinite);
    platform::ServiceStatus last;
    (void)platform::QueryServiceProcess("Kestrin", &last);
    Record("exit " + std::to_string(rc) + " status " + std::to_string(last.currentState) + " " +
           std::to_string(last.win32ExitCode) + " " +
           std::to_string(last.serviceSpecificExitCode));
    std::string all;
    for (const std::string& c : gCalls) all += c + "\n";
    // The whole trace is written in one go just before _exit, so the parent receives it only after
    // the run has ended.
    ssize_t ignored = ::write(fds[1], all.data(), all.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent reads until end of file, which comes once the child exits, because the parent has
  // already closed its own write end.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

class SlHostOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_test::UseScratchRuntimeFolder();
    const std::string dmi = std::filesystem::current_path().string() + "/dmi";
    std::filesystem::remove_all(dmi);
    setenv("WIN32DMIPATH", dmi.c_str(), 1);
    (void)platform::DeleteServiceEntry("Kestrin");
    platform::ServiceConfig config;
    config.program = "/bin/true";  // never started: the test is the service
    ASSERT_EQ(0u, platform::CreateServiceEntry("Kestrin", config));
  }
  void TearDown() override { (void)platform::DeleteServiceEntry("Kestrin"); }
};

TEST_F(SlHostOrderTest, StartsControlsAndStopsInOrder) {
  EXPECT_EQ(
      "SrvStart shrink\nCountComponents\nDmi2Startup\nDmi2LoadMonitor\n"
      "control 132 -> 0\nDmi2StartRemoteAccess\ncontrol 130 -> 1\ncontrol 132 -> 2\n"
      "Dmi2StopRemoteAccess\ncontrol 131 -> 1\ncontrol 132 -> 3\n"
      "control 5000 -> error 87\n"
      "Dmi2StopRemoteAccess\nDmi2UnloadSecurityProvider\nDmi2UnloadMonitor\nNameCacheClear\n"
      "SrvStop\nDatabaseClose\nexit 0 status 1 0 0\n",
      RunService(0, 1, true));
}

TEST_F(SlHostOrderTest, AThreadLeftRunningSkipsTheFinalCommit) {
  const std::string calls = RunService(0, 0, true);
  // When a thread is left running, SrvStop is followed directly by the exit line, with no
  // DatabaseClose between them.
  EXPECT_NE(std::string::npos, calls.find("SrvStop\nexit 0 status 1 0 0\n")) << calls;
  EXPECT_EQ(std::string::npos, calls.find("DatabaseClose")) << calls;
  bool logged = false;
  for (const auto& r : platform::EventLogRead("Application")) logged |= r.eventId == 0xC0020016;
  EXPECT_TRUE(logged);
}

// A start result of 5 shows up as the service-specific exit code; CountComponents and SrvStop
// never appear, and the Dmi2 teardown still runs.
TEST_F(SlHostOrderTest, AFailedStartStopsWithItsCodeAndStopsNoCore) {
  EXPECT_EQ(
      "SrvStart shrink\n"
      "Dmi2StopRemoteAccess\nDmi2UnloadSecurityProvider\nDmi2UnloadMonitor\nNameCacheClear\n"
      "exit 0 status 1 1066 5\n",
      RunService(5, 1, false));
}

// Calls SlRunControl directly in the test process, with a start hook that blocks until release is
// set, so one request stays in flight.
TEST(SlRunControlTest, OneRequestAtATime) {
  static platform::Event release(true, false);
  static platform::Event entered(true, false);
  static const SlDmi2Hooks blocking = {
      kSlDmi2HooksVersion, [] {}, [] { return 1u; },
      [] {
        entered.Set();
        (void)release.Wait(platform::kInfinite);
        return 0u;
      },
      [] {}, [] {}, [] {}, [] { return 7u; }};
  ASSERT_TRUE(SlSetDmi2Hooks(&blocking));
  int first = 0;
  platform::Thread worker;
  ASSERT_TRUE(worker.Start([&] { first = SlRunControl(0, kSlRequestStartRemote); }));
  // Waits until the worker is inside the start hook before it checks that further start and stop
  // requests get -2.
  ASSERT_EQ(platform::kWaitObject0, entered.Wait(service_test::kStateWaitTimeoutMs));
  EXPECT_EQ(-2, SlRunControl(0, kSlRequestStartRemote));
  EXPECT_EQ(-2, SlRunControl(0, kSlRequestStopRemote));
  EXPECT_EQ(7, SlRunControl(0, kSlRequestQueryRemote));  // answered at once
  release.Set();
  ASSERT_TRUE(worker.Join(service_test::kStateWaitTimeoutMs));
  EXPECT_EQ(-1, first);  // no module started
  EXPECT_EQ(1, SlRunControl(0, kSlRequestStopRemote));
  // An unknown request number yields -1.
  EXPECT_EQ(-1, SlRunControl(0, 9));
  // Clears the blocking hooks so that they do not stay installed for later tests.
  ASSERT_TRUE(SlSetDmi2Hooks(nullptr));
}

}  // namespace
