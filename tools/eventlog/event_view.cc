/*
 * Implements the record filter, the value parsers and the printed line declared in event_view.h.
 * The parsers share one digit reader, and a single name table serves both ParseEventType and
 * EventTypeName, so a printed type name reads back as the same type. ParseEventTime combines
 * fixed-width date fields with the local offset. EventLine renders one record with its text
 * cleaned and indented. Nothing here keeps state between calls.
 */
#include "tools/eventlog/event_view.h"

#include <cstdio>
#include <ctime>

#include "platform/os/civil_date.h"
#include "platform/os/text.h"
#include "platform/os/time.h"

namespace {

struct TypeName {
  uint16_t type;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {platform::kEventError, "error"},
    {platform::kEventWarning, "warning"},
    {platform::kEventInformation, "information"},
    {platform::kEventAuditSuccess, "audit-success"},
    {platform::kEventAuditFailure, "audit-failure"},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of `text`, all decimal digits, at most `max`.
bool parseDecimal(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!isDigit(c)) return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rejects before multiplying, so v*10+digit never exceeds max: with max 65535, v 6553 and
    // digit 6, (65535-6)/10 is 6552, so "65536" is refused.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// Fixed-width decimal field of `text` at `at`.
bool field(std::string_view text, size_t at, size_t width, int min, int max, int* out) {
  if (at + width > text.size()) return false;
  uint64_t v = 0;
  // The 99999 cap keeps the value well inside int before the range test.
  if (!parseDecimal(text.substr(at, width), 99999, &v)) return false;
  if (static_cast<int>(v) < min || static_cast<int>(v) > max) return false;
  *out = static_cast<int>(v);
  return true;
}


}  // namespace

bool EventMatches(const EventFilter& filter, const platform::EventRecord& record) {
  if (!filter.sources.empty()) {
    bool any = false;
    for (const std::string& s : filter.sources) any = any || platform::EqualsNoCase(s, record.source);
    if (!any) return false;
  }
  if (!filter.types.empty()) {
    bool any = false;
    for (uint16_t t : filter.types) any = any || t == record.type;
    if (!any) return false;
  }
  if (!filter.ids.empty()) {
    bool any = false;
    // An id filter of 1000 (0x3E8) matches a record whose eventId is 0xC00003E8, because its low
    // 16 bits are 0x3E8.
    for (uint32_t id : filter.ids) any = any || id == record.eventId || id == (record.eventId & 0xFFFF);
    if (!any) return false;
  }
  // Both bounds are inclusive; a missing bound leaves that side open.
  if (filter.since && record.time < *filter.since) return false;
  if (filter.until && record.time > *filter.until) return false;
  return true;
}

bool ParseEventType(std::string_view text, uint16_t* out) {
  for (const TypeName& t : kTypeNames) {
    if (platform::EqualsNoCase(text, t.name)) {
      *out = t.type;
      return true;
    }
  }
  uint64_t v = 0;
  if (!parseDecimal(text, 0xFFFF, &v)) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

std::string EventTypeName(uint16_t type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return std::to_string(type);
}

bool ParseEventId(std::string_view text, uint32_t* out) {
  uint64_t v = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    // At most eight hex digits keep v below 2^32. A bare "0x" has size 2, skips this branch and
    // fails the decimal parse on 'x'.
    if (text.size() > 8) return false;
    for (char c : text) {
      int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
  } else if (!parseDecimal(text, 0xFFFFFFFFu, &v)) {
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool ParseEventTime(std::string_view text, int64_t* out) {
  if (!text.empty() && text[0] == '@') {
    uint64_t v = 0;
    // The 2^62 cap keeps the cast to int64_t non-negative.
    if (!parseDecimal(text.substr(1), uint64_t{1} << 62, &v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The three lengths pick date only, date with minutes, or date with seconds. Any part not given
  // stays 0, so a date alone means its midnight.
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return false;
  if (!field(text, 0, 4, 1970, 9999, &y) || text[4] != '-' || !field(text, 5, 2, 1, 12, &mo) ||
      text[7] != '-' || !field(text, 8, 2, 1, 31, &d)) {
    return false;
  }
  if (text.size() >= 16) {
    if ((text[10] != ' ' && text[10] != 'T') || !field(text, 11, 2, 0, 23, &h) ||
        text[13] != ':' || !field(text, 14, 2, 0, 59, &mi)) {
      return false;
    }
  }
  // A seconds value of 60 is accepted for a leap second.
  if (text.size() == 19 && (text[16] != ':' || !field(text, 17, 2, 0, 60, &s))) return false;
  const int64_t utc = platform::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  *out = utc + int64_t{platform::LocalOffsetMinutesWest()} * 60;
  return true;
}

std::string EventLine(const platform::EventRecord& record, std::string_view text) {
  std::tm tm{};
  char when[32] = "(no time)";
  // If the time cannot be broken down, the line shows "(no time)".
  if (platform::LocalBreakdown(record.time, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string_view body = record.text.empty() ? text : std::string_view(record.text);
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  std::string shown;
  for (size_t i = 0; i < body.size(); ++i) {
    // A CR directly before LF is dropped, so CRLF becomes one line break; a lone CR is kept.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    shown += body[i];
    // Each kept line break is followed by four blanks, so continuation lines are indented under
    // the record.
    if (body[i] == '\n') shown += "    ";
  }
  return std::string(when) + " " + record.source + " " + EventTypeName(record.type) + " " +
         std::to_string(record.eventId & 0xFFFF) + " " + shown + "\n";
}
