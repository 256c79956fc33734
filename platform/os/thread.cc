/*
 * Wraps std::thread with a manual-reset Event that the thread sets after its body returns, so Join
 * can wait with a time-out before the blocking join. A Thread never joins on its own: destruction,
 * move-assignment over a running thread and Detach all detach it. CurrentThreadId caches the
 * kernel thread id per thread and fetches it again after fork.
 */
#include "platform/os/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "platform/os/win32_error.h"

namespace platform {

Thread::~Thread() { Detach(); }

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would call std::terminate.
    Detach();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

bool Thread::Start(std::function<void()> body) {
  if (thread_.joinable() || !body) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // Shared with the lambda, so the event outlives this object after a detach.
  auto done = std::make_shared<Event>(/*manualReset=*/true, /*initialState=*/false);
  try {
    thread_ = std::thread([body = std::move(body), done] {
      body();
      done->Set();
    });
  } catch (const std::system_error&) {
    SetLastError(kErrorNotEnoughMemory);
    return false;
  }
  done_ = std::move(done);
  return true;
}

bool Thread::Join(uint32_t ms) {
  if (!thread_.joinable()) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  // On time-out the thread stays joinable and Join may be called again.
  if (done_->Wait(ms) != kWaitObject0) {
    SetLastError(kErrorWaitTimeout);
    return false;
  }
  // The body has returned; only the thread's exit remains.
  thread_.join();
  done_.reset();
  return true;
}

void Thread::Detach() {
  if (thread_.joinable()) thread_.detach();
  done_.reset();
}

namespace {

// Bumped in every child made by fork: the one thread a child has carries
// the parent thread's cached id, which is no longer its own.
std::atomic<uint32_t> gForkGeneration{0};

void BumpForkGeneration() { gForkGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint32_t CurrentThreadId() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, BumpForkGeneration) == 0;
  (void)registered;
  struct Cached {
    // The fork counter starts at 0, so the first call on each thread fetches the id.
    uint32_t generation = ~0u;
    uint32_t id = 0;
  };
  thread_local Cached cached;
  const uint32_t generation = gForkGeneration.load(std::memory_order_relaxed);
  if (cached.generation != generation) {
    cached.id = static_cast<uint32_t>(gettid());
    cached.generation = generation;
  }
  return cached.id;
}

void SleepMs(uint32_t ms) {
  if (ms == 0) {
    // Zero gives up the rest of the time slice rather than sleeping.
    std::this_thread::yield();
    return;
  }
  if (ms == kInfinite) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform
