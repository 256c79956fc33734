#include "servicelayer/runtime/dispatch/dispatch_start.h"

#include <atomic>
#include <memory>

#include "platform/os/sync.h"
#include "platform/os/thread.h"
#include "servicelayer/db/paged_file.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/runtime/command/runtime_hooks.h"
#include "servicelayer/runtime/dispatch/dispatch.h"
#include "servicelayer/runtime/dispatch/outbox.h"
#include "servicelayer/runtime/dispatch/registrations.h"
#include "servicelayer/runtime/dispatch/reservations.h"
#include "servicelayer/runtime/dispatch/senders.h"
#include "servicelayer/runtime/response/language_state.h"
#include "servicelayer/runtime/tasks/ci_calls.h"
#include "servicelayer/runtime/tasks/task_manager.h"

namespace {

// Releases of the task semaphore can pile up while steps run; the maximum
// only bounds the count, a surplus release runs nothing.
constexpr uint32_t kTaskSemaphoreMax = 0x7fffffff;

std::unique_ptr<platform::Semaphore> gSemaphore;
std::unique_ptr<platform::Thread> gThread;
std::atomic<bool> gStop{false};

uint32_t dispMessageHook(ShmMessage message, const ShmClientRef& client, void*) {
  return DispMessage(std::move(message), client);
}

void dispDropHook(const ShmClientRef& client, void*) { DispDropConnection(client); }

void taskThreadBody() {
  {
    OsGlobalLockGuard lock;
    PfSetWriteBack(false);
  }
  for (;;) {
    (void)gSemaphore->Wait(platform::kInfinite);
    if (gStop.load() && !TmHasRunnable()) return;
    OsGlobalLockGuard lock;
    TmRunOne();
  }
}

}  // namespace

void DispInstall(ShmDispatchHooks* hooks) {
  if (hooks != nullptr) {
    hooks->pfnDispMessage = &dispMessageHook;
    hooks->pfnDispDropConnection = &dispDropHook;
    hooks->pfnReportClientEvent = &SlEvent;
  }
  (void)TmSetHandler(kTmHandlerComplete, &CmdCompleteHandler);
  (void)TmSetHandler(kTmHandlerIndication, &CmdIndicationHandler);
  (void)TmSetHandler(kTmHandlerCiRegister, &CiRegisterHandler);
  TmSetCiTransport(&DispCallCi);
  LangInstallDbHooks();
}

bool DispStartTaskThread() {
  if (gThread != nullptr) return false;
  gStop.store(false);
  TmSetStopping(false);
  gSemaphore = std::make_unique<platform::Semaphore>(0, kTaskSemaphoreMax);
  OsSetTaskerSemaphore(gSemaphore.get());
  gThread = std::make_unique<platform::Thread>();
  if (!gThread->Start(&taskThreadBody)) {
    OsSetTaskerSemaphore(nullptr);
    gThread.reset();
    return false;
  }
  return true;
}

bool DispStopTaskThread(uint32_t timeoutMs) {
  if (gThread == nullptr) {
    (void)OutboxStopAll(timeoutMs);
    return true;
  }
  gStop.store(true);
  TmSetStopping(true);
  (void)gSemaphore->Release(1);
  if (!gThread->Join(timeoutMs)) {
    gThread->Detach();
    (void)gThread.release();   // left running: nothing it uses is freed
    (void)gSemaphore.release();
    (void)OutboxStopAll(0);
    return false;
  }
  OsSetTaskerSemaphore(nullptr);
  gThread.reset();
  gSemaphore.reset();
  // The senders go with it: what still waits in an outbox is not sent. A
  // sender still in a send is harmless once closed (it owns its client's
  // objects and runs no failure step), so it does not hold up the stop.
  (void)OutboxStopAll(timeoutMs);
  return true;
}

void DispReset() {
  RegistrationsReset();
  ReservationsReset();
  TmReset();
}
