// svcctl: creates, deletes, starts, stops, controls and queries services of
// the service-manager stand-in (platform/service/service_manager.h).
//
//   svcctl create NAME PATH [ARG...]   a new entry, started on demand
//   svcctl delete NAME
//   svcctl start NAME [PARAM...]       launches it; PARAMs reach its main
//   svcctl stop NAME                   STOP, then waits for the process
//   svcctl control N NAME              control N (user controls 128..255)
//   svcctl query NAME
//
// Exit status 0 on success, 1 when the call failed (with a message on
// stderr), 2 for a usage error. Status output goes to stdout.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/program_usage.h"
#include "platform/os/win32_error.h"
#include "platform/service/service_manager.h"
#include "platform/service/service_status.h"

namespace {

using platform::ServiceStatus;

const char* stateName(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped: return "STOPPED";
    case platform::kServiceStartPending: return "START_PENDING";
    case platform::kServiceStopPending: return "STOP_PENDING";
    case platform::kServiceRunning: return "RUNNING";
    case platform::kServiceContinuePending: return "CONTINUE_PENDING";
    case platform::kServicePausePending: return "PAUSE_PENDING";
    case platform::kServicePaused: return "PAUSED";
    default: return "UNKNOWN";
  }
}

const char* errorText(uint32_t rc) {
  switch (rc) {
    case platform::kErrorFileNotFound: return "the program was not found";
    case platform::kErrorAccessDenied: return "access denied";
    case platform::kErrorInvalidParameter: return "invalid name or argument";
    case platform::kErrorInvalidData: return "the service's entry or answer is damaged";
    case platform::kErrorInvalidServiceControl: return "the service does not accept this control";
    case platform::kErrorServiceRequestTimeout: return "the service did not answer in time";
    case platform::kErrorServiceAlreadyRunning: return "the service is already running";
    case platform::kErrorServiceDisabled: return "the service is disabled";
    case platform::kErrorServiceDoesNotExist: return "no such service";
    case platform::kErrorServiceCannotAcceptCtrl: return "the service cannot accept controls now";
    case platform::kErrorServiceNotActive: return "the service is not running";
    case platform::kErrorProcessAborted: return "the service's program ended before it was up";
    case platform::kErrorServiceExists: return "the service exists already";
    default: return "the call failed";
  }
}

void printStatus(const char* name, const ServiceStatus& s) {
  std::printf("SERVICE_NAME: %s\n", name);
  std::printf("STATE: %" PRIu32 " %s\n", s.currentState, stateName(s.currentState));
  std::printf("CONTROLS_ACCEPTED: 0x%" PRIx32 "\n", s.controlsAccepted);
  std::printf("WIN32_EXIT_CODE: %" PRIu32 "\n", s.win32ExitCode);
  std::printf("SERVICE_EXIT_CODE: %" PRIu32 " (%" PRId32 ")\n", s.serviceSpecificExitCode,
              static_cast<int32_t>(s.serviceSpecificExitCode));
  std::printf("CHECKPOINT: %" PRIu32 "\n", s.checkPoint);
  std::printf("WAIT_HINT: %" PRIu32 "\n", s.waitHint);
  std::printf("PID: %" PRIu32 "\n", s.processId);
}

constexpr char kUsage[] =
    "usage: svcctl create NAME PATH [ARG...]\n"
    "       svcctl delete|stop|query NAME\n"
    "       svcctl start NAME [PARAM...]\n"
    "       svcctl control N NAME\n";

int usage(const char* why = "wrong number of words for the command") {
  return platform::UsageError("svcctl", kUsage, why);
}

int report(const char* op, const char* name, uint32_t rc) {
  if (rc == platform::kErrorSuccess) return 0;
  std::fprintf(stderr, "svcctl: %s %s: %s (error %" PRIu32 ")\n", op, name, errorText(rc), rc);
  return 1;
}

bool parseControl(const char* text, uint32_t* control) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  *control = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first word: the words after a program path or a service name
  // belong to the service.
  if (argc >= 2 && platform::IsHelpOption(argv[1])) return platform::ShowHelp(kUsage);
  if (argc >= 2 && platform::IsVersionOption(argv[1])) return platform::ShowVersion("svcctl");
  if (argc < 3) return usage(argc < 2 ? "no command" : "no service name");
  const std::string op = argv[1];
  ServiceStatus status;
  if (op == "create") {
    if (argc < 4) return usage();
    platform::ServiceConfig config;
    config.program = argv[3];
    for (int i = 4; i < argc; ++i) config.args.emplace_back(argv[i]);
    return report("create", argv[2], platform::CreateServiceEntry(argv[2], config));
  }
  if (op == "delete") {
    if (argc != 3) return usage();
    return report("delete", argv[2], platform::DeleteServiceEntry(argv[2]));
  }
  if (op == "start") {
    std::vector<std::string> params(argv + 3, argv + argc);
    uint32_t rc = platform::StartServiceProcess(argv[2], params, &status);
    if (rc == platform::kErrorSuccess) printStatus(argv[2], status);
    return report("start", argv[2], rc);
  }
  if (op == "stop") {
    if (argc != 3) return usage();
    uint32_t rc = platform::StopServiceProcess(argv[2], platform::kServiceStopTimeoutMs, &status);
    if (rc == platform::kErrorSuccess) printStatus(argv[2], status);
    return report("stop", argv[2], rc);
  }
  if (op == "query") {
    if (argc != 3) return usage();
    uint32_t rc = platform::QueryServiceProcess(argv[2], &status);
    if (rc == platform::kErrorSuccess) printStatus(argv[2], status);
    return report("query", argv[2], rc);
  }
  if (op == "control") {
    uint32_t control = 0;
    if (argc != 4) return usage();
    if (!parseControl(argv[2], &control)) return usage("the control is not a number");
    uint32_t rc = platform::ControlServiceProcess(argv[3], control, &status);
    if (rc == platform::kErrorSuccess) printStatus(argv[3], status);
    return report("control", argv[3], rc);
  }
  return usage("unknown command");
}
