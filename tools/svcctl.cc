// svcctl: creates, deletes, starts, stops, controls and queries services of
// the service-manager stand-in (platform/service/service_manager.h).
//
//   svcctl create [--auto] [--depend SERVICE]... NAME PATH [ARG...]
//                                      a new entry, started on demand or,
//                                      with --auto, at boot
//   svcctl delete NAME
//   svcctl start NAME [PARAM...]       launches it; PARAMs reach its main
//   svcctl stop NAME                   STOP, then waits for the process
//   svcctl control N NAME              control N (user controls 128..255)
//   svcctl query NAME
//   svcctl boot [--watch]              starts every automatic service, its
//                                      dependencies first, each once the one
//                                      before runs (service_boot.h); a
//                                      service that does not start is named
//                                      with its own words. --watch then
//                                      stays, restarts a service that ends
//                                      without saying so, and on SIGTERM or
//                                      SIGINT does `shutdown`; a service left
//                                      stopped (at boot or after its
//                                      restarts) also ends it, with 1
//   svcctl shutdown                    stops the running services, each
//                                      before those it depends on
//
// Exit status 0 on success, 1 when the call failed (with a message on
// stderr; boot and shutdown go on with the other services and fail at the
// end), 2 for a usage error. Status output goes to stdout.
#include <poll.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "platform/os/program_usage.h"
#include "platform/os/win32_error.h"
#include "platform/os/text.h"
#include "platform/os/time.h"
#include "platform/service/service_boot.h"
#include "platform/service/service_manager.h"
#include "platform/service/service_status.h"
#include "platform/service/service_status_file.h"
#include "platform/service/termination_signal.h"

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
    case platform::kErrorProcessAborted: return "the service's program ended unexpectedly";
    case platform::kErrorServiceSpecificError:
      return "the service ended with its own code (SERVICE_EXIT_CODE)";
    case platform::kErrorServiceExists: return "the service exists already";
    case platform::kErrorCircularDependency: return "its dependencies form a cycle";
    case platform::kErrorServiceDependencyFail: return "a service it depends on did not start";
    case platform::kErrorServiceDependencyDeleted: return "a service it depends on does not exist";
    default: return "the call failed";
  }
}

void printStatus(const char* name, const ServiceStatus& s) {
  std::printf("SERVICE_NAME: %s\n", name);
  std::printf("STATE: %" PRIu32 " %s\n", s.currentState, stateName(s.currentState));
  std::printf("CONTROLS_ACCEPTED: 0x%" PRIx32 "\n", s.controlsAccepted);
  if (s.win32ExitCode == platform::kErrorSuccess) {
    std::printf("WIN32_EXIT_CODE: 0\n");
  } else {
    std::printf("WIN32_EXIT_CODE: %" PRIu32 " (%s)\n", s.win32ExitCode, errorText(s.win32ExitCode));
  }
  std::printf("SERVICE_EXIT_CODE: %" PRIu32 " (%" PRId32 ")\n", s.serviceSpecificExitCode,
              static_cast<int32_t>(s.serviceSpecificExitCode));
  std::printf("CHECKPOINT: %" PRIu32 "\n", s.checkPoint);
  std::printf("WAIT_HINT: %" PRIu32 "\n", s.waitHint);
  std::printf("PID: %" PRIu32 "\n", s.processId);
}

constexpr char kUsage[] =
    "usage: svcctl create [--auto] [--depend SERVICE]... NAME PATH [ARG...]\n"
    "       svcctl delete|stop|query NAME\n"
    "       svcctl start NAME [PARAM...]\n"
    "       svcctl control N NAME\n"
    "       svcctl boot [--watch]\n"
    "       svcctl shutdown\n";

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

// The services' entries; false (after a message) when they do not read.
bool readEntries(const char* op, std::vector<platform::BootEntry>* entries) {
  std::vector<std::string> unreadable;
  uint32_t rc = platform::ReadServiceEntries(entries, &unreadable);
  if (rc != platform::kErrorSuccess) {
    report(op, "(the service entries)", rc);
    return false;
  }
  for (const std::string& name : unreadable) {
    report(op, name.c_str(), platform::kErrorInvalidData);
  }
  return unreadable.empty();
}

bool isRunning(const std::string& name) {
  ServiceStatus s;
  return platform::QueryServiceProcess(name, &s) == platform::kErrorSuccess &&
         s.currentState != platform::kServiceStopped;
}

