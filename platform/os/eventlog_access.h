// Whether a reader may read an event log (eventlog.h): EventLogRead gives
// no record for a log it cannot read, as for one that does not exist; a
// reader that must tell the two apart asks here first. Thread-safe.
#ifndef PLATFORM_OS_EVENTLOG_ACCESS_H_
#define PLATFORM_OS_EVENTLOG_ACCESS_H_

#include <string>
#include <string_view>

namespace platform {

// Why `log` cannot be read: "PATH: the system's words" for the first of its
// files (or its folder) that exists but does not open for reading, "" when
// all do or there is none.
[[nodiscard]] std::string EventLogUnreadable(std::string_view log);

}  // namespace platform

#endif  // PLATFORM_OS_EVENTLOG_ACCESS_H_
