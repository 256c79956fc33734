#include "platform/ipc/named_sync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <utility>

#include "platform/ipc/named_object_internal.h"
#include "platform/os/thread.h"

namespace platform {

namespace {

// Word offsets of each kind in the header page.
constexpr size_t kOffSemCount = kIpcOffWords;
constexpr size_t kOffSemMaximum = kIpcOffWords + 4;
constexpr size_t kOffEventState = kIpcOffWords;
constexpr size_t kOffEventManual = kIpcOffWords + 4;
constexpr size_t kOffMutexOwner = kIpcOffWords;
constexpr size_t kOffMutexRecursion = kIpcOffWords + 4;
// Semaphores and mutexes: the threads that may be asleep on the object.
constexpr size_t kOffSleepers = kIpcOffWords + 8;

struct SemInit {
  uint32_t initial, maximum;
};
struct EventInit {
  uint32_t manual, state;
};

// The thread's id, cached by the thread layer (a mutex operation asks for
// it several times a round trip).
uint32_t callerTid() { return CurrentThreadId(); }

bool threadAlive(uint32_t tid) { return IpcProcessAlive(tid); }

timespec relative(uint32_t ms) {
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return ts;
}

using Clock = std::chrono::steady_clock;

// A wake-up of `count` sleepers on `word`, skipped when `sleepers` (null:
// not kept) says nobody may sleep there. The caller changed the word
// before with a sequentially consistent operation; a waiter counts itself
// before it reads the word (the same order), so one of the two sees the
// other.
void wakeSleepers(std::atomic<uint32_t>* word, std::atomic<uint32_t>* sleepers, int count) {
  if (sleepers != nullptr && sleepers->load(std::memory_order_seq_cst) == 0) return;
  IpcFutexWake(word, count);
}

// Counts the caller among the sleepers of each object that keeps a count,
// for as long as it lives.
class SleeperMarks {
 public:
  explicit SleeperMarks(std::span<IpcWaitable* const> objects) {
    for (IpcWaitable* o : objects) {
      std::atomic<uint32_t>* w = o->SleepersWord();
      if (w == nullptr) continue;
      w->fetch_add(1, std::memory_order_seq_cst);
      words_[n_++] = w;
    }
    // The tries and the sleep read the objects' words only after this.
    // (gcc's thread sanitizer does not model fences and warns of each; the
    // words are atomics it does model, so nothing it checks rests on this.)
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  ~SleeperMarks() {
    for (size_t i = 0; i < n_; ++i) words_[i]->fetch_sub(1, std::memory_order_relaxed);
  }
  SleeperMarks(const SleeperMarks&) = delete;
  SleeperMarks& operator=(const SleeperMarks&) = delete;
  [[nodiscard]] bool any() const { return n_ != 0; }

 private:
  std::atomic<uint32_t>* words_[kMaxWaitObjects];
  size_t n_ = 0;
};

}  // namespace

void IpcFutexWait(std::atomic<uint32_t>* word, uint32_t expected, uint32_t ms) {
  timespec ts = relative(ms);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected,
            ms == kInfinite ? nullptr : &ts, nullptr, 0);
}

void IpcFutexWake(std::atomic<uint32_t>* word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

void IpcFutexWaitAny(std::atomic<uint32_t>* const* words, const uint32_t* expected, size_t n,
                     uint32_t ms) {
  if (n == 1) {
    IpcFutexWait(words[0], expected[0], ms);
    return;
  }
  struct futex_waitv waiters[kMaxWaitObjects] = {};
  for (size_t i = 0; i < n; ++i) {
    waiters[i].val = expected[i];
    waiters[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
    waiters[i].flags = FUTEX_32;
  }
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  timespec rel = relative(ms);
  deadline.tv_sec += rel.tv_sec;
  deadline.tv_nsec += rel.tv_nsec;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  long rc = ::syscall(SYS_futex_waitv, waiters, static_cast<unsigned>(n), 0,
                      ms == kInfinite ? nullptr : &deadline, CLOCK_MONOTONIC);
  if (rc < 0 && errno == ENOSYS) {
    // An old kernel: sleep on the first word only, in slices.
    IpcFutexWait(words[0], expected[0], ms < kIpcOwnerCheckMs ? ms : kIpcOwnerCheckMs);
  }
}

uint32_t IpcWaitable::Wait(uint32_t ms) {
  IpcWaitable* self = this;
  return IpcWaitAny(std::span<IpcWaitable* const>(&self, 1), ms);
}

uint32_t IpcWaitAny(std::span<IpcWaitable* const> objects, uint32_t ms) {
  if (objects.empty() || objects.size() > kMaxWaitObjects) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  for (IpcWaitable* o : objects) {
    if (o == nullptr) {
      SetLastError(kErrorInvalidParameter);
      return kWaitFailed;
    }
  }
  // A try, before counting ourselves among the sleepers, of the leading
  // objects that keep a count of them (the others' tries are system calls,
  // made once in the loop below; stopping at the first keeps the lowest
  // index first).
  for (size_t i = 0; i < objects.size() && objects[i]->SleepersWord() != nullptr; ++i) {
    uint32_t r = objects[i]->TryWait();
    if (r == kWaitObject0 || r == kWaitAbandoned) return r + static_cast<uint32_t>(i);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  const SleeperMarks marks(objects);
  std::atomic<uint32_t>* words[kMaxWaitObjects];
  uint32_t values[kMaxWaitObjects];
  bool wordless[kMaxWaitObjects];
  for (bool first = true;; first = false) {
    // The values are read before the tries (and after counting ourselves
    // among the sleepers), so a change after a failed try makes the sleep
    // return at once.
    size_t n = 0;
    bool polled = marks.any();  // a missed wake-up costs one slice at most
    for (size_t i = 0; i < objects.size(); ++i) {
      uint32_t v = 0;
      bool p = false;
      std::atomic<uint32_t>* w = objects[i]->SleepWord(&v, &p);
      polled = polled || p || w == nullptr;
      wordless[i] = w == nullptr;
      if (w != nullptr) {
        words[n] = w;
        values[n] = v;
        ++n;
      }
    }
    // An object with no word to sleep on (a process handle) is looked at
    // from the first sleep on, not before it: the sleep looks at it every
    // kIpcOwnerCheckMs anyway, so a look before as well costs a system call
    // a wait and is earlier only for an end that came just before the
    // wait. A wait of 0 ms, or on such objects alone, looks at once.
    const bool deferWordless = first && ms != 0 && n != 0;
    for (size_t i = 0; i < objects.size(); ++i) {
      if (deferWordless && wordless[i]) continue;
      uint32_t r = objects[i]->TryWait();
      if (r == kWaitObject0 || r == kWaitAbandoned) return r + static_cast<uint32_t>(i);
    }
    uint32_t slice = kInfinite;
    if (ms != kInfinite) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return kWaitTimeout;
      slice = static_cast<uint32_t>(left.count());
    }
    if (polled && slice > kIpcOwnerCheckMs) slice = kIpcOwnerCheckMs;
    if (n == 0) {
      timespec ts = relative(slice);
      ::nanosleep(&ts, nullptr);
    } else {
      IpcFutexWaitAny(words, values, n, slice);
    }
  }
}

// Semaphore.

bool NamedSemaphore::Open(std::string_view name, uint32_t initial, uint32_t maximum,
                          IpcDisposition disposition, const IpcOpenOptions& options,
                          NamedSemaphore* out) {
  if (maximum == 0) maximum = 1;
  if (initial > maximum) initial = maximum;
  SemInit init{initial, maximum};
  NamedSemaphore s;
  if (!s.OpenObject(name, IpcKind::kSemaphore, 0, disposition, options,
                    [](uint8_t* h, const void* arg) {
                      const SemInit* si = static_cast<const SemInit*>(arg);
                      IpcWord(h, kOffSemCount)->store(si->initial, std::memory_order_relaxed);
                      IpcWord(h, kOffSemMaximum)->store(si->maximum, std::memory_order_relaxed);
                    },
                    &init)) {
    return false;
  }
  s.count_ = IpcWord(s.header(), kOffSemCount);
  s.sleepers_ = IpcWord(s.header(), kOffSleepers);
  s.maximum_ = IpcWord(s.header(), kOffSemMaximum)->load(std::memory_order_relaxed);
  if (s.maximum_ == 0) {
    SetLastError(kErrorInvalidData);
    return false;
  }
  *out = std::move(s);
  return true;
}

bool NamedSemaphore::AddCount(uint32_t count, uint32_t* previous) {
  if (count_ == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (count == 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  uint32_t c = count_->load(std::memory_order_relaxed);
  do {
    if (c > maximum_ || count > maximum_ - c) {
      SetLastError(kErrorTooManyPosts);
      return false;
    }
  } while (!count_->compare_exchange_weak(c, c + count, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  if (previous != nullptr) *previous = c;
  return true;
}

bool NamedSemaphore::Release(uint32_t count, uint32_t* previous) {
  if (!AddCount(count, previous)) return false;
  wakeSleepers(count_, sleepers_, count > INT_MAX ? INT_MAX : static_cast<int>(count));
  return true;
}

bool NamedSemaphore::ReleaseWithoutWake() { return AddCount(1, nullptr); }

void NamedSemaphore::WakeIfSignalled() {
  if (count_ == nullptr || count_->load(std::memory_order_seq_cst) == 0) return;
  wakeSleepers(count_, sleepers_, 1);
}

uint32_t NamedSemaphore::Drain() {
  if (count_ == nullptr) return 0;
  const uint32_t c = count_->exchange(0, std::memory_order_acquire);
  return c > maximum_ ? maximum_ : c;
}

void NamedSemaphore::Repair() {
  if (count_ == nullptr || !created()) return;
  RepairHeader();
  IpcWord(header(), kOffSemMaximum)->store(maximum_, std::memory_order_relaxed);
}

uint32_t NamedSemaphore::TryWait() {
  if (count_ == nullptr) return kWaitFailed;
  uint32_t c = count_->load(std::memory_order_relaxed);
  while (c != 0) {
    // A count above the maximum (written by someone else) counts as the
    // maximum, so it gives at most that many wake-ups.
    const uint32_t next = (c > maximum_ ? maximum_ : c) - 1;
    if (count_->compare_exchange_weak(c, next, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return kWaitObject0;
    }
  }
  return kWaitTimeout;
}

std::atomic<uint32_t>* NamedSemaphore::SleepWord(uint32_t* value, bool* polled) {
  *value = 0;
  return count_;
}

// Event.

bool NamedEvent::Open(std::string_view name, bool manualReset, bool initialState,
                      IpcDisposition disposition, const IpcOpenOptions& options, NamedEvent* out) {
  EventInit init{manualReset ? 1u : 0u, initialState ? 1u : 0u};
  NamedEvent e;
  if (!e.OpenObject(name, IpcKind::kEvent, 0, disposition, options,
                    [](uint8_t* h, const void* arg) {
                      const EventInit* ei = static_cast<const EventInit*>(arg);
                      IpcWord(h, kOffEventState)->store(ei->state, std::memory_order_relaxed);
                      IpcWord(h, kOffEventManual)->store(ei->manual, std::memory_order_relaxed);
                    },
                    &init)) {
    return false;
  }
  e.state_ = IpcWord(e.header(), kOffEventState);
  e.manualReset_ = IpcWord(e.header(), kOffEventManual)->load(std::memory_order_relaxed) != 0;
  *out = std::move(e);
  return true;
}

void NamedEvent::Set() {
  if (state_ == nullptr) return;
  state_->store(1, std::memory_order_release);
  IpcFutexWake(state_, INT_MAX);
}

void NamedEvent::Reset() {
  if (state_ != nullptr) state_->store(0, std::memory_order_release);
}

bool NamedEvent::IsSet() const {
  return state_ != nullptr && state_->load(std::memory_order_acquire) != 0;
}

uint32_t NamedEvent::TryWait() {
  if (state_ == nullptr) return kWaitFailed;
  if (manualReset_) return state_->load(std::memory_order_acquire) != 0 ? kWaitObject0 : kWaitTimeout;
  uint32_t expected = 1;
  return state_->compare_exchange_strong(expected, 0, std::memory_order_acquire)
             ? kWaitObject0
             : kWaitTimeout;
}

std::atomic<uint32_t>* NamedEvent::SleepWord(uint32_t* value, bool* polled) {
  *value = 0;
  return state_;
}

// Mutex.

bool NamedMutex::Open(std::string_view name, bool initialOwner, IpcDisposition disposition,
                      const IpcOpenOptions& options, NamedMutex* out) {
  const uint32_t owner = initialOwner ? callerTid() : 0;
  NamedMutex m;
  if (!m.OpenObject(name, IpcKind::kMutex, 0, disposition, options,
                    [](uint8_t* h, const void* arg) {
                      uint32_t o = *static_cast<const uint32_t*>(arg);
                      IpcWord(h, kOffMutexOwner)->store(o, std::memory_order_relaxed);
                      IpcWord(h, kOffMutexRecursion)->store(o != 0 ? 1 : 0,
                                                            std::memory_order_relaxed);
                    },
                    &owner)) {
    return false;
  }
  m.owner_ = IpcWord(m.header(), kOffMutexOwner);
  m.recursion_ = IpcWord(m.header(), kOffMutexRecursion);
  m.sleepers_ = IpcWord(m.header(), kOffSleepers);
  *out = std::move(m);
  return true;
}

bool NamedMutex::HeldByCaller() const {
  return owner_ != nullptr && owner_->load(std::memory_order_acquire) == callerTid();
}

uint32_t NamedMutex::OwnerThread() const {
  return owner_ != nullptr ? owner_->load(std::memory_order_acquire) : 0;
}

bool NamedMutex::Release() {
  if (owner_ == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (owner_->load(std::memory_order_relaxed) != callerTid()) {
    SetLastError(kErrorNotOwner);
    return false;
  }
  uint32_t r = recursion_->load(std::memory_order_relaxed);
  if (r > 1) {
    recursion_->store(r - 1, std::memory_order_relaxed);
    return true;
  }
  recursion_->store(0, std::memory_order_relaxed);
  owner_->store(0, std::memory_order_seq_cst);
  wakeSleepers(owner_, sleepers_, 1);
  return true;
}

bool NamedMutex::Recover(uint32_t ownerThread) {
  if (owner_ == nullptr || ownerThread == 0) return false;
  uint32_t expected = ownerThread;
  if (!owner_->compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
  recursion_->store(0, std::memory_order_relaxed);
  IpcFutexWake(owner_, INT_MAX);
  return true;
}

uint32_t NamedMutex::TryWait() {
  if (owner_ == nullptr) return kWaitFailed;
  const uint32_t self = callerTid();
  uint32_t w = owner_->load(std::memory_order_acquire);
  if (w == self) {
    recursion_->fetch_add(1, std::memory_order_relaxed);
    return kWaitObject0;
  }
  if (w == 0) {
    if (owner_->compare_exchange_strong(w, self, std::memory_order_acquire)) {
      recursion_->store(1, std::memory_order_relaxed);
      return kWaitObject0;
    }
    return kWaitTimeout;
  }
  if (!threadAlive(w) && owner_->compare_exchange_strong(w, self, std::memory_order_acquire)) {
    recursion_->store(1, std::memory_order_relaxed);
    return kWaitAbandoned;
  }
  return kWaitTimeout;
}

std::atomic<uint32_t>* NamedMutex::SleepWord(uint32_t* value, bool* polled) {
  if (owner_ == nullptr) return nullptr;
  *value = owner_->load(std::memory_order_acquire);
  // A held mutex is looked at again every kIpcOwnerCheckMs for its owner's
  // death, which wakes nobody.
  *polled = *value != 0;
  return owner_;
}

}  // namespace platform