// Starts `name` and waits until it runs: 0, 1056 when it ran already, else
// the error after a line "svcctl: NAME failed to start: CAUSE" (the
// service's last error event since the start, else the error's meaning).
uint32_t startAndAwait(const std::string& name) {
  const int64_t since = static_cast<int64_t>(std::time(nullptr));
  ServiceStatus status;
  uint32_t rc = platform::StartServiceProcess(name, {}, &status);
  if (rc == platform::kErrorServiceAlreadyRunning) return rc;
  if (rc == platform::kErrorSuccess) rc = platform::AwaitServiceStart(name, &status);
  if (rc == platform::kErrorSuccess) return rc;
  std::string cause = platform::LastServiceEventText(name, since);
  if (cause.empty()) cause = errorText(rc);
  std::string codes = "error " + std::to_string(rc);
  if (rc == platform::kErrorServiceSpecificError) {
    codes += ", service code " + std::to_string(status.serviceSpecificExitCode);
  }
  std::fprintf(stderr, "svcctl: %s failed to start: %s (%s)\n", name.c_str(), cause.c_str(),
               codes.c_str());
  return rc;
}

// Starts the services of `plan` in order; false when any did not start.
bool startPlanned(const platform::BootPlan& plan, std::span<const platform::BootEntry> entries) {
  bool ok = true;
  for (const platform::BootRefusal& r : plan.refused) {
    std::fprintf(stderr, "svcctl: boot %s: %s: %s (error %" PRIu32 ")\n", r.name.c_str(),
                 r.dependency.c_str(), errorText(r.error), r.error);
    ok = false;
  }
  std::vector<std::string> failed;
  for (const std::string& name : plan.order) {
    // A dependency that failed here keeps its dependents down.
    std::string failedDependency;
    for (const platform::BootEntry& e : entries) {
      if (!platform::EqualsNoCase(e.name, name)) continue;
      for (const std::string& dep : e.dependencies) {
        for (const std::string& f : failed) {
          if (platform::EqualsNoCase(f, dep)) failedDependency = dep;
        }
      }
    }
    if (!failedDependency.empty()) {
      std::fprintf(stderr, "svcctl: boot %s: %s: %s (error %" PRIu32 ")\n", name.c_str(),
                   failedDependency.c_str(), errorText(platform::kErrorServiceDependencyFail),
                   platform::kErrorServiceDependencyFail);
      failed.push_back(name);
      ok = false;
      continue;
    }
    uint32_t rc = startAndAwait(name);
    if (rc == platform::kErrorServiceAlreadyRunning) {
      std::printf("%s already running\n", name.c_str());
    } else if (rc == platform::kErrorSuccess) {
      std::printf("started %s\n", name.c_str());
    } else {
      failed.push_back(name);
      ok = false;
    }
    std::fflush(stdout);
  }
  return ok;
}

