#include "servicelayer/platform/os_locks.h"

#include <atomic>

#include "platform/os/sync.h"
#include "base/thread_annotations.h"

namespace {

// Function-local statics: the sections exist before the first caller,
// whatever the order of static initialisation, and are never destroyed
// while a detached thread might still enter them.
platform::CriticalSection& globalLock() {
  static auto* section = new platform::CriticalSection();
  return *section;
}
platform::CriticalSection& taskLock() {
  static auto* section = new platform::CriticalSection();
  return *section;
}
platform::CriticalSection& allocatorLock() {
  static auto* section = new platform::CriticalSection();
  return *section;
}

std::atomic<platform::Semaphore*> gTaskerSemaphore{nullptr};

}  // namespace

void OsLocksInit() {
  (void)globalLock();
  (void)taskLock();
  (void)allocatorLock();
}

void OsLocksTerm() { gTaskerSemaphore.store(nullptr); }

// The service layer enters and leaves its sections in separate calls, which
// the static analysis cannot pair up; the lock order in os_locks.h is the
// rule these forwarders keep.
void OsEnterGlobalLock() NO_THREAD_SAFETY_ANALYSIS { globalLock().Enter(); }
void OsLeaveGlobalLock() NO_THREAD_SAFETY_ANALYSIS { globalLock().Leave(); }
void OsLockCommands() NO_THREAD_SAFETY_ANALYSIS { globalLock().Enter(); }
void OsUnlockCommands() NO_THREAD_SAFETY_ANALYSIS { globalLock().Leave(); }
void OsEnterTaskLock() NO_THREAD_SAFETY_ANALYSIS { taskLock().Enter(); }
void OsLeaveTaskLock() NO_THREAD_SAFETY_ANALYSIS { taskLock().Leave(); }
void MemLock() NO_THREAD_SAFETY_ANALYSIS { allocatorLock().Enter(); }
void MemUnlock() NO_THREAD_SAFETY_ANALYSIS { allocatorLock().Leave(); }

void OsWakeTasker() {
  if (platform::Semaphore* s = gTaskerSemaphore.load()) (void)s->Release(1);
}

void OsSetTaskerSemaphore(platform::Semaphore* semaphore) { gTaskerSemaphore.store(semaphore); }

int OsYield() { return 0; }
void OsNoop() {}
int OsReturnOne() { return 1; }
