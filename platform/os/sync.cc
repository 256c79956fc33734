#include "platform/os/sync.h"

#include <algorithm>
#include <chrono>

#include "platform/os/win32_error.h"

namespace platform {

namespace detail {
// One WaitAny call, registered with every object it waits on. Lock order:
// an object's mu_ before a waiter's mu; WaitAny never holds mu while it
// takes an object's lock.
struct AnyWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // guarded by mu
};
}  // namespace detail

namespace {
std::chrono::steady_clock::time_point Deadline(uint32_t ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}
}  // namespace

uint32_t Waitable::Wait(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mu_);
  auto consumed = [this] { return TryConsumeLocked(); };
  if (ms == kInfinite) {
    cv_.wait(lock, consumed);
    return kWaitObject0;
  }
  // A zero time-out only tests the object: no trip through the condition
  // variable's timed wait.
  if (ms == 0) return consumed() ? kWaitObject0 : kWaitTimeout;
  return cv_.wait_until(lock, Deadline(ms), consumed) ? kWaitObject0 : kWaitTimeout;
}

void Waitable::NotifyLocked(bool all) {
  if (all) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
  for (detail::AnyWaiter* w : anyWaiters_) {
    std::lock_guard<std::mutex> lock(w->mu);
    w->woken = true;
    w->cv.notify_one();
  }
}

void Event::Set() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = true;
  NotifyLocked(manualReset_);
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  signalled_ = false;
}

bool Event::TryConsumeLocked() {
  if (!signalled_) return false;
  if (!manualReset_) signalled_ = false;
  return true;
}

Semaphore::Semaphore(uint32_t initial, uint32_t maximum)
    : maximum_(std::max<uint32_t>(maximum, 1)), count_(std::min(initial, maximum_)) {}

bool Semaphore::Release(uint32_t count, uint32_t* previous) {
  if (count == 0) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (count > maximum_ - count_) {
    SetLastError(kErrorTooManyPosts);
    return false;
  }
  if (previous != nullptr) *previous = count_;
  count_ += count;
  NotifyLocked(count > 1);
  return true;
}

bool Semaphore::TryConsumeLocked() {
  if (count_ == 0) return false;
  --count_;
  return true;
}

uint32_t WaitAny(std::span<Waitable* const> objects, uint32_t ms) {
  if (objects.empty() || objects.size() > kMaxWaitObjects ||
      std::find(objects.begin(), objects.end(), nullptr) != objects.end()) {
    SetLastError(kErrorInvalidParameter);
    return kWaitFailed;
  }
  const auto deadline = Deadline(ms == kInfinite ? 0 : ms);
  detail::AnyWaiter waiter;
  for (;;) {
    // Testing and registering under each object's lock means a signal that
    // comes after the test always finds the waiter.
    size_t registered = 0;
    size_t signalled = objects.size();
    for (size_t i = 0; i < objects.size(); ++i) {
      std::lock_guard<std::mutex> lock(objects[i]->mu_);
      if (objects[i]->TryConsumeLocked()) {
        signalled = i;
        break;
      }
      objects[i]->anyWaiters_.push_back(&waiter);
      ++registered;
    }
    bool timedOut = false;
    if (signalled == objects.size()) {
      std::unique_lock<std::mutex> lock(waiter.mu);
      auto woken = [&waiter] { return waiter.woken; };
      if (ms == kInfinite) {
        waiter.cv.wait(lock, woken);
      } else {
        timedOut = !waiter.cv.wait_until(lock, deadline, woken);
      }
      waiter.woken = false;
    }
    for (size_t i = 0; i < registered; ++i) {
      std::lock_guard<std::mutex> lock(objects[i]->mu_);
      std::erase(objects[i]->anyWaiters_, &waiter);
    }
    if (signalled != objects.size()) return kWaitObject0 + static_cast<uint32_t>(signalled);
    if (timedOut) return kWaitTimeout;
  }
}

}  // namespace platform
