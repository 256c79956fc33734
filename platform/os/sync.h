// In-process locks and wait objects with the semantics the system's code
// expects of them: recursive critical sections, auto- and manual-reset
// events, counting semaphores with a maximum, and waits in milliseconds
// where kInfinite waits for ever.
//
// Every class here is thread-safe (that is its purpose), non-copyable and
// non-movable: threads refer to an object by address. The owner keeps an
// object alive while any thread may still enter or wait on it. Waits sleep
// on condition variables against steady-clock deadlines; nothing spins.
// Calls that fail return false (or kWaitFailed) and set the thread's
// LastError; a success leaves it alone.
#ifndef PLATFORM_OS_SYNC_H_
#define PLATFORM_OS_SYNC_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/os/win32_error.h"

namespace platform {

// Wait time meaning "for ever".
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Results of a wait. WaitAny returns kWaitObject0 + index.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// WaitAny takes at most this many objects.
inline constexpr size_t kMaxWaitObjects = 64;


// A recursive mutex: the owning thread may enter again and must leave as
// often as it entered. A CriticalSection of static storage duration is
// constant-initialised (it may be declared constinit).
class CAPABILITY("mutex") CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void Enter() ACQUIRE() { mu_.lock(); }
  void Leave() RELEASE() { mu_.unlock(); }
  // True when the section was entered without waiting (also when the caller
  // already owns it).
  [[nodiscard]] bool TryEnter() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::recursive_mutex mu_;
};

// Holds a critical section for its own lifetime.
class SCOPED_CAPABILITY CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& cs) ACQUIRE(cs) : cs_(cs) { cs_.Enter(); }
  ~CriticalSectionGuard() RELEASE() { cs_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& cs_;
};

namespace detail {
struct AnyWaiter;
}  // namespace detail

// What Event and Semaphore share: a signal state behind mu_ that a wait
// consumes, and the waiters of WaitAny to wake with it.
class Waitable {
 public:
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // Waits until the object is signalled (and consumes the signal where the
  // object's kind does) or `ms` milliseconds pass: kWaitObject0 or
  // kWaitTimeout. Wait(0) only tests.
  [[nodiscard]] uint32_t Wait(uint32_t ms);

 protected:
  Waitable() = default;
  ~Waitable() = default;

  // Consumes the signal when there is one. Called with mu_ held.
  virtual bool TryConsumeLocked() = 0;
  // Wakes waiters after the signal state changed. Called with mu_ held.
  void NotifyLocked(bool all);

  std::mutex mu_;

 private:
  friend uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t ms);

  std::condition_variable cv_;
  std::vector<detail::AnyWaiter*> anyWaiters_;  // guarded by mu_
};

// An event: Set signals it; a manual-reset event stays signalled until
// Reset and releases every waiter, an auto-reset event releases exactly one
// waiter and is non-signalled again.
class Event final : public Waitable {
 public:
  Event(bool manualReset, bool initialState)
      : manualReset_(manualReset), signalled_(initialState) {}

  void Set();
  void Reset();

 private:
  bool TryConsumeLocked() override;

  const bool manualReset_;
  bool signalled_;  // guarded by mu_
};

// A counting semaphore: a wait takes one unit, Release gives units back.
// `maximum` is raised to 1 when smaller and `initial` lowered to `maximum`
// when larger.
class Semaphore final : public Waitable {
 public:
  Semaphore(uint32_t initial, uint32_t maximum);

  // Adds `count` units. Fails with kErrorInvalidParameter for a count of 0
  // and with kErrorTooManyPosts when the count would pass the maximum; the
  // count is then unchanged. *previous (when given) receives the count
  // before the release on success and is untouched on failure.
  [[nodiscard]] bool Release(uint32_t count = 1, uint32_t* previous = nullptr);

 private:
  bool TryConsumeLocked() override;

  const uint32_t maximum_;
  uint32_t count_;  // guarded by mu_
};

// Waits until any of `objects` is signalled and consumes that one only:
// kWaitObject0 + its index (the lowest index when several are), or
// kWaitTimeout. An empty span, more than kMaxWaitObjects or a null entry
// gives kWaitFailed with kErrorInvalidParameter.
[[nodiscard]] uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t ms);

}  // namespace platform

#endif  // PLATFORM_OS_SYNC_H_
