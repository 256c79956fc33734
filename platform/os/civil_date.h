// Calendar arithmetic on the proleptic Gregorian calendar, for code that
// turns written dates into seconds since 1970. No state; thread-safe.
#ifndef PLATFORM_OS_CIVIL_DATE_H_
#define PLATFORM_OS_CIVIL_DATE_H_

#include <cstdint>

namespace platform {

// Days from 1970-01-01 to year `y`, month `m` (1 to 12), day `d`.
constexpr int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

static_assert(DaysFromCivil(1970, 1, 1) == 0 && DaysFromCivil(2000, 3, 1) == 11017);

}  // namespace platform

#endif  // PLATFORM_OS_CIVIL_DATE_H_
