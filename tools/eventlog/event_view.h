// What the eventlog tool shows of an event-log record and which records it
// shows: the filter of its command line, the parsing of its values and the
// printed line. No state; thread-safe.
#ifndef TOOLS_EVENTLOG_EVENT_VIEW_H_
#define TOOLS_EVENTLOG_EVENT_VIEW_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/eventlog.h"

struct EventFilter {
  std::vector<std::string> sources;  // any of them, compared without case; empty: all
  std::vector<uint16_t> types;       // any of them; empty: all
  std::vector<uint32_t> ids;         // the whole id or its low 16 bits; empty: all
  std::optional<int64_t> since;      // time >= since
  std::optional<int64_t> until;      // time <= until
};

[[nodiscard]] bool EventMatches(const EventFilter& filter, const platform::EventRecord& record);

// "error", "warning", "information", "audit-success", "audit-failure" (any
// case) or the type's number. False, *out unchanged, for anything else.
[[nodiscard]] bool ParseEventType(std::string_view text, uint16_t* out);

// The name ParseEventType reads, or the number for a type without one.
[[nodiscard]] std::string EventTypeName(uint16_t type);

// A decimal or "0x" hexadecimal id below 2^32. False, *out unchanged, for
// anything else.
[[nodiscard]] bool ParseEventId(std::string_view text, uint32_t* out);

// "@SECONDS" (since 1970) or local time "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or
// "YYYY-MM-DD HH:MM:SS" ("T" may stand for the blank), as seconds since
// 1970; a date alone is its first second. False, *out unchanged, for
// anything else.
[[nodiscard]] bool ParseEventTime(std::string_view text, int64_t* out);

// "YYYY-MM-DD HH:MM:SS SOURCE TYPE ID TEXT\n": local time, the id's low 16
// bits as an event viewer shows it, the text (the record's, else `text`)
// with its trailing line end cut and each further line indented by four
// blanks.
[[nodiscard]] std::string EventLine(const platform::EventRecord& record, std::string_view text);

#endif  // TOOLS_EVENTLOG_EVENT_VIEW_H_
