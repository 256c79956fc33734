/*
 * Fills a SYSTEMTIME from the current time broken down in the local time zone.
 */
#include "platform/os/system_time.h"

#include <sys/time.h>

#include <ctime>

namespace platform {

void GetLocalTime(SYSTEMTIME* out) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  std::tm tm{};
  localtime_r(&seconds, &tm);
  // tm counts years from 1900 and months from 0.
  out->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  out->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  out->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  out->wDay = static_cast<uint16_t>(tm.tm_mday);
  out->wHour = static_cast<uint16_t>(tm.tm_hour);
  out->wMinute = static_cast<uint16_t>(tm.tm_min);
  out->wSecond = static_cast<uint16_t>(tm.tm_sec);
  // Microseconds become milliseconds by truncation; for example, 123456 µs gives 123.
  out->wMilliseconds = static_cast<uint16_t>(tv.tv_usec / 1000);
}

}  // namespace platform
