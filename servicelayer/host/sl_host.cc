#include "servicelayer/host/sl_host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "dmi/shm_protocol.h"
#include "platform/ipc/named_object.h"
#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/file_ops.h"
#include "platform/os/module.h"
#include "platform/os/path_trust.h"
#include "platform/os/process_id.h"
#include "platform/os/program_usage.h"
#include "platform/os/single_instance.h"
#include "platform/os/sync.h"
#include "platform/os/thread.h"
#include "platform/os/time.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/termination_signal.h"
#include "platform/service/window.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_damage.h"
#include "servicelayer/db/db_files.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/host/sl_control.h"
#include "servicelayer/host/sl_core_hooks.h"
#include "servicelayer/host/sl_events.h"
#include "servicelayer/host/sl_options.h"
#include "servicelayer/host/sl_paths.h"
#include "servicelayer/host/sl_statistics.h"
#include "servicelayer/messages/event_messages.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/os_print.h"

SlInstanceIdent SlInstanceId;

namespace {

// The event that marks a core thread left running at stop ("Error waiting
// for single object").
constexpr uint32_t kEvThreadLeftRunning = 22;

// What this run started, so that SlShutdown undoes only that.
struct SlRun {
  platform::SingleInstance unique;  // held: we are the one instance
  platform::UniqueFile pathLock;    // held: we are the one service of the DMI path
  bool errorLogOpened = false;
  bool pathsReady = false;
  bool coreStarted = false;
  uint32_t startEvent = 0;  // the event SrvStart failed with: the exit status
};
SlRun gRun;

// Service mode.
platform::ServiceStatusHandle gStatusHandle = 0;
platform::Event gStopEvent(true, false);
std::atomic<bool> gPumpStop{false};
platform::Event gPumpWake(false, false);
platform::Thread gPump;
std::atomic<bool> gPumpRunning{false};

// Process mode.
uint32_t gControlMessage = 0;

// A termination signal in process mode, from the first step of the start
// on: before the window is there it stops the start at the next step, and
// ends the process when the step in hand does not end within
// kSlStartStopGraceMs; once the window is there it closes it.
class SlStartStop {
 public:
  // On the signal watcher's thread.
  void Signal() {
    std::unique_lock<std::mutex> hold(mu_);
    requested_ = true;
    const bool started = cv_.wait_for(hold, std::chrono::milliseconds(kSlStartStopGraceMs),
                                      [this] { return startEnded_; });
    if (!started) {
      std::fprintf(stderr,
                   "Kestrin: a termination signal came during the start, whose step in hand has not "
                   "ended within %u ms: the process ends\n",
                   static_cast<unsigned>(kSlStartStopGraceMs));
      std::fflush(stderr);
      std::_Exit(kSlExitStartFailed);
    }
    if (window_ != 0) (void)platform::PostMessage(window_, platform::kWmClose, 0, 0);
  }
  // True when a signal came: the start goes no further.
  bool Requested() {
    std::lock_guard<std::mutex> hold(mu_);
    return requested_;
  }
  // The start ended: signals close `window` from now on (0: none).
  void StartEnded(platform::WindowHandle window) {
    std::lock_guard<std::mutex> hold(mu_);
    startEnded_ = true;
    window_ = window;
    if (requested_ && window != 0) (void)platform::PostMessage(window, platform::kWmClose, 0, 0);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  bool startEnded_ = false;
  platform::WindowHandle window_ = 0;
};
SlStartStop gStartStop;

bool slReport(uint32_t state, uint32_t accepted, uint32_t checkPoint, uint32_t win32,
              uint32_t specific) {
  platform::ServiceStatus s;
  s.currentState = state;
  s.controlsAccepted = accepted;
  s.checkPoint = checkPoint;
  s.waitHint = kSlWaitHintMs;
  s.win32ExitCode = win32;
  s.serviceSpecificExitCode = specific;
  return platform::SetServiceStatus(gStatusHandle, s);
}

constexpr uint32_t kSlAcceptStopShutdown =
    platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;

// `SlStatusPumpThread`.
void slStatusPump(uint32_t state) {
  const uint32_t accepted = state == platform::kServiceStopPending ? kSlAcceptStopShutdown : 0;
  for (uint32_t n = 1;; ++n) {
    if (!slReport(state, accepted, n, 0, 0)) {
      gStopEvent.Set();
      return;
    }
    (void)gPumpWake.Wait(kSlPumpPeriodMs);
    if (gPumpStop) return;
  }
}

bool slStartPump(uint32_t state) {
  if (gPumpRunning.exchange(true)) return true;  // one pump at a time
  gPumpWake.Reset();
  if (gPump.Start([state] { slStatusPump(state); })) return true;
  gPumpRunning = false;
  return false;
}

// `SrvStopThread` of the pump: waits, and leaves it running on time-out.
void slStopPump() {
  gPumpStop = true;
  gPumpWake.Set();
  if (gPump.joinable() && !gPump.Join(kSlThreadStopTimeoutMs)) gPump.Detach();
  gPumpRunning = false;
  gPumpStop = false;
}

// `SlServiceCtrlHandler`.
void slServiceCtrlHandler(uint32_t control) {
  int result = 0;
  switch (control) {
    case platform::kServiceControlStop:
    case platform::kServiceControlShutdown:
      gPumpStop = false;
      (void)slStartPump(platform::kServiceStopPending);
      gStopEvent.Set();
      return;
    case kSlControlStartRemote: result = SlRunControl(0, kSlRequestStartRemote); break;
    case kSlControlStopRemote: result = SlRunControl(0, kSlRequestStopRemote); break;
    case kSlControlQueryRemote: result = SlRunControl(0, kSlRequestQueryRemote); break;
    default: break;
  }
  if (!slReport(platform::kServiceRunning, kSlAcceptStopShutdown, 0, 0,
                static_cast<uint32_t>(result))) {
    gStopEvent.Set();
  }
}

// The database's events name its files and what became of them (a damaged
// file kept aside, the backup copy served): a process tells them on
// standard error as well.
void slDbEventReporter(uint32_t event, const char* insertion) {
  SL_REPORT_EVENT(event, insertion);
  if (gSlOptions.processMode && insertion != nullptr && insertion[0] != '\0') {
    std::fprintf(stderr, "%s: %s\n", kSlServiceName, insertion);
    std::fflush(stderr);
  }
}

// A damaged record met by a reader (the checksum holds): event 11 names
// the file and the page, once a page while the file stays open.
void slDbDamageReporter(uint32_t page, const char* what) {
  const std::string text =
      std::string(OsDatabasePath()) + " page " + std::to_string(page) + ": " + what;
  slDbEventReporter(kSlDbEventDamagedRecord, text.c_str());
}

// Opens "errors.log" emptied, with its header line; the previous run's log
// is kept as "errors.log.1" (replacing the one before). On the very first
// start "mifdb" does not exist yet and the log stays closed for this run.
void slOpenErrorLog() {
  char mifdb[kSlMaxPath + 1];
  char log[kSlMaxPath + 1];
  if (std::snprintf(mifdb, sizeof(mifdb), "%s/mifdb", gSlPaths.dmiPath) > int(kSlMaxPath) ||
      std::snprintf(log, sizeof(log), "%s/mifdb/errors.log", gSlPaths.dmiPath) > int(kSlMaxPath) ||
      !platform::IsTrustedDirectory(mifdb)) {
    return;
  }
  if (platform::GetPathKind(log) == platform::PathKind::kFile &&
      platform::Fs().replace(log, std::string(log) + ".1")) {
    (void)platform::Fs().syncDir(mifdb);
  }
  platform::UniqueFile emptied(platform::FileOpen(log, platform::FileAccess::kWrite,
                                                  platform::FileDisposition::kCreateAlways, 0644));
  if (!emptied.valid()) return;
  emptied.reset();
  if (!OsErrorLogOpen(log)) return;
  gRun.errorLogOpened = true;
  OsErrorLogPrint(kSlHeaderLine);
}

enum class SlPathLock { kHeld, kInUse, kFailed, kNoFolder };

// Takes the lock of the DMI path, "mifdb/Kestrin.lck", which no second
// service on the same path can take whatever its object namespace. It is
// taken before anything in the path is opened, emptied or deleted, and only
// in a "mifdb" of ours (kNoFolder before the very first start has made it).
SlPathLock slLockDmiPath() {
  if (gRun.pathLock.valid()) return SlPathLock::kHeld;
  if (!SlBuildPaths()) return SlPathLock::kFailed;
  if (!platform::IsTrustedDirectory(gSlPaths.mifdb)) return SlPathLock::kNoFolder;
  OsFile lock = OsOpenLocked(gSlPaths.instanceLock);
  if (lock == kOsInvalidFile) {
    return platform::LastError() == platform::kErrorLockViolation ? SlPathLock::kInUse
                                                                  : SlPathLock::kFailed;
  }
  gRun.pathLock = platform::UniqueFile(lock);
  return SlPathLock::kHeld;
}

// What a lock that could not be taken stops the start with: 0 when held.
uint32_t slPathLockFailure(SlPathLock lock) {
  switch (lock) {
    case SlPathLock::kHeld: return 0;
    case SlPathLock::kInUse:
      SL_REPORT_EVENT(kEvAlreadyRunning, gSlPaths.dmiPath);
      return kEvAlreadyRunning;
    default:
      SL_REPORT_EVENT(kEvCreateDirectory, gSlPaths.instanceLock);
      SL_REPORT_EVENT(kEvSetupEnvironment, nullptr);
      return kEvSetupEnvironment;
  }
}

// The DMI path resolved, locked and laid out, "errors.log" opened: 0, or
// the event the start stops with.
uint32_t slPreparePaths() {
  SlResolveDmiPath();
  (void)SlDbSetDmiPath(gSlPaths.dmiPath);
  SlPathLock lock = slLockDmiPath();
  if (lock == SlPathLock::kHeld) slOpenErrorLog();
  if (lock != SlPathLock::kNoFolder && lock != SlPathLock::kHeld) return slPathLockFailure(lock);
  if (!SlSetupPaths()) {
    SL_REPORT_EVENT(kEvSetupEnvironment, nullptr);
    return kEvSetupEnvironment;
  }
  // The very first start: "mifdb" exists now, "errors.log" stays closed.
  return slPathLockFailure(slLockDmiPath());
}

void slOpenTrace() {
  if (!gSlOptions.trace) return;
  const char* file = gSlOptions.traceFile[0] != '\0' ? gSlOptions.traceFile : gSlPaths.traceLog;
  if (SlCore().pfnTraceOpen(file) != 1) {
    gSlOptions.trace = false;
    OsErrorLogPrint(kSlTraceOpenFailed);
  }
}

// `SlShutdown`: undoes what this run started, in order.
void slShutdown() {
  gSlOptions.stopping = true;
  if (gRun.coreStarted) {
    // The task and backup threads still run and switch write-back too.
    OsGlobalLockGuard lock;
    PfSetWriteBack(true);
  }
  SlStatisticsZero();
  if (gRun.errorLogOpened) {
    OsErrorLogClose();
    gRun.errorLogOpened = false;
  }
  SlStatisticsClose();
  int allThreadsEnded = 1;
  if (gRun.coreStarted) {
    (void)SlCore().pfnSrvStop(&allThreadsEnded);
    if (allThreadsEnded == 0) {
      const std::string text = "a core thread did not end; the final commit is skipped";
      const std::string strings[] = {text};
      (void)platform::EventLogReport(kSlEventSource, platform::kEventError, 0,
                                     EventIdOf(kEvThreadLeftRunning), "", strings);
    }
  }
  {
    OsGlobalLockGuard lock;  // a thread that did not end may still use it
    DbSetInstallMode(false);
  }
  if (gSlOptions.trace) {
    gSlOptions.trace = false;
    SlCore().pfnTraceClose();
  }
  if (gRun.coreStarted && allThreadsEnded != 0) SlCore().pfnDatabaseClose();
  if (gRun.pathsReady && gRun.unique.held()) SlDeleteClientFiles();
  // The clients of this process (the extensions' sessions) may still hold
  // their objects open; their names go with the run.
  if (gRun.coreStarted) {
    (void)platform::IpcRemoveObjectsOfCreator(shm::kShmClientPrefix, platform::CurrentProcessId());
  }
}

void slStopExtensions() {
  SlDmi2().pfnDmi2StopRemoteAccess();
  SlDmi2().pfnDmi2UnloadSecurityProvider();
  SlDmi2().pfnDmi2UnloadMonitor();
  SlCore().pfnNameCacheClear();
}

int64_t slWndProc(platform::WindowHandle window, uint32_t message, uint64_t wParam,
                  int64_t lParam) {
  if (gControlMessage != 0 && message == gControlMessage) {
    if (wParam == kSlRequestStartRemote || wParam == kSlRequestStopRemote ||
        wParam == kSlRequestQueryRemote) {
      return SlRunControl(window, static_cast<uint32_t>(wParam));
    }
    return -1;
  }
  switch (message) {
    case platform::kWmCreate:
    case platform::kWmQueryOpen:
      return 0;
    case platform::kWmDestroy:
      platform::PostQuitMessage(0);
      return 0;
    default:
      return platform::DefWindowProc(window, message, wParam, lParam);
  }
}

// `SlCreateWindow`.
platform::WindowHandle slCreateWindow() {
  (void)platform::RegisterWindowClass(kSlWindowClass, slWndProc);
  platform::WindowHandle window = platform::CreateNamedWindow(kSlWindowClass, kSlWindowName);
  if (window != 0 && !gSlOptions.windowHidden) (void)platform::ShowWindow(window, true);
  return window;
}

void slCallPindle() {
  platform::Module pindle = platform::Module::LoadSystemLibrary("Pindle.dll");
  if (!pindle.loaded()) return;
  using InitComplete = void (*)();
  if (auto fn = pindle.SymbolAs<InitComplete>("Ravelin_init_complete")) fn();
}

// `SlRunAsApplication`.
int slRunAsApplication(SlWords* words) {
  // Blocked before any thread starts, so that the watcher alone sees them.
  platform::TerminationSignals signals;
  (void)platform::TerminationSignals::Open(&signals);

  if (platform::FindWindow(kSlWindowClass, kSlWindowName) != 0) {
    SL_REPORT_EVENT(kEvAlreadyRunning, nullptr);
    SlErrorBox(kEvAlreadyRunning, nullptr);
    return kSlExitStartFailed;
  }
  // Watched from here on: a signal during any step of the start is
  // honoured (SlStartStop).
  platform::TerminationWatcher watcher;
  if (signals.valid()) (void)watcher.Start(std::move(signals), [] { gStartStop.Signal(); });
  char* argv[kSlMaxWords];
  for (uint32_t i = 0; i < words->count; ++i) argv[i] = words->words[i];
  SlServiceMain(words->count, argv);
  if (!gSlOptions.startFailed && !gStartStop.Requested()) SlDmi2().pfnDmi2Startup();
  if (!gSlOptions.startFailed && !gStartStop.Requested()) (void)SlDmi2().pfnDmi2LoadMonitor();
  const bool stopped = gStartStop.Requested();
  if (!stopped) slCallPindle();

  platform::WindowMessage msg;
  bool noWindow = false;
  if (!gSlOptions.startFailed && !stopped) {
    // Without its window the start fails; what it started still stops
    // before the process ends (the listener serves until then).
    platform::WindowHandle window = slCreateWindow();
    noWindow = window == 0;
    if (noWindow) {
      gStartStop.StartEnded(0);
      SL_REPORT_EVENT(kEvCantInitResources, nullptr);
      SlErrorBox(kEvCantInitResources, nullptr);
    } else {
      gControlMessage = platform::RegisterWindowMessage(kSlControlMessage);
      gStartStop.StartEnded(window);
      while (platform::GetMessage(&msg) > 0) platform::DispatchMessage(msg);
    }
    watcher.Stop();
    slStopExtensions();
  } else {
    gStartStop.StartEnded(0);
    watcher.Stop();
    if (!gSlOptions.startFailed) slStopExtensions();
  }
  slShutdown();
  if (noWindow) return kSlExitStartFailed;
  if (gSlOptions.startFailed)
    return gRun.startEvent != 0 && gRun.startEvent <= 255 ? static_cast<int>(gRun.startEvent)
                                                          : kSlExitStartFailed;
  return stopped ? 0 : static_cast<int>(msg.wParam);
}

void slServiceMainEntry(uint32_t argc, char** argv) { SlServiceMain(argc, argv); }

// `SlRunAsService`.
int slRunAsService(SlWords* words) {
  const platform::ServiceTableEntry table[] = {{kSlServiceName, slServiceMainEntry}};
  if (!platform::StartServiceCtrlDispatcher(table)) {
    if (platform::LastError() == platform::kErrorCallNotImplemented) {
      gSlOptions.processMode = true;
      return slRunAsApplication(words);
    }
    // Not started by the service manager: nothing ran, and a silent 0
    // would read as a service that started and stopped.
    std::fprintf(stderr,
                 "Kestrin: not started by svcctl; run \"Kestrin -c\" as a process or "
                 "\"svcctl start %s\" as the service\n",
                 kSlServiceName);
    return platform::kExitUsage;
  }
  if (gSlOptions.trace) {
    gSlOptions.trace = false;
    SlCore().pfnTraceClose();
  }
  return 0;
}

}  // namespace

void SlServiceMain(uint32_t argc, char** argv) {
  const bool serviceMode = !gSlOptions.processMode;
  if (serviceMode) {
    gStatusHandle = platform::RegisterServiceCtrlHandler(kSlServiceName, slServiceCtrlHandler);
    if (gStatusHandle == 0) return;
    gPumpStop = false;
    if (!slStartPump(platform::kServiceStartPending)) return;
  }

  uint32_t exitCode = 0;
  uint32_t error = 0;
  gRun.unique = platform::SingleInstance::Acquire(kSlUniqueLockName, &error);
  if (!gRun.unique.held()) {
    SL_REPORT_EVENT(kEvAlreadyRunning, nullptr);
    exitCode = kEvAlreadyRunning;
  } else {
    exitCode = slPreparePaths();
  }
  if (exitCode == 0) {
    gRun.pathsReady = true;
    if (serviceMode) SlParseOptions(argc, argv);
    SlDeleteClientFiles();
    slOpenTrace();
    DbSetInstallMode(gSlOptions.installMode);
    const SrvStartParams params = {gSlPaths.ownMif, gSlOptions.reinstallOwnMif ? 1 : 0,
                                   gSlOptions.recomputeChecksum ? 1 : 0,
                                   gSlOptions.shrinkAtStart ? 1 : 0};
    exitCode = SlCore().pfnSrvStart(&params);
    gRun.startEvent = exitCode;
    if (exitCode == 0) {
      gRun.coreStarted = true;
      SlCore().pfnCountComponents();
      SlStatisticsCreate(gSlPaths.database, gSlOptions.statistics);
    }
  }

  if (!serviceMode) {
    if (exitCode != 0) SlErrorBox(exitCode, nullptr);
    gSlOptions.startFailed = exitCode != 0;
    return;
  }
  gSlOptions.startFailed = exitCode != 0;
  if (exitCode != 0) {
    slStopPump();
    (void)slStartPump(platform::kServiceStopPending);
    gStopEvent.Set();
  } else {
    SlDmi2().pfnDmi2Startup();
    (void)SlDmi2().pfnDmi2LoadMonitor();
    slStopPump();
    if (!slReport(platform::kServiceRunning, kSlAcceptStopShutdown, 0, 0, 0)) {
      gStopEvent.Set();
      SlDmi2().pfnDmi2StopRemoteAccess();
      return;
    }
  }

  (void)gStopEvent.Wait(platform::kInfinite);
  slStopExtensions();
  slShutdown();
  gRun.unique.Release();
  gRun.pathLock.reset();
  slStopPump();
  const bool ok = exitCode == 0;
  if (!slReport(platform::kServiceStopped, 0, 0, ok ? 0 : platform::kErrorServiceSpecificError,
                ok ? 0 : exitCode)) {
    gStopEvent.Set();
  }
}

int WinMain(int argc, char** argv) {
  OsLocksInit();
  platform::SleepMs(kSlInstanceIdPauseMs);
  SlInstanceId.processId = platform::CurrentProcessId();
  SlInstanceId.seconds = static_cast<uint32_t>(std::time(nullptr));
  SlInstanceId.milliseconds = platform::CurrentMilliseconds();
  SlRegisterEventSource();
  SlDbSetEventReporter(slDbEventReporter);
  DbSetDamageReporter(slDbDamageReporter);

  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  static SlWords words;
  SlSplitCommandLine(commandLine.c_str(), &words);
  char* wordPointers[kSlMaxWords];
  for (uint32_t i = 0; i < words.count; ++i) wordPointers[i] = words.words[i];
  SlParseOptions(words.count, wordPointers);

  int rc;
  if (gSlOptions.processMode || gSlOptions.win9x) {
    gSlOptions.processMode = true;
    rc = slRunAsApplication(&words);
  } else {
    rc = slRunAsService(&words);
  }
  OsLocksTerm();
  return rc;
}
