// CServiceHost: the process shell of the mapper Tessaly. It installs and
// removes the service (through the service-manager stand-in), enters the
// service dispatcher or runs as a plain process, keeps one copy running,
// reads "Tessaly.cfg", opens "Tessaly.log" and starts and stops the core
// (mapper/core/core_entry.h) around a wait for the stop request.
//
// Files: the working directory is the program's own directory (from
// /proc/self/exe); "Tessaly.cfg" and "Tessaly.log" lie there.
//
// A start that fails (another copy runs, the core cannot be made, or the
// core's start-up gives up: HostConfig::startFailure) is told in words that
// name the file concerned, "Tessaly does not start: ...", on standard error
// as a plain process and as an error event of the source "Tessaly"; a
// "Tessaly.cfg" that is there but cannot be read is told as a warning.
//
// Service states: stopped -> start-pending (while the control handler is
// registered) -> running (as soon as the body starts, before the core) ->
// stop-pending (stop control or HostCallback(kHostStop)) -> stopped (the
// body returned). As a plain process nothing is reported; SIGTERM and
// SIGINT act as the stop control.
//
// One global object. Run is called once, from main, before any thread is
// started; HostCallback and the control handler may be called from any
// thread.
#ifndef MAPPER_HOST_SERVICE_HOST_H_
#define MAPPER_HOST_SERVICE_HOST_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mapper/core/core_entry.h"
#include "mapper/core/host_config.h"
#include "platform/os/sync.h"
#include "platform/service/termination_signal.h"
#include "platform/service/service_status.h"

inline constexpr const char kTessalyServiceName[] = "Tessaly";
inline constexpr const char16_t kTessalyServiceName16[] = u"Tessaly";
inline constexpr const char kTessalyLogName[] = "Tessaly.log";
// The service's one dependency.
inline constexpr const char kTessalyDependency[] = "RPCSS";
// The single-instance guard's name. DO NOT CHANGE: a copy of another build
// must find it.
inline constexpr const char kTessalyInstanceName[] = "{63E2E352-AC7B-4A83-97EA-9D55C3F3DEF2}";

class CServiceHost {
 public:
  static CServiceHost& Instance();

  // The program entry: scans the switches of argv[1..] and installs,
  // uninstalls or runs. Returns the process's exit code: 1 or 0 for install
  // and uninstall, else 0.
  int Run(int argc, const char* const* argv);

  // 1 on success (also when the service exists already), 0 on failure
  // after telling why on stderr.
  int32_t Install(uint32_t startType);
  // 1 on success (also when there is no such service), 0 on failure.
  int32_t Uninstall();

  // The service body on the calling thread: returns when the mapper has
  // stopped, or at once when another copy runs.
  void ServiceMain();

  // The core's call-back (HostCallbackCode).
  static int32_t HostCallback(uint32_t code);

  CServiceHost(const CServiceHost&) = delete;
  CServiceHost& operator=(const CServiceHost&) = delete;

 private:
  CServiceHost() = default;

  static void ServiceMainThunk(uint32_t argc, char** argv);
  static void HandlerThunk(uint32_t control);

  // `text` on standard error when run as a plain process, and as an event
  // of `type` (platform event types) from the source "Tessaly".
  static void Report(uint16_t type, const std::string& text);
  // "Tessaly does not start: <words>", as an error (HostConfig::startFailure).
  static void StartFailure(const std::string& words);
  // "Tessaly is <words>", as a warning (HostConfig::startNotice).
  static void StartNotice(const std::string& words);

  void SetState(uint32_t state);
  void RequestStop();
  void WaitForStop();
  int32_t StartMapper(HostConfig* config);
  int32_t StopMapper();

  std::atomic<bool> runAsService_{true};
  std::atomic<uint32_t> mainThreadId_{0};
  uint32_t startType_ = platform::kServiceAutoStart;
  std::atomic<uint32_t> lastCallbackCode_{0};

  platform::CriticalSection statusLock_;
  platform::ServiceStatus status_ GUARDED_BY(statusLock_);
  uint32_t statusHandle_ GUARDED_BY(statusLock_) = 0;

  // Set once by a stop control, HostCallback(kHostStop) or a signal.
  platform::Event stopRequested_{true, false};

  std::string workingDirectory_;
  HostConfig config_;
  std::unique_ptr<CMapperCore> core_;
  // Plain process only: SIGTERM and SIGINT, blocked before any thread starts.
  platform::TerminationSignals signals_;
};

#endif  // MAPPER_HOST_SERVICE_HOST_H_
