// The status file of a service (layout in service_status.h): written by the
// service's dispatcher at every status report, read by the manager when the
// service no longer answers. Thread-safe; no state of its own.
#ifndef PLATFORM_SERVICE_SERVICE_STATUS_FILE_H_
#define PLATFORM_SERVICE_SERVICE_STATUS_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/service/service_status.h"

namespace platform {

// Replaces the status file of `service` atomically (temporary file, then
// rename). Returns a Win32 error number.
[[nodiscard]] uint32_t WriteServiceStatusFile(std::string_view service,
                                              const ServiceStatus& status);

// The last status `service` wrote: 2 when there is none, 13 when the file is
// damaged. *status is untouched on failure.
[[nodiscard]] uint32_t ReadServiceStatusFile(std::string_view service, ServiceStatus* status);

}  // namespace platform

#endif  // PLATFORM_SERVICE_SERVICE_STATUS_FILE_H_
