// Threads as the system's code uses them: start a function on a new thread,
// wait for its end with a time-out, or let it go. A thread is never killed:
// when a timed join gives up, the owner leaves the thread running (Detach,
// or simply destroy the Thread) and must not free what the thread uses.
//
// A Thread object is owned by one thread at a time (its methods are not
// safe to call concurrently on the same object); it is movable, not
// copyable. The functions below are thread-safe.
#ifndef PLATFORM_OS_THREAD_H_
#define PLATFORM_OS_THREAD_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/os/sync.h"

namespace platform {

class Thread {
 public:
  Thread() = default;
  // Destroying a Thread whose thread was neither joined nor detached
  // detaches it, silently: the thread runs on to its end.
  ~Thread();
  Thread(Thread&& other) noexcept = default;
  // Detaches a thread this object still holds before taking over `other`'s.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs `body` on a new thread. Fails with kErrorInvalidParameter when
  // this object already holds a thread or `body` is empty, and with
  // kErrorNotEnoughMemory when the system cannot start a thread.
  [[nodiscard]] bool Start(std::function<void()> body);

  // Waits up to `ms` milliseconds (kInfinite: for ever) for the thread's
  // end: true when it ended, and the object no longer holds a thread; false
  // with kErrorWaitTimeout when it is still running (it may be joined
  // again later). False with kErrorInvalidHandle when the object holds no
  // thread, and with kErrorInvalidParameter when called on the thread
  // itself.
  [[nodiscard]] bool Join(uint32_t ms = kInfinite);

  // Lets the thread run on without an owner. Nothing when no thread is held.
  void Detach();

  // True from a successful Start until Join succeeds or Detach.
  [[nodiscard]] bool joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
  // Set by the thread as its last act; shared so that it outlives a
  // detached owner.
  std::shared_ptr<Event> done_;
};

// The calling thread's id: nonzero, unique among the running threads of
// the machine (the kernel's thread id).
[[nodiscard]] uint32_t CurrentThreadId();

// Sleeps `ms` milliseconds; 0 gives up the rest of the time slice and
// kInfinite sleeps for ever.
void SleepMs(uint32_t ms);

}  // namespace platform

#endif  // PLATFORM_OS_THREAD_H_
