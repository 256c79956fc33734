#include "servicelayer/platform/os_locks.h"

#include <atomic>

#include "platform/os/sync.h"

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

void OsEnterGlobalLock() { globalLock().Enter(); }
void OsLeaveGlobalLock() { globalLock().Leave(); }
void OsLockCommands() { globalLock().Enter(); }
void OsUnlockCommands() { globalLock().Leave(); }
void OsEnterTaskLock() { taskLock().Enter(); }
void OsLeaveTaskLock() { taskLock().Leave(); }
void MemLock() { allocatorLock().Enter(); }
void MemUnlock() { allocatorLock().Leave(); }

void OsWakeTasker() {
  if (platform::Semaphore* s = gTaskerSemaphore.load()) (void)s->Release(1);
}

void OsSetTaskerSemaphore(platform::Semaphore* semaphore) { gTaskerSemaphore.store(semaphore); }

int OsYield() { return 0; }
void OsNoop() {}
int OsReturnOne() { return 1; }
