// The audit entries the writer could not write (a full or refused log, a
// full disk, no event source): they are counted, never dropped silently,
// and never told as fewer than they were. The count goes three ways:
//  - to the next entry that is written, as its last insertion string
//    "N audit entries lost" (N: the losses no entry has carried yet);
//  - to "errors.log" in "mifdb" of the DMI path and to the "System" event
//    log (source kAuditLossSource), each told the losses it has not been
//    told yet: at once for a loss after a quiet kLossReportInterval, then
//    at most once in kLossReportInterval while losses go on, and at
//    Start and Flush whatever the interval. A report that does not reach
//    its place stays owed to it;
//  - to the store beside the trail (loss_store.h), synced before a loss is
//    returned, so that what was owed at a kill or power cut is told and
//    carried after the next Start.
//
// Thread-safe: one lock guards the counts; it is never held while a report
// or the store is written.
#ifndef EXTENSIONS_AUDITLOG_AUDIT_LOSSES_H_
#define EXTENSIONS_AUDITLOG_AUDIT_LOSSES_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "extensions/auditlog/loss_store.h"
#include "platform/os/sync.h"

namespace fennick {

inline constexpr const char kAuditLossSource[] = "KestrinAuditTrail";
inline constexpr const char kAuditLossLog[] = "System";
// The event id of the report in the "System" log (a warning).
inline constexpr uint32_t kEventEntriesLost = 0x80020011;
inline constexpr std::chrono::seconds kLossReportInterval{60};

// "N audit entries lost".
[[nodiscard]] std::string LossText(uint64_t lost);

// The DMI path as the service resolves it: the machine environment's
// WIN32DMIPATH in the registry, else the process's, else the default;
// trailing separators cut.
[[nodiscard]] std::string AuditDmiPath();

class CAuditLosses {
 public:
  using Clock = std::chrono::steady_clock;
  // Tells `lost` to `channel`: true when it got there. The default writes
  // "errors.log" or the System log. Tests pass their own.
  using ReportFn = bool (*)(LossChannel channel, uint64_t lost);

  // `storePath`: the durable store ("" keeps none).
  explicit CAuditLosses(ReportFn report = nullptr,
                        std::string storePath = DefaultLossStorePath())
      : report_(report), store_(std::move(storePath)) {}
  CAuditLosses(const CAuditLosses&) = delete;
  CAuditLosses& operator=(const CAuditLosses&) = delete;

  // At the library's load: takes over what the store says is owed (losses
  // of an earlier run not carried or not told) and tells it at once.
  void Start(Clock::time_point now);
  // At the library's stop: tells what is owed, whatever the interval.
  void Flush(Clock::time_point now);

  // The count an entry about to be written carries, taken from the losses
  // (nullopt: none). REQUIRES: Written or Lost follows with the outcome.
  [[nodiscard]] std::optional<uint64_t> TakeForEntry();
  // The entry was written, carrying `carried`.
  void Written(std::optional<uint64_t> carried, Clock::time_point now);
  // The entry was not written: the count it took goes back, with `lost`
  // more losses (the entries it stood for), and the store has them before
  // this returns.
  void Lost(std::optional<uint64_t> carried, Clock::time_point now, uint64_t lost = 1);

  // `n` refusals were counted for a summary entry instead of written
  // (the store has them before this returns), or their summary was
  // written or counted lost.
  void Held(uint64_t n);
  void Summed(uint64_t n);

  // Losses of this run so far (tests, statistics).
  [[nodiscard]] uint64_t total() const;

 private:
  // Tells every channel what it is owed, unless `interval` and the last
  // report is less than kLossReportInterval ago.
  void report(Clock::time_point now, bool interval);

  const ReportFn report_;
  CLossStore store_;
  mutable platform::CriticalSection lock_;
  uint64_t toCarry_ GUARDED_BY(lock_) = 0;
  std::array<uint64_t, kLossChannels> toTell_ GUARDED_BY(lock_){};
  uint64_t total_ GUARDED_BY(lock_) = 0;
  std::optional<Clock::time_point> lastReport_ GUARDED_BY(lock_);
};

}  // namespace fennick

#endif  // EXTENSIONS_AUDITLOG_AUDIT_LOSSES_H_
