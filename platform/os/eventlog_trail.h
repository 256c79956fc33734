// The files of the event-log stand-in as an audit trail: how one record's
// line is appended to "<dir>/<log>.jsonl" so that a record reported written
// is there after a power cut, and how a log is read back. Internal to
// platform/os (eventlog.cc is its one user); every file operation goes
// through the table of file_ops.h.
//
// Writers of a log, in any thread or process, serialise on its private
// lock file "<dir>/.<log>.lock" (mode 0600, a regular file of the writer;
// anything else is refused with 5), waiting at most kEventLogLockWaitMs
// (then 1460). Under the lock a writer:
//  - opens the log without following a link; a log that is not a regular
//    file, is owned by another account than root and the writer, or is
//    writable by its group or others is refused (5) and left as it is;
//  - cuts a last line that has no line end (a torn write) off the log;
//  - when the line would take the log past its "MaxSize" (REG_DWORD under
//    "SYSTEM\CurrentControlSet\Services\EventLog\<log>", bytes, default
//    16 MiB, at least 64 KiB) and the log holds a record already: with
//    "Retention" 0xFFFFFFFF refuses (1502); else renames the log over
//    "<log>.1.jsonl" (dropping the older generation), syncs the folder and
//    starts a new log;
//  - writes the line at the log's end and syncs the file (and the folder
//    when it made the log); a short write, ENOSPC or a failed sync cuts the
//    log back to its length before (112 for a short write or ENOSPC, else
//    the error).
#ifndef PLATFORM_OS_EVENTLOG_TRAIL_H_
#define PLATFORM_OS_EVENTLOG_TRAIL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The Win32 error of a full log that may not be overwritten.
inline constexpr uint32_t kErrorEventLogFull = 1502;
inline constexpr uint32_t kEventLogLockWaitMs = 10000;
inline constexpr uint32_t kEventLogDefaultMaxSize = 16u << 20;
inline constexpr uint32_t kEventLogMinMaxSize = 64u << 10;
inline constexpr const char kEventLogMaxSizeValue[] = "MaxSize";
inline constexpr const char kEventLogRetentionValue[] = "Retention";
// "Retention" of a log that is never overwritten.
inline constexpr uint32_t kEventLogRetainAlways = 0xFFFFFFFF;

// The current generation and the one before it.
[[nodiscard]] std::string EventLogFilePath(const std::string& dir, std::string_view log);
[[nodiscard]] std::string EventLogOlderFilePath(const std::string& dir, std::string_view log);

// Appends `line` (one record, ending in "\n") to `log` in the folder `dir`,
// which the caller has checked. Returns a Win32 error number.
[[nodiscard]] uint32_t AppendEventLogLine(const std::string& dir, std::string_view log,
                                          const std::string& line);

// The text of both generations, the older first; "" when there is none.
// Read under the writers' lock, shared (when the caller may open it), so
// that no rotation falls between the two reads.
[[nodiscard]] std::string ReadEventLogText(const std::string& dir, std::string_view log);

// Test hook of eventlog.cc: receives what would go to syslog (ident, type,
// text) in its place; null restores syslog.
using EventLogSyslogHook = void (*)(const std::string& ident, uint16_t type,
                                    const std::string& text);
void SetEventLogSyslogHookForTesting(EventLogSyslogHook hook);

}  // namespace platform

#endif  // PLATFORM_OS_EVENTLOG_TRAIL_H_
