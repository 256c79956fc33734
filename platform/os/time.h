// Wall-clock time, the local time zone and a monotonic millisecond counter.
//
// Thread-safe. The local zone comes from the process-wide TZ variable,
// re-read at every call that uses it; a thread that changes TZ while
// another reads it races as with any environment variable (see env.h).
#ifndef PLATFORM_OS_TIME_H_
#define PLATFORM_OS_TIME_H_

#include <cstdint>
#include <ctime>

namespace platform {

// Seconds since 1970-01-01 00:00:00 UTC. The 32-bit form is the system's
// stored width (it wraps in 2106).
[[nodiscard]] uint32_t TimeNow();
[[nodiscard]] int64_t TimeNow64();

// The local time zone as minutes west of UTC without daylight saving
// (300 for EST5EDT all year, -540 for JST-9, 0 for UTC or no zone).
[[nodiscard]] int32_t LocalOffsetMinutesWest();

// Milliseconds of a monotonic clock that starts near boot. The 32-bit form
// wraps after about 49.7 days: compare tick values by unsigned difference.
[[nodiscard]] uint32_t TickCountMs();
[[nodiscard]] uint64_t TickCountMs64();

// Breaks `t` seconds since 1970 (negative: before) down as UTC, or as local
// time under the current TZ, into *out (tm_year counts from 1900, tm_mon
// from 0). False when the year does not fit; *out is then unchanged.
[[nodiscard]] bool UtcBreakdown(int64_t t, std::tm* out);
[[nodiscard]] bool LocalBreakdown(int64_t t, std::tm* out);

}  // namespace platform

#endif  // PLATFORM_OS_TIME_H_
