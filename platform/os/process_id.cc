/*
 * Reports the process id and the milliseconds field of the wall clock.
 */
#include "platform/os/process_id.h"

#include <time.h>
#include <unistd.h>

namespace platform {

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint32_t CurrentMilliseconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is below 10^9, so the quotient is 0 to 999; the seconds are dropped.
  return static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

}  // namespace platform
