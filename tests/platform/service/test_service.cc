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
#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/os/env.h"
#include "platform/os/sync.h"
#include "platform/service/service_dispatcher.h"

namespace {

platform::Event g_stop(true, false);
platform::ServiceStatusHandle g_handle = 0;

void logLine(const std::string& line) {
  auto path = platform::GetEnv("TEST_SERVICE_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path->c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void report(uint32_t state, uint32_t accepted, uint32_t specific, uint32_t win32 = 0) {
  platform::ServiceStatus s;
  s.currentState = state;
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
  report(platform::kServiceRunning, platform::kServiceAcceptStop | platform::kServiceAcceptShutdown,
         0);
  (void)g_stop.Wait(platform::kInfinite);
  report(platform::kServiceStopped, 0, 7, platform::kErrorServiceSpecificError);
}

}  // namespace

int main() {
  const platform::ServiceTableEntry table[] = {{"TestSvc", serviceMain}};
  if (!platform::StartServiceCtrlDispatcher(table)) {
    std::printf("dispatcher error %" PRIu32 "\n", platform::LastError());
    return 3;
  }
  return 0;
}
