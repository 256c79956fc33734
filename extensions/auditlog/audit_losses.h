// The audit entries the writer could not write (a full or refused log, a
// full disk, no event source): they are counted, never dropped silently.
// The count goes three ways:
//  - to the next entry that is written, as its last insertion string
//    "N audit entries lost" (N: the losses since the last entry that
//    carried a count);
//  - to "errors.log" in "mifdb" of the DMI path and to the "System" event
//    log (source kAuditLossSource), at most once in kLossReportInterval,
//    as the losses since the last such report.
//
// Thread-safe: one lock guards the counts; it is never held while a report
// is written.
#ifndef EXTENSIONS_AUDITLOG_AUDIT_LOSSES_H_
#define EXTENSIONS_AUDITLOG_AUDIT_LOSSES_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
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
  // Where a report goes; the default writes "errors.log" and the System
  // log. Tests pass their own.
  using ReportFn = void (*)(uint64_t lost);

  explicit CAuditLosses(ReportFn report = nullptr) : report_(report) {}
  CAuditLosses(const CAuditLosses&) = delete;
  CAuditLosses& operator=(const CAuditLosses&) = delete;

  // The count an entry about to be written carries, taken from the losses
  // (nullopt: none). REQUIRES: Written or Lost follows with the outcome.
  [[nodiscard]] std::optional<uint64_t> TakeForEntry();
  // The entry was written (with the count it took).
  void Written(Clock::time_point now);
  // The entry was not written: the count it took goes back, with one more
  // loss.
  void Lost(std::optional<uint64_t> carried, Clock::time_point now);

  // Losses so far (tests, statistics).
  [[nodiscard]] uint64_t total() const;

 private:
  // Reports the losses not reported yet, unless the last report is less
  // than kLossReportInterval ago.
  void maybeReport(Clock::time_point now);

  const ReportFn report_;
  mutable platform::CriticalSection lock_;
  uint64_t toCarry_ GUARDED_BY(lock_) = 0;     // for the next written entry
  uint64_t toReport_ GUARDED_BY(lock_) = 0;    // for the next report
  uint64_t total_ GUARDED_BY(lock_) = 0;
  std::optional<Clock::time_point> lastReport_ GUARDED_BY(lock_);
};

}  // namespace fennick

#endif  // EXTENSIONS_AUDITLOG_AUDIT_LOSSES_H_
