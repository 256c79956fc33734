// Wiring the command entry into the service layer: the shared-memory
// server's dispatch seam, the task handlers 5, 6 and 10, the
// instrumentation channel, the language hooks of the object store, and the
// task thread. The core start-up calls these; nothing here runs on its own.
//
// Thread-safety: DispInstall before ShmInit and before the task thread;
// DispStartTaskThread / DispStopTaskThread on the start and stop thread.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_START_H_
#define SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_START_H_

#include <cstdint>

#include "servicelayer/runtime/server/shm_server.h"

// Fills `hooks` (pfnDispMessage, pfnDispDropConnection; pfnReportEvent and
// context are left as they are) and installs the command entry's task
// handlers, instrumentation channel and language hooks.
void DispInstall(ShmDispatchHooks* hooks);

// The task thread: waits for the task semaphore without limit and runs one
// step per release under the global lock; ends at stop once the head task
// is not runnable. Page write-back is switched off when it starts.
[[nodiscard]] bool DispStartTaskThread();
// Sets the stopping flag and wakes the thread; true when it ended within
// `timeoutMs` (else it is left running, detached, and the caller must not
// free what it uses). Then closes the clients' outboxes (outbox.h: what
// waits in one is not sent) and waits up to `timeoutMs` for their senders;
// one still in a send is left to end on its own and does not count.
inline constexpr uint32_t kDispTaskThreadStopMs = 5000;
[[nodiscard]] bool DispStopTaskThread(uint32_t timeoutMs = kDispTaskThreadStopMs);

// Frees the registrations, reservations and tasks (after the task thread
// and the listener ended, and between tests).
void DispReset();

#endif  // SERVICELAYER_RUNTIME_DISPATCH_DISPATCH_START_H_
