// Every time-out and delay of the mapper, in one place, with the values the
// shipped program uses. Tests may shorten them through
// SetMapperTimingsForTest before they start what uses them; the program
// itself never changes them.
//
// Thread-safety: read from any thread; set only while no mapper thread
// runs.
#ifndef MAPPER_CORE_MAPPER_TIMINGS_H_
#define MAPPER_CORE_MAPPER_TIMINGS_H_

#include <cstdint>

struct MapperTimings {
  // Service host: how often the plain-process loop looks for SIGTERM and
  // SIGINT while it waits for the stop request.
  uint32_t signalPollMs = 100;
  // Core: how long the stop waits for the event thread and for the worker.
  uint32_t threadStopMs = 6500;
  // Core: the pause of the shutdown request before it stops the host.
  uint32_t shutdownDelayMs = 5000;
  // Core: the pause between two tries to register with the service provider.
  uint32_t registerRetryMs = 60000;
  // Core: the pause before discovery, in one-second waits.
  uint32_t discoveryPauseSeconds = 120;
  // Core: how long a requester waits for a thread's idle event.
  uint32_t requestIdleWaitMs = 2000;
  // Instrumentation calls: how long they wait for the callback lock.
  uint32_t callbackLockWaitMs = 3000;
};

[[nodiscard]] const MapperTimings& GetMapperTimings();
void SetMapperTimingsForTest(const MapperTimings& timings);

#endif  // MAPPER_CORE_MAPPER_TIMINGS_H_
