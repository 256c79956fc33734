// The service side of the service-manager stand-in: the dispatcher a
// service program enters, the control handler it registers and the status
// it reports. Generic for any service program.
//
// The marker rule. `svcctl start` (service_manager.h) launches a service's
// program with the marker kServiceMarkerVariable = the service's name in
// its environment, a ready descriptor and the start parameters. The
// dispatcher succeeds only with that marker: a program started any other
// way gets false with the error the caller names (1063, "the service
// process could not connect", by default; 120 where the caller wants to
// hear "not implemented"), and may then run as a plain process. The
// dispatcher removes the marker variables from the environment, so programs
// the service starts never inherit them.
//
// With the marker, StartServiceCtrlDispatcher
//   1. takes the service's endpoint "svc.<name>" (local_endpoint.h); when a
//      live instance holds it, fails with 1056;
//   2. blocks SIGTERM and SIGINT in the calling thread (so: call it before
//      starting threads) and reports START_PENDING;
//   3. tells svcctl it is up, and runs the service main on a new thread
//      with argv[0] = the service name and argv[1..] = the start
//      parameters;
//   4. on the calling thread, serves the control requests: INTERROGATE is
//      answered with the current status; any other control goes to the
//      registered handler (on this thread, one at a time) when the service
//      accepts it, and the reply carries the status as it stands after the
//      handler returned. SIGTERM or SIGINT is the STOP control: it is
//      delivered as soon as the service accepts STOP;
//   5. returns true once the service reported SERVICE_STOPPED or its main
//      returned (a main that returns without reporting STOPPED is recorded
//      as STOPPED with exit code 1067), after waiting up to
//      kServiceMainExitTimeoutMs for the main to return; a main still
//      running then is left running, never killed.
//
// Control results: 1061 while no handler is registered or the service is in
// a pending state for STOP/SHUTDOWN; 1052 for a control the service does not
// accept; 87 for a code that is no control (6 to 127 and above 255); user
// controls 128 to 255 are always passed on.
//
// One dispatcher per process. RegisterServiceCtrlHandler and
// SetServiceStatus are thread-safe.
#ifndef PLATFORM_SERVICE_SERVICE_DISPATCHER_H_
#define PLATFORM_SERVICE_SERVICE_DISPATCHER_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/os/win32_error.h"
#include "platform/service/service_status.h"

namespace platform {

inline constexpr const char kServiceMarkerVariable[] = "DMI_SERVICE_NAME";
inline constexpr const char kServiceReadyFdVariable[] = "DMI_SERVICE_READY_FD";
inline constexpr const char kServiceArgsVariable[] = "DMI_SERVICE_ARGS";
// Separates the start parameters in kServiceArgsVariable.
inline constexpr char kServiceArgsSeparator = '\x1f';

// How long the dispatcher waits for a control request's bytes, and for the
// service main to return after the service stopped.
inline constexpr uint32_t kControlRequestReadTimeoutMs = 1000;
inline constexpr uint32_t kServiceMainExitTimeoutMs = 5000;

using ServiceMainFn = void (*)(uint32_t argc, char** argv);
struct ServiceTableEntry {
  const char* name;
  ServiceMainFn main;
};

// See above. `table` names the services of the program; the marker selects
// the entry (names compare without case; a table of one entry serves any
// name). On failure the thread's last error holds the reason.
[[nodiscard]] bool StartServiceCtrlDispatcher(
    std::span<const ServiceTableEntry> table,
    uint32_t errorWithoutManager = kErrorFailedServiceControllerConnect);

using ServiceStatusHandle = uint32_t;  // 0: none
using ServiceHandlerFn = void (*)(uint32_t control);
// Returns 0, or 120 for a control it does not handle (reported as 1052).
using ServiceHandlerExFn = uint32_t (*)(uint32_t control, void* context);

// Registers the control handler of the running service `name`; 0 with the
// last error 1063 outside a dispatcher, 1060 for another name.
[[nodiscard]] ServiceStatusHandle RegisterServiceCtrlHandler(std::string_view name,
                                                             ServiceHandlerFn handler);
[[nodiscard]] ServiceStatusHandle RegisterServiceCtrlHandlerEx(std::string_view name,
                                                               ServiceHandlerExFn handler,
                                                               void* context);

// Reports the service's status; the process id is filled in. False with 6
// for a handle that is not the registered one, 87 for a state that is none
// of ServiceState.
[[nodiscard]] bool SetServiceStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace platform

#endif  // PLATFORM_SERVICE_SERVICE_DISPATCHER_H_
