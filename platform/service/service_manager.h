// The manager side of the service-manager stand-in, as `svcctl` and
// installers use it. A service's entry lives in the registry stand-in under
// "SYSTEM\CurrentControlSet\Services\<name>": ImagePath (REG_EXPAND_SZ, the
// program's absolute path followed by its arguments, each quoted when it
// holds a blank, a tab or a quote), Type (0x10), Start (2 automatic, 3 on
// demand, 4 disabled), ErrorControl (1), DisplayName and, when given,
// DependOnService (REG_MULTI_SZ; recorded, not started).
//
// Start launches ImagePath detached (a new session, "/" as the folder,
// standard input and output on /dev/null, standard error the caller's (the
// journal under the unit) unless that is a pipe, whose reader would wait for
// the service's end, or missing, then /dev/null; the caller's environment
// plus the marker of service_dispatcher.h) and waits until its dispatcher is
// up. Controls
// and queries pass over the service's endpoint (local_endpoint.h); when the
// service does not answer, a query gives the last status it wrote, as
// STOPPED.
//
// Every call returns a Win32 error number (0 success): 1060 no such service,
// 1073 it exists already, 1056 already running, 1058 disabled, 1062 not
// running, 1067 the program ended before its dispatcher was up, 1053 no
// answer in time, 2 the program is missing, 87 a bad name or argument, and
// the control's own result (service_dispatcher.h). Thread-safe.
#ifndef PLATFORM_SERVICE_SERVICE_MANAGER_H_
#define PLATFORM_SERVICE_SERVICE_MANAGER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/service_status.h"

namespace platform {

inline constexpr const char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";

// How long Start waits for the dispatcher, Control for a reply, and Stop
// for the process to end after it accepted STOP.
inline constexpr uint32_t kServiceStartTimeoutMs = 30000;
inline constexpr uint32_t kServiceControlTimeoutMs = 30000;
inline constexpr uint32_t kServiceStopTimeoutMs = 30000;

struct ServiceConfig {
  std::string program;             // absolute path
  std::vector<std::string> args;   // after the program
  uint32_t startType = kServiceDemandStart;
  std::vector<std::string> dependencies;
  std::string displayName;         // the service's name when empty
};

// ImagePath <-> program and arguments. ParseImagePath gives false for an
// empty text or an unterminated quote.
[[nodiscard]] std::string JoinImagePath(const std::string& program,
                                        std::span<const std::string> args);
[[nodiscard]] bool ParseImagePath(std::string_view imagePath, std::vector<std::string>* words);

[[nodiscard]] uint32_t CreateServiceEntry(std::string_view name, const ServiceConfig& config);
[[nodiscard]] uint32_t DeleteServiceEntry(std::string_view name);
[[nodiscard]] uint32_t ReadServiceEntry(std::string_view name, ServiceConfig* config);

// Starts the service with start parameters `params` (none may hold the
// separator 0x1F). *status gets the status once the dispatcher is up.
[[nodiscard]] uint32_t StartServiceProcess(std::string_view name,
                                           std::span<const std::string> params,
                                           ServiceStatus* status);

// Sends `control` (INTERROGATE, STOP, SHUTDOWN, PAUSE, CONTINUE or a user
// control 128..255) and gives the status the service replied with.
[[nodiscard]] uint32_t ControlServiceProcess(std::string_view name, uint32_t control,
                                             ServiceStatus* status);

// The current status: live when the service answers, else the last one it
// wrote with the state STOPPED (zeros when it never ran).
[[nodiscard]] uint32_t QueryServiceProcess(std::string_view name, ServiceStatus* status);

// STOP, then waits up to `ms` for the process to end; *status is the final
// status. 1053 when it is still running then.
[[nodiscard]] uint32_t StopServiceProcess(std::string_view name, uint32_t ms,
                                          ServiceStatus* status);

}  // namespace platform

#endif  // PLATFORM_SERVICE_SERVICE_MANAGER_H_
