// The event-log stand-in. A record is appended as one JSON object a line to
// "<dir>/<log>.jsonl", <dir> being $DMI_EVENTLOG_DIR (default
// "/var/opt/dmi/eventlog", created when missing, read at each call) and
// <log> the log the source is registered under, "Application" when it is
// registered nowhere. A source is registered as the registry key
// "SYSTEM\CurrentControlSet\Services\EventLog\<Log>\<Source>"; its value
// "EventMessageFile" names its message library (message_catalogue.h):
// "X.dll" (or a path ending in it, of which only the name counts) is found
// by platform::LibraryPath; a path starting with "/" or holding a ".." part
// is refused with an event (platform_events.h), and where a name led is
// sent to syslog once per process.
//
// A record carries its formatted text (field "text"): the catalogue
// message in the thread's language when there is one, without its line end,
// then ": " and the insertion strings it does not show; without one the
// insertion strings joined by blanks are the text, and the field is left
// out. The text also goes to syslog (facility LOG_DAEMON,
// ident = source) with that text; a record the log refused goes there too,
// with the error.
//
// The log is an audit trail (eventlog_trail.h): writers of a log in any
// thread or process take turns on its private lock file; a record is
// reported written only once its line and, for a new log, the folder are
// synced; a failed write leaves no partial line, and one a crash tore is
// cut off before the next line is written; a log past its "MaxSize"
// moves to "<log>.1.jsonl" first, unless its "Retention" is 0xFFFFFFFF,
// which refuses the record with 1502 (kErrorEventLogFull). The folder is
// made 0755 and the log files 0640, whatever the umask; a folder that
// anyone but its owner and root can write is refused (5, told to syslog),
// and so is a log file that is a link, not a regular file, owned by another
// account than root and the writer, or writable by its group or others.
// Thread-safe. Results are values owned by the caller.
#ifndef PLATFORM_OS_EVENTLOG_H_
#define PLATFORM_OS_EVENTLOG_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/message_catalogue.h"
#include "platform/os/module.h"

namespace platform {

// DO NOT CHANGE: the values are the system's.
enum EventType : uint16_t {
  kEventError = 1,
  kEventWarning = 2,
  kEventInformation = 4,
  kEventAuditSuccess = 8,
  kEventAuditFailure = 16,
};

inline constexpr const char kDefaultEventLog[] = "Application";
inline constexpr const char kEventLogKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr const char kEventMessageFileValue[] = "EventMessageFile";

struct EventRecord {
  int64_t time = 0;  // seconds since 1970
  std::string source;
  uint16_t type = kEventInformation;
  uint16_t category = 0;
  uint32_t eventId = 0;
  std::string userSid;  // "S-1-22-1-1000", or empty for none
  std::vector<std::string> strings;  // UTF-8 insertion strings
  // The message as a reader shows it: the catalogue text of the source's
  // message library with the strings put in (platform_events.h gives the
  // platform's own). Written beside the other fields; "" when the source
  // has no catalogue (the strings joined by blanks are its text) and in a
  // record written without it.
  std::string text;
};

// The folder of the logs: $DMI_EVENTLOG_DIR, else "/var/opt/dmi/eventlog".
[[nodiscard]] std::string EventLogFolder();

// Appends a record stamped with the current time and sends it to syslog.
// Returns a Win32 error number: 87 for an empty source or a type that is
// none of EventType, 5 for a folder or log refused, 112 for a full disk,
// 1502 for a full log never overwritten, 1460 when another writer holds the
// log too long, else that of creating the folder or writing the file.
[[nodiscard]] uint32_t EventLogReport(std::string_view source, uint16_t type, uint16_t category,
                                      uint32_t eventId, std::string_view userSid,
                                      std::span<const std::string> strings);

// The records of `log` in the order written, "<log>.1.jsonl" before
// "<log>.jsonl"; lines that are not records are skipped. A missing log, or
// a name holding "/", gives none.
[[nodiscard]] std::vector<EventRecord> EventLogRead(std::string_view log);

// The log `source` is registered under (the first log key, in enumeration
// order, that has it), else "Application".
[[nodiscard]] std::string EventLogOfSource(std::string_view source);

// Registers `source` under `log` with the message library `messageFile`
// (stored as REG_EXPAND_SZ, as installers write it), creating the keys.
[[nodiscard]] uint32_t EventLogRegisterSource(std::string_view log, std::string_view source,
                                              std::string_view messageFile);

// The text of `record`'s message in language `languageId` (0: the calling
// thread's language) from its source's message library; nullopt when the
// source has no library, the library cannot be loaded or has no catalogue,
// or the id is not in it.
[[nodiscard]] std::optional<std::string> EventLogFormat(const EventRecord& record,
                                                        uint16_t languageId);

// The absolute path of the message library an "EventMessageFile" value
// names; "" (last error 87) for a refused name.
[[nodiscard]] std::string MessageLibraryPath(std::string_view messageFile);

// The catalogue a loaded library exports, or null when it exports none of a
// known version. Valid while the module stays loaded.
[[nodiscard]] const MessageCatalogue* ModuleCatalogue(const Module& module);

// The entry for `messageId` by the language fallback: the exact language,
// then the first of the same primary language (id & 0x3FF), then 1033
// (en-US), then the first of any language. Null when the id is absent.
[[nodiscard]] const MessageEntry* FindMessage(const MessageCatalogue& catalogue,
                                              uint32_t messageId, uint16_t languageId);

// Replaces the insertions of `text`: "%1".."%99" by strings[n-1] (empty
// when there is no such string; a following "!fmt!" is skipped), "%%" by
// "%", "%n" by a line feed; "%0" ends the text. Any other "%" stays.
[[nodiscard]] std::string FormatMessageText(std::string_view text,
                                            std::span<const std::string> strings);

// FormatMessageText of FindMessage's entry; nullopt when the id is absent.
[[nodiscard]] std::optional<std::string> FormatCatalogueMessage(
    const MessageCatalogue& catalogue, uint32_t messageId, uint16_t languageId,
    std::span<const std::string> strings);

}  // namespace platform

#endif  // PLATFORM_OS_EVENTLOG_H_
