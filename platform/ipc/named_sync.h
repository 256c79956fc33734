// Named wait objects shared between processes: semaphores with a maximum,
// events (manual- or auto-reset) and recursive mutexes that report
// "abandoned" when their owner died, all waited on in milliseconds
// (kInfinite: without limit), alone or several at once (IpcWaitAny, which
// also takes process handles, platform/ipc/process_handle.h).
//
// The rules of named_object.h hold (placement, first-opener
// initialisation, owner checks, lifetime). Each object is two or three
// 32-bit words in its header page, one of them a futex word; a wait
// sleeps on those (futex_waitv for several), so a release wakes the
// waiter at once.
//
// Mutex. The owner word holds the owning thread's id; a waiter that finds
// no such thread any more takes the mutex over and gets kWaitAbandoned (as
// the original's abandoned mutexes: the data it guards may be half
// updated). A waiter checks the owner every kIpcOwnerCheckMs, so an owner's
// death is noticed within that time. The mutex does not use the kernel's
// robust lists: they link through the mutex memory, which a hostile member
// of the group could rewrite.
//
// Sleepers. Semaphores and mutexes count the threads that may sleep on
// them (a third header word), so a release wakes with a system call only
// when someone may be asleep. A member of the group who writes that word
// can make a wake-up be missed: a wait that counted itself there sleeps at
// most kIpcOwnerCheckMs at a time, so that costs at most that long.
//
// Thread-safe: any thread may wait on or release one handle at once.
#ifndef PLATFORM_IPC_NAMED_SYNC_H_
#define PLATFORM_IPC_NAMED_SYNC_H_

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/ipc/named_object.h"
#include "platform/os/sync.h"

namespace platform {

// Result of a wait on an abandoned mutex (kWaitAbandoned + index).
inline constexpr uint32_t kWaitAbandoned = 0x80;
// Period at which a waiter looks for a dead mutex owner or a process end.
inline constexpr uint32_t kIpcOwnerCheckMs = 100;

// Something IpcWaitAny can wait on.
class IpcWaitable {
 public:
  // Consumes the signal when there is one: kWaitObject0, kWaitAbandoned, or
  // kWaitTimeout when not signalled.
  [[nodiscard]] virtual uint32_t TryWait() = 0;
  // The futex word a waiter sleeps on and its value now; null when the
  // object has none (it is polled each kIpcOwnerCheckMs), and for objects
  // that must be polled as well (*polled set).
  [[nodiscard]] virtual std::atomic<uint32_t>* SleepWord(uint32_t* value, bool* polled) = 0;
  // The count of threads that may sleep on the object, which a release
  // reads to skip the wake-up system call when it is 0; null when the
  // object keeps none (its releases always wake).
  [[nodiscard]] virtual std::atomic<uint32_t>* SleepersWord() { return nullptr; }

  // Waits for this object alone.
  [[nodiscard]] uint32_t Wait(uint32_t ms);

 protected:
  IpcWaitable() = default;
  ~IpcWaitable() = default;
};

// Waits until one of `objects` (at most kMaxWaitObjects) is signalled and
// consumes that one only: kWaitObject0 + index (lowest index first),
// kWaitAbandoned + index, or kWaitTimeout. An object with no futex word (a
// process handle) waited on with others is looked at from the first sleep
// on, every kIpcOwnerCheckMs; alone, or with `ms` 0, at once. An empty span, too many or a null
// entry give kWaitFailed with kErrorInvalidParameter.
[[nodiscard]] uint32_t IpcWaitAny(std::span<IpcWaitable* const> objects, uint32_t ms);

class NamedSemaphore final : public NamedObject, public IpcWaitable {
 public:
  // A new semaphore starts at `initial` (at most `maximum`, which is at
  // least 1); an existing one keeps its count and maximum.
  [[nodiscard]] static bool Open(std::string_view name, uint32_t initial, uint32_t maximum,
                                 IpcDisposition disposition, const IpcOpenOptions& options,
                                 NamedSemaphore* out);

