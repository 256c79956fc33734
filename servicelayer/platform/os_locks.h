// The service layer's three critical sections and the small hooks that
// stand at fixed points of its code.
//
// Lock order (the only one in the service layer):
//   1. the global lock (also entered as the command lock);
//   2. the task lock, or the client-list lock;
//   3. the allocator lock, innermost.
// No code takes the global lock while it holds the task lock.
//
// All three sections are recursive and exist for the life of the process;
// the global lock also knows which thread holds it (OsGlobalLockHeld), so
// that the code that relies on it can check (OsAssertGlobalLockHeld);
// OsLocksInit/OsLocksTerm are kept as the points where the service host
// brings them up and down, and only reset the tasker hook.
#ifndef SERVICELAYER_PLATFORM_OS_LOCKS_H_
#define SERVICELAYER_PLATFORM_OS_LOCKS_H_

#include <cstdint>

#include "base/thread_annotations.h"

namespace platform {
class Semaphore;
}

void OsLocksInit();
void OsLocksTerm();

// The global lock: guards the database and command execution.
void OsEnterGlobalLock();
void OsLeaveGlobalLock();
// The same section, under the names the shared-memory server uses around
// message dispatch.
void OsLockCommands();
void OsUnlockCommands();
// True when the calling thread holds the global lock (entered more often
// than it left). Another thread's hold does not count.
[[nodiscard]] bool OsGlobalLockHeld();

// The global-lock probe a program of the service layer exports
// (platform/os/global_lock_probe.h): OsGlobalLockHeld for the libraries of
// its process. The program links with
// -Wl,--export-dynamic-symbol=DmiGlobalLockHeldByCaller.
extern "C" int DmiGlobalLockHeldByCaller();

// What the thread-safety analysis knows the global lock as: code after
// OsAssertGlobalLockHeld() may touch what is marked GUARDED_BY(gOsGlobalLock).
struct CAPABILITY("mutex") OsGlobalLockCapability {};
extern OsGlobalLockCapability gOsGlobalLock;

// Reports "<where>: called without the global lock" on stderr and aborts.
[[noreturn]] void OsGlobalLockMissing(const char* where);

// The checks of OsAssertGlobalLockHeld run in debug builds and in every
// sanitizer build; a release build compiles them away.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define OS_SANITIZER_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OS_SANITIZER_BUILD 1
#endif
#if !defined(NDEBUG) || defined(OS_SANITIZER_BUILD)
inline constexpr bool kOsCheckGlobalLock = true;
#else
inline constexpr bool kOsCheckGlobalLock = false;
#endif

// Aborts when the calling thread does not hold the global lock (checked
// builds only). Stands at the entry points of the database and the MIF
// compiler; docs/conventions.md lists them.
inline void OsAssertGlobalLockHeldAt(const char* where) ASSERT_CAPABILITY(gOsGlobalLock) {
  if constexpr (kOsCheckGlobalLock) {
    if (!OsGlobalLockHeld()) OsGlobalLockMissing(where);
  }
}
#define OsAssertGlobalLockHeld() OsAssertGlobalLockHeldAt(__func__)

// The task lock: guards the task queue.
void OsEnterTaskLock();
void OsLeaveTaskLock();

// The allocator lock (memory.h takes it itself).
void MemLock();
void MemUnlock();

// Releases the task semaphore once, when the task manager has set one.
void OsWakeTasker();
// The task manager names its semaphore here (null when it goes away).
void OsSetTaskerSemaphore(platform::Semaphore* semaphore);

// Points where a cooperative system would yield or do nothing.
int OsYield();  // returns 0
void OsNoop();
int OsReturnOne();  // returns 1

// RAII holder of the global lock for the service layer's C++ callers.
class OsGlobalLockGuard {
 public:
  OsGlobalLockGuard() { OsEnterGlobalLock(); }
  ~OsGlobalLockGuard() { OsLeaveGlobalLock(); }
  OsGlobalLockGuard(const OsGlobalLockGuard&) = delete;
  OsGlobalLockGuard& operator=(const OsGlobalLockGuard&) = delete;
};

#endif  // SERVICELAYER_PLATFORM_OS_LOCKS_H_
