/*
 * Runs the process shell: Run scans the switches and either installs, uninstalls, prints help or
 * version, or runs the mapper. To run, it either hands ServiceMainThunk to the service dispatcher
 * or, when that fails or "-App" was given, opens the termination signals and calls ServiceMain
 * directly. ServiceMain takes the single-instance guard, fills config_ from the config file,
 * starts the logger, creates the core, starts a watcher thread, starts the core and then waits.
 * Every stop path (control handler, HostCallback(kHostStop), signals) goes through RequestStop,
 * which reports stop-pending and sets stopRequested_. status_ and statusHandle_ are shared between
 * threads under statusLock_.
 */
#include "mapper/host/service_host.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "mapper/core/config_file.h"
#include "mapper/core/event_logger.h"
#include "mapper/core/mapper_timings.h"
#include "mapper/host/switches.h"
#include "platform/os/program_usage.h"
#include "mapper/mapping_plugin.h"
#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/module.h"
#include "platform/os/single_instance.h"
#include "platform/os/text.h"
#include "platform/os/thread.h"
#include "platform/os/win32_error.h"
#include "platform/service/service_dispatcher.h"
#include "platform/service/service_manager.h"

namespace {

// Stands in for a message box: the text, with the service name as caption.
void Tell(const char* text) { std::fprintf(stderr, "%s: %s\n", kTessalyServiceName, text); }

// The C runtime's time text, which ends with a line feed.
std::string TimeText() {
  // localtime_r fills a local tm; strftime's %e pads a one-digit day with a blank, and the buffer
  // of 64 holds the whole text.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64] = {};
  std::strftime(text, sizeof(text), "%a %b %e %H:%M:%S %Y\n", &local);
  return text;
}

// Two passes: the first snprintf only measures, the second writes. out.size() + 1 lets snprintf
// put its terminator in the string's own terminator slot. A negative result (an encoding error)
// yields an empty string. Example: "%u" with 42 measures 2, makes a 2-character string and writes
// with size 3.
std::string Format(const char* format, auto... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

// True when a debugger traces this process.
bool DebuggerAttached() {
  // Reads the TracerPid line of /proc/self/status; atol skips the blanks after the 10-character
  // prefix, and a nonzero pid means a tracer is attached. An unreadable file or a missing line
  // gives false.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
  }
  return false;
}

std::string ProgramPath() {
  std::error_code ec;
  // An unreadable link gives an empty path, which Install treats as a failure to create the
  // service.
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// Why "Tessaly.cfg" in `directory` exists but gives no settings; empty
// when it is missing (the defaults are meant) or readable.
std::string UnreadableConfig(const std::string& directory) {
  const std::string path = platform::JoinPath(directory, kConfigFileName);
  const platform::PathKind kind = platform::GetPathKind(path);
  if (kind == platform::PathKind::kMissing) return {};
  // An unknown kind is still tried as a file; only a known non-file (such as a folder) is refused
  // without reading.
  if (kind != platform::PathKind::kFile && kind != platform::PathKind::kUnknown) {
    return path + " is no regular file: the default settings are used";
  }
  std::string text;
  if (platform::ReadWholeFile(path, &text)) return {};
  return Format("%s cannot be read (error %u): the default settings are used", path.c_str(),
                static_cast<unsigned>(platform::LastError()));
}

}  // namespace

void CServiceHost::Report(uint16_t type, const std::string& text) {
  // Standard error is used only as a plain process. The event is reported either way, and its
  // result is ignored.
  if (!Instance().runAsService_) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  const std::string strings[] = {text};
  (void)platform::EventLogReport(kTessalyServiceName, type, 0, 0, "", strings);
}

void CServiceHost::StartFailure(const std::string& words) {
  Report(platform::kEventError, std::string(kTessalyServiceName) + " does not start: " + words);
}

void CServiceHost::StartNotice(const std::string& words) {
  Report(platform::kEventWarning, std::string(kTessalyServiceName) + " is " + words);
}

CServiceHost& CServiceHost::Instance() {
  // A function-local static is built on the first call, and the language makes that build
  // thread-safe, so handler threads can call Instance at any time.
  static CServiceHost host;
  return host;
}

int CServiceHost::Run(int argc, const char* const* argv) {
  const SwitchScan scan = ScanSwitches(JoinArguments(argc, argv));
  switch (scan.action) {
    case HostAction::kInstall:
      return Install(platform::kServiceAutoStart);
    case HostAction::kManual:
      return Install(platform::kServiceDemandStart);
    case HostAction::kUninstall:
      return Uninstall();
    case HostAction::kHelp:
      return platform::ShowHelp(kTessalyUsage);
    case HostAction::kUsageError:
      return platform::UsageError(
          "Tessaly", kTessalyUsage,
          ("no switch it knows in \"" + JoinArguments(argc, argv) + "\"").c_str());
    case HostAction::kVersion:
      return platform::ShowVersion("Tessaly");
    case HostAction::kRun:
      break;
  }
  // The dispatcher call only returns true after the whole service run through ServiceMainThunk.
  runAsService_ = scan.runAsService;
  if (runAsService_) {
    const platform::ServiceTableEntry table[] = {{kTessalyServiceName, &ServiceMainThunk}};
    if (platform::StartServiceCtrlDispatcher(table)) return 0;
    // When the dispatcher cannot be entered, for example when svcctl did not start the program, it
    // falls back to a plain process.
    runAsService_ = false;
  }
  // The signals are opened before ServiceMain starts any thread. If this fails, WaitForStop waits
  // on the event alone, so only a stop request ends the run.
  if (platform::TerminationSignals::Open(&signals_) != platform::kErrorSuccess) {
    Tell("Couldn't watch for the stop signals");
  }
  ServiceMain();
  return 0;
}

int32_t CServiceHost::Install(uint32_t startType) {
  startType_ = startType;
  platform::ServiceConfig existing;
  const uint32_t found = platform::ReadServiceEntry(kTessalyServiceName, &existing);
  // An existing service counts as success and keeps its current start type; startType_ only feeds
  // a new entry.
  if (found == platform::kErrorSuccess) return 1;
  // Any other error than "does not exist" means the service manager could not be read.
  if (found != platform::kErrorServiceDoesNotExist) {
    Tell("Couldn't open service manager");
    return 0;
  }
  platform::ServiceConfig config;
  config.program = ProgramPath();
  config.startType = startType_;
  config.dependencies = {kTessalyDependency};
  config.displayName = kTessalyServiceName;
  if (config.program.empty() ||
      platform::CreateServiceEntry(kTessalyServiceName, config) != platform::kErrorSuccess) {
    Tell("Couldn't create service");
    return 0;
  }
  return 1;
}

// Reading the entry first makes a missing service a success without touching the manager further.
int32_t CServiceHost::Uninstall() {
  platform::ServiceConfig existing;
  const uint32_t found = platform::ReadServiceEntry(kTessalyServiceName, &existing);
  if (found == platform::kErrorServiceDoesNotExist) return 1;
  if (found != platform::kErrorSuccess) {
    Tell("Couldn't open service");
    return 0;
  }
  platform::ServiceStatus status;
  (void)platform::ControlServiceProcess(kTessalyServiceName, platform::kServiceControlStop, &status);
  if (platform::DeleteServiceEntry(kTessalyServiceName) != platform::kErrorSuccess) {
    Tell("Service could not be deleted");
    return 0;
  }
  return 1;
}

// Service plumbing

void CServiceHost::ServiceMainThunk(uint32_t, char**) {
  CServiceHost& host = Instance();
  // No handle is set yet, so this only records the state in status_; the second SetState below
  // reports it.
  host.SetState(platform::kServiceStartPending);
  const platform::ServiceStatusHandle handle =
      platform::RegisterServiceCtrlHandler(kTessalyServiceName, &HandlerThunk);
  // Without a control handler the body is never run, since no stop could reach it.
  if (handle == 0) {
    CEventLogger::GetInstance()->LogEvent(u"Handler not installed");
    return;
  }
  {
    // Handle and status fields are set under the lock because HandlerThunk may already call
    // SetState on another thread.
    platform::CriticalSectionGuard lock(host.statusLock_);
    host.statusHandle_ = handle;
    host.status_.controlsAccepted = platform::kServiceAcceptStop;
    host.status_.win32ExitCode = 0;
    host.status_.checkPoint = 0;
    host.status_.waitHint = 0;
  }
  host.SetState(platform::kServiceStartPending);
  host.ServiceMain();
  // Reported only after ServiceMain returned, which includes the core's Term.
  host.SetState(platform::kServiceStopped);
}

void CServiceHost::HandlerThunk(uint32_t control) {
  // Only the stop control acts; pause, continue, interrogate and shutdown are accepted and
  // ignored, and any other code is logged.
  switch (control) {
    case platform::kServiceControlStop:
      Instance().RequestStop();
      break;
    case platform::kServiceControlPause:
    case platform::kServiceControlContinue:
    case platform::kServiceControlInterrogate:
    case platform::kServiceControlShutdown:
      break;
    default:
      CEventLogger::GetInstance()->LogEvent(u"Bad service request");
      break;
  }
}

void CServiceHost::SetState(uint32_t state) {
  // The lock keeps the state and the reported status in step when the control handler, the core's
  // call-back and the main thread set states at once.
  platform::CriticalSectionGuard lock(statusLock_);
  status_.currentState = state;
  if (statusHandle_ != 0) (void)platform::SetServiceStatus(statusHandle_, status_);
}

void CServiceHost::RequestStop() {
  // Stop-pending is reported before the event is set, so the manager sees it before WaitForStop
  // returns and the core is stopped.
  SetState(platform::kServiceStopPending);
  stopRequested_.Set();
}

int32_t CServiceHost::HostCallback(uint32_t code) {
  CServiceHost& host = Instance();
  // Every code is recorded, including unknown ones, which return 1.
  host.lastCallbackCode_ = code;
  switch (code) {
    case kHostStartPending:
      host.SetState(platform::kServiceStartPending);
      return 0;
    case kHostStopPending:
      host.SetState(platform::kServiceStopPending);
      return 0;
    case kHostStop:
      host.RequestStop();
      return 0;
    default:
      return 1;
  }
}

// The body

void CServiceHost::WaitForStop() {
  // Without signals there is nothing to poll, so the wait has no limit.
  if (!signals_.valid()) {
    (void)stopRequested_.Wait(platform::kInfinite);
    return;
  }
  // Polls the signals every signalPollMs; a consumed SIGTERM or SIGINT becomes a RequestStop,
  // which sets the event and ends the loop on its next wait.
  while (stopRequested_.Wait(GetMapperTimings().signalPollMs) == platform::kWaitTimeout) {
    if (signals_.Consume()) RequestStop();
  }
}

int32_t CServiceHost::StartMapper(HostConfig* config) {
  CEventLogger::GetInstance()->LogEvent(
      Format("Tessaly started, working directory: %s\n", workingDirectory_.c_str()));
  // A missing core and a failed Init both report the failure; ServiceMain ignores the result and
  // still waits for a stop before StopMapper.
  if (core_ == nullptr || core_->Init(config) != S_OK) {
    StartFailure("its core could not be made (see " + CEventLogger::LogFilePath() + ")");
    return E_FAIL;
  }
  return S_OK;
}

int32_t CServiceHost::StopMapper() {
  CEventLogger::GetInstance()->LogEvent(u"Tessaly stopped.\n");
  // Term is called only when a core exists; after reset below core_ is null.
  if (core_ != nullptr && core_->Term() != S_OK) {
    // A thread of the core still runs and may use the core, the logger and
    // the record: free nothing and end the process now.
    (void)core_.release();
    SetState(platform::kServiceStopped);
    // _Exit skips static destructors and atexit handlers, so nothing the running core thread may
    // use is torn down.
    std::_Exit(0);
  }
  core_.reset();
  return 0;
}

void CServiceHost::ServiceMain() {
  uint32_t error = 0;
  // The guard lives until ServiceMain returns. Only kErrorAlreadyExists stops the start; any other
  // acquire error lets the run go on.
  platform::SingleInstance guard = platform::SingleInstance::Acquire(kTessalyInstanceName, &error);
  if (error == platform::kErrorAlreadyExists) {
    StartFailure(Format("another copy runs (it holds the guard %s)", kTessalyInstanceName));
    return;
  }

  mainThreadId_ = platform::CurrentThreadId();
  // Running is reported before the config, logger and core are set up.
  if (runAsService_) SetState(platform::kServiceRunning);

  workingDirectory_ = platform::ProgramDirectory();
  const std::string logPath = platform::JoinPath(workingDirectory_, kTessalyLogName);
  lastCallbackCode_ = 0;
  // config_ is rebuilt from scratch on each call, so nothing from an earlier run is kept.
  config_ = HostConfig{};
  config_.workingDirectory = platform::U16FromUtf8(workingDirectory_);
  config_.hostCallback = &HostCallback;
  config_.startFailure = &StartFailure;
  config_.startNotice = &StartNotice;

  const ConfigValues values = ReadConfigFile(workingDirectory_);
  config_.loggingLevel = values.loggingLevel;
  config_.debuggerOn = values.debuggerOn;
  config_.discoveryPauseSeconds = values.discoveryPause;

  // The third argument is 1 exactly when appendLog is 0.
  CEventLogger::Init(kTessalyServiceName16, logPath.c_str(), values.appendLog == 0 ? 1 : 0);
  CEventLogger* logger = CEventLogger::GetInstance();
  config_.logger = logger;
  logger->LogEvent(Format("Run: %s started by thread 0x%lx at: %s", kTessalyServiceName,
                          static_cast<unsigned long>(mainThreadId_.load()), TimeText().c_str()));
  if (const std::string why = UnreadableConfig(workingDirectory_); !why.empty()) {
    Report(platform::kEventWarning, why);
  }

  // Only as a service; when nothing traces the process, raising SIGTRAP would end it, so the run
  // goes on instead.
  if (config_.debuggerOn != 0 && runAsService_) {
    if (DebuggerAttached()) {
      std::raise(SIGTRAP);
    } else {
      logger->LogEvent(u"DebuggerOn: no debugger attached, going on.\n");
    }
  }

  // The stop request is watched from the start, so that one arriving while
  // the core starts reaches it at once.
  core_ = CreateMapperCore();
  platform::Thread stopWatch;
  // The watcher is started only when a core exists. It turns the stop request into
  // core_->RequestStop, even while StartMapper is still in Init.
  const bool watching = core_ != nullptr && stopWatch.Start([this] {
    WaitForStop();
    core_->RequestStop();
  });
  (void)StartMapper(&config_);
  // Join returns once the watcher has seen the stop and told the core; without a watcher this
  // thread waits itself.
  if (watching) {
    (void)stopWatch.Join();
  } else {
    WaitForStop();
  }
  StopMapper();
  logger->LogEvent(Format("ServiceMain: %s stopped by thread %ld at: %s", kTessalyServiceName,
                          static_cast<long>(mainThreadId_.load()), TimeText().c_str()));
  // The logger is destroyed last, after the core is gone and the final lines are written.
  CEventLogger::DestroyInstance();
}
