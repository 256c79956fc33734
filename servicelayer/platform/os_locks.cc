#include "servicelayer/platform/os_locks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

// Who holds the global lock, and how often it entered. Only the holder
// writes either; another thread reads the owner only to learn that it is
// not itself, which the atomic makes safe.
std::atomic<std::thread::id> gGlobalOwner{};
uint32_t gGlobalDepth = 0;  // written by the holder only

void enterGlobal() NO_THREAD_SAFETY_ANALYSIS {
  globalLock().Enter();
  if (gGlobalDepth++ == 0) gGlobalOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void leaveGlobal() NO_THREAD_SAFETY_ANALYSIS {
  if (--gGlobalDepth == 0) gGlobalOwner.store(std::thread::id(), std::memory_order_relaxed);
  globalLock().Leave();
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
void OsEnterGlobalLock() { enterGlobal(); }
void OsLeaveGlobalLock() { leaveGlobal(); }
void OsLockCommands() { enterGlobal(); }
void OsUnlockCommands() { leaveGlobal(); }

// A thread reads back only what it stored itself, or an id that is not
// its own: relaxed order suffices.
bool OsGlobalLockHeld() {
  return gGlobalOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

extern "C" __attribute__((visibility("default"))) int DmiGlobalLockHeldByCaller() {
  return OsGlobalLockHeld() ? 1 : 0;
}

OsGlobalLockCapability gOsGlobalLock;

void OsGlobalLockMissing(const char* where) {
  std::fprintf(stderr, "%s: called without the global lock\n", where);
  std::fflush(stderr);
  std::abort();
}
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
