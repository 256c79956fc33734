// A small service program for the service-manager tests. Under svcctl it
// reports START_PENDING, then RUNNING (accepting STOP and SHUTDOWN), and
// logs to $TEST_SERVICE_LOG what reached it:
//   "args A B ..."    its start parameters
//   "marker gone"     the marker variables were removed from its environment
//   "control N"       each control its handler received
// A user control N answers with the service-specific code 2*N, except 200,
// which it does not handle. STOP reports STOP_PENDING; the main then
// reports STOPPED with win32 code 1066 and service-specific code 7.
// Run by hand, it prints the dispatcher's error and exits with 3.
// Its first argument (in the service's entry) changes the start:
//   "slow-start"   START_PENDING with a rising check point for a while first
//   "fail-start"   an error event of the source "<service>Service", then
//                  STOPPED with 1066 and service-specific code 9
//   "die"          RUNNING, then the process ends without saying so
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/env.h"
#include "platform/os/eventlog.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"
#include "platform/service/service_dispatcher.h"

namespace {

platform::Event g_stop(true, false);
platform::ServiceStatusHandle g_handle = 0;
const char* g_mode = "";
constexpr uint32_t kSlowStartSteps = 6;
constexpr uint32_t kSlowStartStepMs = 300;
constexpr uint32_t kDieAfterMs = 2000;

void logLine(const std::string& line) {
  auto path = platform::GetEnv("TEST_SERVICE_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path->c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void report(uint32_t state, uint32_t accepted, uint32_t specific, uint32_t win32 = 0,
            uint32_t checkPoint = 0) {
  platform::ServiceStatus s;
  s.currentState = state;
  s.checkPoint = checkPoint;
  s.controlsAccepted = accepted;
  s.serviceSpecificExitCode = specific;
  s.win32ExitCode = win32;
  s.waitHint = 4000;
  (void)platform::SetServiceStatus(g_handle, s);
}

uint32_t handler(uint32_t control, void*) {
  logLine("control " + std::to_string(control));
  if (control == platform::kServiceControlStop || control == platform::kServiceControlShutdown) {
    report(platform::kServiceStopPending, 0, 0);
    g_stop.Set();
    return 0;
  }
  if (control == 200) return platform::kErrorCallNotImplemented;
  report(platform::kServiceRunning, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown,
         control * 2);
  return 0;
}

void serviceMain(uint32_t argc, char** argv) {
  g_handle = platform::RegisterServiceCtrlHandlerEx(argv[0], handler, nullptr);
  if (g_handle == 0) return;
  std::string args = "args";
  for (uint32_t i = 1; i < argc; ++i) args += std::string(" ") + argv[i];
  logLine(args);
  if (!platform::GetEnv(platform::kServiceMarkerVariable)) logLine("marker gone");
  report(platform::kServiceStartPending, 0, 0);
  if (std::strcmp(g_mode, "slow-start") == 0) {
    for (uint32_t step = 1; step <= kSlowStartSteps; ++step) {
      report(platform::kServiceStartPending, 0, 0, 0, step);
      platform::SleepMs(kSlowStartStepMs);
    }
  } else if (std::strcmp(g_mode, "fail-start") == 0) {
    const std::string words[] = {"the test service's start failed"};
    (void)platform::EventLogReport(std::string(argv[0]) + "Service", platform::kEventError, 0, 0,
                                   "", words);
    report(platform::kServiceStopped, 0, 9, platform::kErrorServiceSpecificError);
    return;
  }
  report(platform::kServiceRunning, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown,
         0);
  if (std::strcmp(g_mode, "die") == 0) {
    platform::SleepMs(kDieAfterMs);
    std::_Exit(4);
  }
  (void)g_stop.Wait(platform::kInfinite);
  report(platform::kServiceStopped, 0, 7, platform::kErrorServiceSpecificError);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_mode = argv[1];
  const platform::ServiceTableEntry table[] = {{"TestSvc", serviceMain}};
  if (!platform::StartServiceCtrlDispatcher(table)) {
    std::printf("dispatcher error %" PRIu32 "\n", platform::LastError());
    return 3;
  }
  return 0;
}
