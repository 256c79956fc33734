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
  // Core: one step of the pause before discovery (its count is
  // HostConfig::discoveryPauseSeconds), and the settling waits around it.
  uint32_t discoveryStepMs = 1000;
  // Core: how often Initialize looks whether the worker's start-up is over.
  uint32_t startPollMs = 10;
  // Core: the event thread's two waits before it connects to WMI.
  uint32_t eventThreadStartMs = 620;
  // Core: how long the stop waits for the event thread to handle queued
  // events, the step of its waits for a thread's end, and the pause after.
  uint32_t eventDrainMs = 13000;
  uint32_t threadEndPollMs = 100;
  uint32_t threadSettleMs = 1500;
  // WMI side: the pause between two tries to connect to a namespace, the
  // wait before an enumeration, and how long an enumerator's Next may take.
  uint32_t connectRetryMs = 60000;
  uint32_t enumerateWaitMs = 50;
  int32_t enumeratorNextMs = 60000;
  // Core: how long a requester waits for a thread's idle event.
  uint32_t requestIdleWaitMs = 2000;
  // Instrumentation calls: how long they wait for the callback lock.
  uint32_t callbackLockWaitMs = 3000;
  // DMI side: the pause before an activation that found the service
  // provider away (restarting or stopped) is tried again.
  uint32_t activationRetryMs = 2000;
};

[[nodiscard]] const MapperTimings& GetMapperTimings();
void SetMapperTimingsForTest(const MapperTimings& timings);

#endif  // MAPPER_CORE_MAPPER_TIMINGS_H_
