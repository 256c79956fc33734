// The service layer's global lock seen from a library loaded into its
// process. Each shared library links its own copies of the layers below
// it (and binds to them, -Bsymbolic), so a library cannot read the lock's
// state where the service layer keeps it: the service layer's program
// exports one function under kGlobalLockProbeSymbol that answers whether
// the calling thread holds the lock, and a library looks it up in the
// process's global scope. A library that waits for the service layer to
// answer must not do so on a thread holding the lock: the answer could
// never come.
//
// Thread-safety: any thread; the lookup is made once per library.
#ifndef PLATFORM_OS_GLOBAL_LOCK_PROBE_H_
#define PLATFORM_OS_GLOBAL_LOCK_PROBE_H_

namespace platform {

// The probe's name: int (*)(void), nonzero when the calling thread holds
// the global lock.
inline constexpr char kGlobalLockProbeSymbol[] = "DmiGlobalLockHeldByCaller";

// True when the program of this process exports the probe and it says the
// calling thread holds the lock; false in every other process.
[[nodiscard]] bool CallerHoldsServiceGlobalLock();

}  // namespace platform

#endif  // PLATFORM_OS_GLOBAL_LOCK_PROBE_H_
