/*
 * Formats a time as the fixed-width DMI date text. The time is shifted by the local zone offset
 * before it is broken down, and the offset is appended. A time that cannot be shown falls back to
 * a fixed date.
 */
#include "common/dmi_date.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/os/time.h"

int32_t DmiDateTimezone() { return platform::LocalOffsetMinutesWest(); }

void DmiDateFromTime(char* out, int64_t t) {
  int32_t zone = DmiDateTimezone();
  // Minutes west are subtracted: a zone 300 west moves 12:00 UTC back to 07:00 local.
  int64_t local = t - int64_t{zone} * 60;
  std::tm tm{};
  if (local < 0 || !platform::UtcBreakdown(local, &tm) || tm.tm_year + 1900 > 9999) {
    tm = std::tm{};
    tm.tm_year = 71;
    tm.tm_mday = 1;
  }
  // Room for any int fields, so the compiler can prove no truncation.
  char text[96];
  // A positive (west) offset prints "-"; % 1000 keeps the offset within its three digits.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.000000%c%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone > 0 ? '-' : '+',
                std::abs(zone) % 1000);
  std::memset(out, 0, kDmiDateSize);
  std::memcpy(out, text, kDmiDateTextLength);
}
