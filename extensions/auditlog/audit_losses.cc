/*
 * Counts the audit entries that could not be written and tells that count to the next written
 * entry, to errors.log and to the System event log. Each loss goes both into the durable store and
 * into in-memory counters: toCarry_ for the next entry and toTell_ for each report channel. A
 * writer calls TakeForEntry, then Written or Lost with what it took. Start takes over what an
 * earlier run left in the store, and report puts back any count whose report failed. The store is
 * changed only outside the lock.
 */
#include "extensions/auditlog/audit_losses.h"

#include <string_view>
#include <vector>

#include "platform/os/env.h"
#include "platform/os/eventlog.h"
#include "platform/os/file.h"
#include "platform/os/registry.h"

namespace fennick {
namespace {

constexpr const char kDmiPathVariable[] = "WIN32DMIPATH";
constexpr const char kDefaultDmiPath[] = "/opt/dmi/win32";
constexpr const char kEnvironmentKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr const char kLossSourceKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\KestrinAuditTrail";
constexpr const char kMessageLibrary[] = "KestrinAudit.dll";
// The service's own error log is private to its account.
constexpr uint32_t kErrorLogMode = 0600;

// Opens the file for appending on each report. The result is true only when the whole line,
// newline included, was written, so a short write leaves the count owed to this channel.
bool tellErrorsLog(const std::string& text) {
  const std::string errorsLog = AuditDmiPath() + "/mifdb/errors.log";
  platform::UniqueFile log(platform::FileOpenAppend(errorsLog, kErrorLogMode));
  if (!log.valid()) return false;
  const std::string line = text + "\n";
  return platform::FileWrite(log.get(), line.data(), line.size()) ==
         static_cast<int64_t>(line.size());
}

// The source of the reports, registered under the System log on first need
// (a report from an unregistered source would go to "Application").
void registerLossSource() {
  // A present EventMessageFile value counts as registered. The registration's result is not
  // checked, and the report is tried either way.
  if (!platform::RegGetString(platform::kRegLocalMachine, kLossSourceKey,
                              platform::kEventMessageFileValue)) {
    (void)platform::EventLogRegisterSource(kAuditLossLog, kAuditLossSource, kMessageLibrary);
  }
}

bool tellSystemLog(const std::string& text) {
  registerLossSource();
  const std::vector<std::string> strings = {text};
  // Sends one insertion string with no category and no user SID; a return of 0 means the warning
  // was logged.
  return platform::EventLogReport(kAuditLossSource, platform::kEventWarning, 0, kEventEntriesLost,
                                  "", strings) == 0;
}

bool reportLosses(LossChannel channel, uint64_t lost) {
  const std::string text = LossText(lost);
  // Any channel other than kLossErrorsLog goes to the System log.
  return channel == kLossErrorsLog ? tellErrorsLog(text) : tellSystemLog(text);
}

}  // namespace

std::string LossText(uint64_t lost) { return std::to_string(lost) + " audit entries lost"; }

std::string AuditDmiPath() {
  std::optional<std::string> path =
      platform::RegGetString(platform::kRegLocalMachine, kEnvironmentKey, kDmiPathVariable);
  // An empty value counts as unset, so an empty registry value falls back to the process
  // environment and then to kDefaultDmiPath.
  if (!path || path->empty()) path = platform::GetEnv(kDmiPathVariable);
  std::string p = path && !path->empty() ? *path : std::string(kDefaultDmiPath);
  // Strips trailing slashes, backslashes, spaces and tabs but keeps the first character:
  // "/opt/dmi/ " becomes "/opt/dmi", and "/" stays "/".
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\' || p.back() == ' ' ||
                          p.back() == '\t')) {
    p.pop_back();
  }
  return p;
}

