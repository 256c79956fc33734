/*
 * Counts failed logins per address under one mutex. NoteFailure records each failure time and
 * starts a lockout once the failures within the window reach maxFailures. Locked reports whether
 * that lockout is still running, and NoteSuccess or Clear drop what is held. Rules and the time
 * come with each call, so tests and callers control both.
 */
#include "platform/rpc/login_limiter.h"

namespace platform::rpc::detail {
namespace {

std::chrono::milliseconds Ms(uint32_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

bool LoginLimiter::Locked(const std::string& address, const Rules& rules, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byAddress_.find(address);
  return it != byAddress_.end() && now < it->second.lockedUntil;
}

bool LoginLimiter::NoteFailure(const std::string& address, const Rules& rules, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  ForgetOld(rules, now);
  Entry& e = byAddress_[address];
  while (!e.failures.empty() && now - e.failures.front() >= Ms(rules.windowMs)) e.failures.pop_front();
  e.failures.push_back(now);
  // A failure during a running lockout is still recorded but does not extend the lockout.
  if (e.failures.size() < rules.maxFailures || now < e.lockedUntil) return false;
  e.lockedUntil = now + Ms(rules.lockoutMs);
  // Cleared so that a fresh count starts once the lockout ends.
  e.failures.clear();
  return true;
}

void LoginLimiter::NoteSuccess(const std::string& address) {
  std::lock_guard<std::mutex> lock(mu_);
  byAddress_.erase(address);
}

void LoginLimiter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  byAddress_.clear();
}

// Once a window: drops the addresses with nothing left to remember.
void LoginLimiter::ForgetOld(const Rules& rules, Clock::time_point now) {
  if (now - lastSweep_ < Ms(rules.windowMs)) return;
  lastSweep_ = now;
  for (auto it = byAddress_.begin(); it != byAddress_.end();) {
    Entry& e = it->second;
    while (!e.failures.empty() && now - e.failures.front() >= Ms(rules.windowMs)) e.failures.pop_front();
    // An address is kept while it has a failure within the window or a lockout still running.
    it = e.failures.empty() && now >= e.lockedUntil ? byAddress_.erase(it) : std::next(it);
  }
}

}  // namespace platform::rpc::detail
