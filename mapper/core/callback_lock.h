// The instrumentation callback lock as the worker's long requests take it:
// waited for in steps, and at the core's stop for no longer than an
// instrumentation call would wait for it. A thread that gave up the wait
// does not hold the lock and must not change the mapping database (a
// callback holding the lock may be reading it).
#ifndef MAPPER_CORE_CALLBACK_LOCK_H_
#define MAPPER_CORE_CALLBACK_LOCK_H_

#include <cstdint>

#include "mapper/core/core_links.h"
#include "mapper/core/mapper_timings.h"

// True when the lock is held; false only once `stopping()` has held for
// MapperTimings::callbackLockWaitMs of waiting.
template <class Stopping>
bool TakeCallbackLockUntilStop(CDmiCI* ci, Stopping stopping) {
  const MapperTimings& timings = GetMapperTimings();
  uint32_t waitedAtStop = 0;
  while (!ci->TakeCallbackLock(timings.threadEndPollMs)) {
    if (stopping() && (waitedAtStop += timings.threadEndPollMs) >= timings.callbackLockWaitMs) return false;
  }
  return true;
}

#endif  // MAPPER_CORE_CALLBACK_LOCK_H_
