/*
 * Limits one caller's refusal entries per second with a window kept per key in one map under
 * lock_. Admit counts each refusal as written or held. TakeDue turns held counts into summaries
 * once their window is over, and forgets idle callers.
 */
#include "extensions/auditlog/refusal_limiter.h"

#include <new>

namespace fennick {

std::string RefusalSummaryText(uint64_t count, const std::string& caller) {
  return std::to_string(count) + " refusals of " + caller;
}

bool CRefusalLimiter::Admit(const std::string& key, const std::string& caller, const std::string& sid,
                            Clock::time_point now) {
  platform::CriticalSectionGuard guard(lock_);
  auto it = callers_.find(key);
  if (it == callers_.end()) {
    // A new caller past kMaxRefusalCallers, or one that cannot be stored, is admitted and is not
    // limited.
    if (callers_.size() >= kMaxRefusalCallers) return true;
    try {
      it = callers_.emplace(key, Window{now, 0, 0, caller, sid}).first;
    } catch (const std::bad_alloc&) {
      return true;
    }
  }
  Window& w = it->second;
  if (now - w.since >= kRefusalWindow && w.held == 0) {
    // A new second; a summary still due keeps the window until it is taken.
    w.since = now;
    w.written = 0;
  }
  if (w.held == 0 && w.written < kRefusalEntriesPerSecond) {
    ++w.written;
    return true;
  }
  ++w.held;
  return false;
}

std::vector<CRefusalLimiter::Summary> CRefusalLimiter::TakeDue(Clock::time_point now, bool all) {
  std::vector<Summary> due;
  platform::CriticalSectionGuard guard(lock_);
  for (auto it = callers_.begin(); it != callers_.end();) {
    Window& w = it->second;
    const bool over = now - w.since >= kRefusalWindow;
    if (w.held != 0 && (over || all)) {
      try {
        due.push_back({w.caller, w.sid, w.held});
      } catch (const std::bad_alloc&) {
        ++it;
        continue;  // told with the next
      }
      // Setting written to the limit holds every refusal of the next second for the next summary,
      // so a caller that keeps flooding gets one summary entry per TakeDue at most once a second.
      w.held = 0;
      // The summary stands for this second: the next refusal opens a new one.
      w.since = now;
      w.written = kRefusalEntriesPerSecond;
    }
    if (w.held == 0 && now - w.since >= kRefusalWindow) {
      it = callers_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

}  // namespace fennick
