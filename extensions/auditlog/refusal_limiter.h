// How many refusals of one caller reach the trail: at most
// kRefusalEntriesPerSecond entries a second of one caller (its account, or
// its network address when it has none); the refusals past them that
// second are counted, and told by one summary entry "N refusals of CALLER"
// once the second is over (with the next entry of anyone, or at Flush).
// So a caller that floods the service with refused requests writes a few
// entries a second and cannot rotate the entries of others out of the
// trail; every refusal is still in it, one by one or in a summary.
//
// At most kMaxRefusalCallers callers are followed at once; past them
// refusals are not limited (entries are written one by one).
// Thread-safe: one lock guards the counts.
#ifndef EXTENSIONS_AUDITLOG_REFUSAL_LIMITER_H_
#define EXTENSIONS_AUDITLOG_REFUSAL_LIMITER_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/os/sync.h"

namespace fennick {

inline constexpr uint32_t kRefusalEntriesPerSecond = 20;
inline constexpr std::chrono::seconds kRefusalWindow{1};
inline constexpr size_t kMaxRefusalCallers = 4096;

class CRefusalLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // A summary due: `count` refusals of `caller` not written one by one,
  // `sid` the caller's SID text (may be empty).
  struct Summary {
    std::string caller;
    std::string sid;
    uint64_t count = 0;
  };

  // True when a refusal of the caller `key` (its SID, else its name) now
  // is written as an entry of its own; false when it is counted for the
  // caller's summary, which names it `caller` with the SID `sid`.
  [[nodiscard]] bool Admit(const std::string& key, const std::string& caller, const std::string& sid,
                           Clock::time_point now);
  // The summaries whose second is over at `now` (all of them with `all`),
  // taken out; callers with nothing left are forgotten.
  [[nodiscard]] std::vector<Summary> TakeDue(Clock::time_point now, bool all);

 private:
  struct Window {
    Clock::time_point since;
    uint32_t written = 0;
    uint64_t held = 0;  // refusals counted for the summary
    std::string caller;
    std::string sid;
  };
  platform::CriticalSection lock_;
  std::unordered_map<std::string, Window> callers_ GUARDED_BY(lock_);
};

// "N refusals of CALLER".
[[nodiscard]] std::string RefusalSummaryText(uint64_t count, const std::string& caller);

}  // namespace fennick

#endif  // EXTENSIONS_AUDITLOG_REFUSAL_LIMITER_H_