void CAuditLosses::Start(Clock::time_point now) {
  // Registered while there is room for it, before any loss.
  if (report_ == nullptr) registerLossSource();
  const LossCounts owed = store_.Load();
  // Refusals whose summary an earlier run did not write are lost entries.
  const uint64_t unsummed = owed.unsummed;
  // In the store these refusals move from unsummed to lost. The change adds n to the first count
  // and to every untold count, and takes n off unsummed, so a later Start does not take them over
  // again.
  if (unsummed != 0) {
    const auto n = static_cast<int64_t>(unsummed);
    LossChange change{n, {}, -n};
    change.untold.fill(n);
    (void)store_.Add(change);
  }
  {
    platform::CriticalSectionGuard guard(lock_);
    toCarry_ += owed.uncarried + unsummed;
    for (size_t i = 0; i < kLossChannels; ++i) toTell_[i] += owed.untold[i] + unsummed;
  }
  report(now, false);
}

// Held and Summed change only the store's unsummed count, not the in-memory counters.
void CAuditLosses::Held(uint64_t n) {
  LossChange change;
  change.unsummed = static_cast<int64_t>(n);
  (void)store_.Add(change);
}

void CAuditLosses::Summed(uint64_t n) {
  LossChange change;
  change.unsummed = -static_cast<int64_t>(n);
  (void)store_.Add(change);
}

void CAuditLosses::Flush(Clock::time_point now) { report(now, false); }

// Hands over the whole carry count and zeroes it, so of two overlapping entries only one carries
// it and the other gets nullopt.
std::optional<uint64_t> CAuditLosses::TakeForEntry() {
  platform::CriticalSectionGuard guard(lock_);
  if (toCarry_ == 0) return std::nullopt;
  const uint64_t n = toCarry_;
  toCarry_ = 0;
  return n;
}

void CAuditLosses::Written(std::optional<uint64_t> carried, Clock::time_point now) {
  // A kill before this change makes the next run carry the count again:
  // told twice, never less.
  if (carried) (void)store_.Add(LossChange{-static_cast<int64_t>(*carried), {}});
  report(now, true);
}

void CAuditLosses::Lost(std::optional<uint64_t> carried, Clock::time_point now, uint64_t lost) {
  {
    platform::CriticalSectionGuard guard(lock_);
    // The taken count goes back to memory without a store change, because the store drops it only
    // in Written. For example, carried 3 and lost 1 grow toCarry_ by 4 but the store's counts by
    // only 1.
    toCarry_ += carried.value_or(0) + lost;
    for (uint64_t& n : toTell_) n += lost;
    total_ += lost;
  }
  const auto n = static_cast<int64_t>(lost);
  LossChange change{n, {}};
  change.untold.fill(n);
  (void)store_.Add(change);
  report(now, true);
}

uint64_t CAuditLosses::total() const {
  platform::CriticalSectionGuard guard(lock_);
  return total_;
}

void CAuditLosses::report(Clock::time_point now, bool interval) {
  std::array<uint64_t, kLossChannels> owed{};
  {
    platform::CriticalSectionGuard guard(lock_);
    // Returns at once when nothing is owed. The first report of a run is never throttled, because
    // lastReport_ is still empty.
    if (toTell_ == owed) return;
    if (interval && lastReport_ && now - *lastReport_ < kLossReportInterval) return;
    // Taking and zeroing the counts under the lock keeps an overlapping report from telling them
    // again. lastReport_ is set before telling, so a failed report also starts a new interval.
    owed = toTell_;
    toTell_.fill(0);
    lastReport_ = now;
  }
  LossChange told;
  for (size_t i = 0; i < kLossChannels; ++i) {
    if (owed[i] == 0) continue;
    const auto channel = static_cast<LossChannel>(i);
    if ((report_ != nullptr ? report_ : reportLosses)(channel, owed[i])) {
      told.untold[i] = -static_cast<int64_t>(owed[i]);
    } else {
      // Still owed: told with the next report.
      platform::CriticalSectionGuard guard(lock_);
      toTell_[i] += owed[i];
    }
  }
  // A kill before this change makes the next run tell it again.
  if (told.untold != LossChange{}.untold) (void)store_.Add(told);
}

}  // namespace fennick
