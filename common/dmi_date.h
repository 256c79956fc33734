// The DMI date text (the 28-byte DmiTimestamp): "yyyymmddHHMMSS.uuuuuu"
// followed by a sign and three digits of offset from UTC in minutes, then
// three NUL bytes. No state; safe on any thread.
#ifndef COMMON_DMI_DATE_H_
#define COMMON_DMI_DATE_H_

#include <cstdint>

inline constexpr uint32_t kDmiDateSize = 28;
inline constexpr uint32_t kDmiDateTextLength = 25;

// The local time zone as minutes west of UTC, daylight saving not applied.
[[nodiscard]] int32_t DmiDateTimezone();

// Writes the date of `t` (seconds since 1970) in local time into `out`
// (kDmiDateSize bytes). The sign is "+" for a zone at or east of UTC and
// "-" west of it. A local time that cannot be broken down (before 1970, or
// past year 9999) reads 19710101000000.000000 with the zone.
void DmiDateFromTime(char* out, int64_t t);

#endif  // COMMON_DMI_DATE_H_
