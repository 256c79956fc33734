// The service host of Kestrin: runs the service layer as a service under
// the service manager (platform/service) or, with "-c" or when the
// dispatcher says "not implemented", as a plain process with a headless
// window; resolves the DMI path and lays out its tree, refuses a second
// copy, opens "errors.log", starts the core and the DMI 2.0 glue through
// their seams (sl_core_hooks.h), publishes the statistics, answers stop and
// the remote-access requests, and stops everything in order.
//
// Service mode:  START_PENDING (pump) -> RUNNING -> STOP_PENDING (pump, on
//                STOP, SHUTDOWN, SIGTERM or a failed start) -> STOPPED.
// Process mode:  runs until the window's message loop ends (a termination
//                signal closes the window).
//
// Everything here runs once per process; the globals it keeps are set on
// the start thread and read by the handler, pump and window threads.
#ifndef SERVICELAYER_HOST_SL_HOST_H_
#define SERVICELAYER_HOST_SL_HOST_H_

#include <cstdint>

inline constexpr const char kSlServiceName[] = "Kestrin";
inline constexpr const char kSlWindowClass[] = "Kestrin_CLASS";
inline constexpr const char kSlWindowName[] = "KestrinWindow";
inline constexpr const char kSlControlMessage[] = "Ombrel_Kestrin_ControlMessageName";
inline constexpr const char kSlUniqueLockName[] = "Ombrel_Kestrin_DMI_SP_UniqueSemName";
inline constexpr const char kSlHeaderLine[] = "Quennel  DMI Service Provider (Win32) V2.75";
inline constexpr const char kSlTraceOpenFailed[] = "Vexa:Can't open trace file";

// Service controls of the remote-access requests.
inline constexpr uint32_t kSlControlStartRemote = 130;
inline constexpr uint32_t kSlControlStopRemote = 131;
inline constexpr uint32_t kSlControlQueryRemote = 132;

// Wait hint of every status report, the pump's period, and how long a
// pump is waited for when it is stopped.
inline constexpr uint32_t kSlWaitHintMs = 4000;
inline constexpr uint32_t kSlPumpPeriodMs = 2000;
inline constexpr uint32_t kSlThreadStopTimeoutMs = 5000;
// Process mode: a termination signal during the start stops it at the next
// step; a step that has not ended this long after the signal ends the
// process (with a line on stderr and kSlExitStartFailed).
inline constexpr uint32_t kSlStartStopGraceMs = 10000;
// The exit status of a process-mode run that did not start (a second copy
// refused, the paths not set up, a window that cannot be made); a start of
// the core that failed exits with the index of the event it ended with.
inline constexpr int kSlExitStartFailed = 1;
// The pause before the instance id is taken.
inline constexpr uint32_t kSlInstanceIdPauseMs = 10;

// `SlInstanceId`: who this run of the service layer is.
struct SlInstanceIdent {
  uint32_t processId;
  uint32_t seconds;       // the standard time()
  uint32_t milliseconds;  // of the local time
};
extern SlInstanceIdent SlInstanceId;

// The process entry: `argv` as main has it. Returns the exit code.
int WinMain(int argc, char** argv);

// The service main (registered under "Kestrin"; called directly in process
// mode with the command-line words).
void SlServiceMain(uint32_t argc, char** argv);

#endif  // SERVICELAYER_HOST_SL_HOST_H_