  // Adds `count`; fails with kErrorTooManyPosts (298), leaving the count,
  // when it would pass the maximum, and with 87 for a count of 0.
  // *previous (when given) gets the count before.
  [[nodiscard]] bool Release(uint32_t count = 1, uint32_t* previous = nullptr);
  // A release of one in two steps, for a releaser with something more
  // urgent to do in between: the count now (false as Release), the
  // wake-up of the sleepers later with WakeIfSignalled, which must follow.
  [[nodiscard]] bool ReleaseWithoutWake();
  // Wakes one sleeper when the count is not 0 (nobody took the unit yet).
  void WakeIfSignalled();
  // Takes every unit there is without waiting; returns how many. A count
  // above the maximum (a word someone else wrote) counts as the maximum,
  // here and in a wait.
  uint32_t Drain();
  // The creator writes the header and the maximum again (RepairHeader).
  void Repair();
  [[nodiscard]] uint32_t maximum() const { return maximum_; }

  uint32_t TryWait() override;
  std::atomic<uint32_t>* SleepWord(uint32_t* value, bool* polled) override;
  std::atomic<uint32_t>* SleepersWord() override { return sleepers_; }

 private:
  // Adds `count` to the count, as Release says, without a wake-up.
  [[nodiscard]] bool AddCount(uint32_t count, uint32_t* previous);

  std::atomic<uint32_t>* count_ = nullptr;
  std::atomic<uint32_t>* sleepers_ = nullptr;
  uint32_t maximum_ = 0;  // private copy, read once when opened
};

class NamedEvent final : public NamedObject, public IpcWaitable {
 public:
  // A new event is manual- or auto-reset as `manualReset` says and starts
  // as `initialState`; an existing one keeps its kind and state.
  [[nodiscard]] static bool Open(std::string_view name, bool manualReset, bool initialState,
                                 IpcDisposition disposition, const IpcOpenOptions& options,
                                 NamedEvent* out);
  void Set();
  void Reset();
  [[nodiscard]] bool IsSet() const;

  uint32_t TryWait() override;
  std::atomic<uint32_t>* SleepWord(uint32_t* value, bool* polled) override;

 private:
  std::atomic<uint32_t>* state_ = nullptr;
  bool manualReset_ = true;
};

class NamedMutex final : public NamedObject, public IpcWaitable {
 public:
  // A new mutex is free, or held by the calling thread when `initialOwner`.
  [[nodiscard]] static bool Open(std::string_view name, bool initialOwner,
                                 IpcDisposition disposition, const IpcOpenOptions& options,
                                 NamedMutex* out);
  // Leaves the mutex once; fails with kErrorNotOwner (288) when the calling
  // thread does not hold it.
  [[nodiscard]] bool Release();
  // True when the calling thread holds the mutex.
  [[nodiscard]] bool HeldByCaller() const;
  // The thread id the owner word holds now (0 when free). A member of the
  // group can write that word: use it as a check, not as a proof.
  [[nodiscard]] uint32_t OwnerThread() const;
  // Frees the mutex when thread `ownerThread` still holds it (the owner
  // word holds that id): for a holder that is treated as gone although it
  // (or the thread id someone wrote) still exists. Its own later Release
  // then fails with kErrorNotOwner. True when it freed it.
  bool Recover(uint32_t ownerThread);

  uint32_t TryWait() override;
  std::atomic<uint32_t>* SleepWord(uint32_t* value, bool* polled) override;
  std::atomic<uint32_t>* SleepersWord() override { return sleepers_; }

 private:
  std::atomic<uint32_t>* owner_ = nullptr;      // owning thread id, 0 when free
  std::atomic<uint32_t>* sleepers_ = nullptr;
  std::atomic<uint32_t>* recursion_ = nullptr;  // written by the owner only
};

}  // namespace platform

#endif  // PLATFORM_IPC_NAMED_SYNC_H_
