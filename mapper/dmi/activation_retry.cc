// CActivationRetry: one thread that waits for a request, pauses, and runs
// the activation.
#include "mapper/dmi/activation_retry.h"

#include <chrono>
#include <utility>

CActivationRetry::CActivationRetry(std::function<void()> activate, uint32_t pauseMs)
    : activate_(std::move(activate)), pauseMs_(pauseMs) {}

CActivationRetry::~CActivationRetry() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting stop_ under the lock ends either wait in run, so the join below waits only for an
    // activation already running.
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) (void)thread_.Join();
}

bool CActivationRetry::Request() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_) return false;
  if (!started_) {
    // The thread starts at the first request; if that fails, started_ stays false and a later
    // request tries again.
    if (!thread_.Start([this] { run(); })) return false;
    started_ = true;
  }
  if (!pending_) {
    pending_ = true;
    wake_.notify_all();
  }
  return true;
}

bool CActivationRetry::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_;
}

void CActivationRetry::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    wake_.wait(lock, [this] { return stop_ || pending_; });
    if (stop_) break;
    // A stop during the pause ends the thread without running the activation.
    if (wake_.wait_for(lock, std::chrono::milliseconds(pauseMs_), [this] { return stop_; })) break;
    pending_ = false;
    // Unlocked while activating: a Request arriving now sets pending_ again, so one more
    // activation follows.
    lock.unlock();
    activate_();
    lock.lock();
  }
}
