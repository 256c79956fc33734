// Internal to platform/rpc: failed logins counted per client address. After
// maxFailures failures from one address within windowMs, logins from it are
// refused for lockoutMs (ServerLimits holds the three, kMaxFailedLogins and
// its neighbours the defaults). A success clears the address's failures.
// Thread-safe (one mutex); the table forgets addresses whose window and
// lockout are over, so it stays small whatever the peers do.
#ifndef PLATFORM_RPC_LOGIN_LIMITER_H_
#define PLATFORM_RPC_LOGIN_LIMITER_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/thread_annotations.h"

namespace platform::rpc::detail {

class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Rules {
    uint32_t maxFailures;
    uint32_t windowMs;
    uint32_t lockoutMs;
  };

  // Whether logins from `address` are refused now.
  [[nodiscard]] bool Locked(const std::string& address, const Rules& rules, Clock::time_point now);
  // Counts a failure; true when it starts a lockout.
  bool NoteFailure(const std::string& address, const Rules& rules, Clock::time_point now);
  void NoteSuccess(const std::string& address);
  void Clear();

 private:
  struct Entry {
    std::deque<Clock::time_point> failures;  // within the window, oldest first
    Clock::time_point lockedUntil{};
  };
  void ForgetOld(const Rules& rules, Clock::time_point now);

  std::mutex mu_;
  std::unordered_map<std::string, Entry> byAddress_;
  Clock::time_point lastSweep_{};
};

}  // namespace platform::rpc::detail

#endif  // PLATFORM_RPC_LOGIN_LIMITER_H_
