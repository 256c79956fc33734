/*
 * Wall time is read from the system clock and ticks from the steady clock; zone offsets and
 * breakdowns come from the C library's zone data. The 32-bit forms are the 64-bit values
 * truncated, so they wrap rather than fail.
 */
#include "platform/os/time.h"

#include <time.h>

#include <chrono>

namespace platform {

namespace {
uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

uint32_t TimeNow() { return static_cast<uint32_t>(TimeNow64()); }

int64_t TimeNow64() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int32_t LocalOffsetMinutesWest() {
  tzset();
  // The C library's timezone counts seconds west of UTC as set by tzset, so 18000 becomes 300.
  return static_cast<int32_t>(timezone / 60);
}

uint32_t TickCountMs() { return static_cast<uint32_t>(MonotonicMs()); }

uint64_t TickCountMs64() { return MonotonicMs(); }

bool UtcBreakdown(int64_t t, std::tm* out) {
  const time_t tt = static_cast<time_t>(t);
  // The result goes to a local first, so a failed conversion leaves *out untouched.
  std::tm parts{};
  if (gmtime_r(&tt, &parts) == nullptr) return false;
  *out = parts;
  return true;
}

bool LocalBreakdown(int64_t t, std::tm* out) {
  // localtime_r need not look at TZ again by itself.
  tzset();
  const time_t tt = static_cast<time_t>(t);
  std::tm parts{};
  if (localtime_r(&tt, &parts) == nullptr) return false;
  *out = parts;
  return true;
}

}  // namespace platform