int runShutdown() {
  std::vector<platform::BootEntry> entries;
  bool ok = readEntries("shutdown", &entries);
  for (const std::string& name : platform::PlanShutdown(entries)) {
    if (!isRunning(name)) continue;
    ServiceStatus status;
    uint32_t rc = platform::StopServiceProcess(name, platform::kServiceStopTimeoutMs, &status);
    if (rc == platform::kErrorServiceNotActive) continue;  // it ended meanwhile
    if (rc == platform::kErrorSuccess) {
      std::printf("stopped %s\n", name.c_str());
    } else {
      report("shutdown", name.c_str(), rc);
      ok = false;
    }
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}

// True when `name` ended without reporting STOPPED: its last status says
// it was still up.
bool endedUnexpectedly(const std::string& name) {
  ServiceStatus now;
  if (platform::QueryServiceProcess(name, &now) != platform::kErrorSuccess ||
      now.currentState != platform::kServiceStopped) {
    return false;
  }
  ServiceStatus last;
  return platform::ReadServiceStatusFile(name, &last) == platform::kErrorSuccess &&
         last.currentState != platform::kServiceStopped;
}

struct Watched {
  std::string name;
  platform::RecoveryBudget budget;
  uint64_t restartAtMs = 0;  // nonzero: a restart is due then
  bool givenUp = false;
};

// Looks after the started services until a termination signal or until one
// is left stopped, then stops them all; 1 when one was left stopped.
int watch(const platform::BootPlan& plan, platform::TerminationSignals& signals) {
  bool leftStopped = false;
  std::vector<Watched> watched;
  for (const std::string& name : plan.order) watched.push_back({name, {}, 0, false});
  while (!leftStopped) {
    struct pollfd p = {signals.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(platform::kBootWatchIntervalMs));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "svcctl: boot: waiting for a signal failed (errno %d)\n", errno);
      break;
    }
    if (n > 0 && signals.Consume()) break;
    const uint64_t now = platform::TickCountMs64();
    for (Watched& w : watched) {
      if (w.givenUp) continue;
      if (w.restartAtMs == 0) {
        if (!endedUnexpectedly(w.name)) continue;
        if (!w.budget.Allow(now)) {
          std::fprintf(stderr,
                       "svcctl: boot %s: ended unexpectedly again; restarted %" PRIu32
                       " times within %" PRIu32 " s, left stopped\n",
                       w.name.c_str(), platform::kRecoveryMaxRestarts,
                       platform::kRecoveryResetPeriodMs / 1000);
          w.givenUp = true;
          leftStopped = true;
          continue;
        }
        std::fprintf(stderr, "svcctl: boot %s: ended unexpectedly; restarting it\n",
                     w.name.c_str());
        w.restartAtMs = now + platform::kRecoveryRestartDelayMs;
        continue;
      }
      if (now < w.restartAtMs) continue;
      w.restartAtMs = 0;
      uint32_t rc = startAndAwait(w.name);
      if (rc == platform::kErrorSuccess || rc == platform::kErrorServiceAlreadyRunning) {
        std::printf("restarted %s\n", w.name.c_str());
        std::fflush(stdout);
      } else if (!endedUnexpectedly(w.name)) {
        // It stopped itself: no restart brings it back.
        w.givenUp = true;
        leftStopped = true;
      }
      // Else the failed start left its last status as it was: the next
      // look counts it as another unexpected end.
    }
  }
  const int rc = runShutdown();
  return leftStopped ? 1 : rc;
}

int runBoot(bool watchAfter) {
  // Blocked before any service starts, so a signal during the boot waits
  // for the watch.
  platform::TerminationSignals signals;
  if (watchAfter) {
    uint32_t rc = platform::TerminationSignals::Open(&signals);
    if (rc != platform::kErrorSuccess) return report("boot", "(termination signals)", rc);
  }
  std::vector<platform::BootEntry> entries;
  bool ok = readEntries("boot", &entries);
  const platform::BootPlan plan = platform::PlanBoot(entries);
  ok = startPlanned(plan, entries) && ok;
  if (!watchAfter) return ok ? 0 : 1;
  if (!ok) {
    // An automatic service left stopped: the rest stop too, and the
    // caller (the unit) sees the failure.
    (void)runShutdown();
    return 1;
  }
  return watch(plan, signals);
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first word: the words after a program path or a service name
  // belong to the service.
  if (argc >= 2 && platform::IsHelpOption(argv[1])) return platform::ShowHelp(kUsage);
  if (argc >= 2 && platform::IsVersionOption(argv[1])) return platform::ShowVersion("svcctl");
  if (argc == 2 && std::strcmp(argv[1], "boot") == 0) return runBoot(false);
  if (argc == 2 && std::strcmp(argv[1], "shutdown") == 0) return runShutdown();
  if (argc < 3) return usage(argc < 2 ? "no command" : "no service name");
  const std::string op = argv[1];
  ServiceStatus status;
  if (op == "boot") {
    if (argc != 3 || std::strcmp(argv[2], "--watch") != 0) return usage("boot takes only --watch");
    return runBoot(true);
  }
  if (op == "create") {
    platform::ServiceConfig config;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; ++i) {
      if (std::strcmp(argv[i], "--auto") == 0) {
        config.startType = platform::kServiceAutoStart;
      } else if (std::strcmp(argv[i], "--depend") == 0 && i + 1 < argc) {
        config.dependencies.emplace_back(argv[++i]);
      } else {
        return usage("unknown option of create");
      }
    }
    if (argc - i < 2) return usage("create needs a name and a program");
    const char* name = argv[i];
    config.program = argv[i + 1];
    for (int k = i + 2; k < argc; ++k) config.args.emplace_back(argv[k]);
    return report("create", name, platform::CreateServiceEntry(name, config));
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
  return usage(("unknown command " + op).c_str());
}
