// SYSTEMTIME: a broken-down time with milliseconds, and the current local
// time in it. No state; thread-safe.
#ifndef PLATFORM_OS_SYSTEM_TIME_H_
#define PLATFORM_OS_SYSTEM_TIME_H_

#include <cstdint>

namespace platform {

struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;  // 1 to 12
  uint16_t wDayOfWeek;  // 0 Sunday
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

// The local wall-clock time now.
void GetLocalTime(SYSTEMTIME* out);

}  // namespace platform

#endif  // PLATFORM_OS_SYSTEM_TIME_H_
