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

void reportLosses(uint64_t lost) {
  const std::string text = LossText(lost);
  const std::string errorsLog = AuditDmiPath() + "/mifdb/errors.log";
  if (platform::UniqueFile log(platform::FileOpenAppend(errorsLog, kErrorLogMode)); log.valid()) {
    const std::string line = text + "\n";
    (void)platform::FileWrite(log.get(), line.data(), line.size());
  }
  if (!platform::RegGetString(platform::kRegLocalMachine, kLossSourceKey,
                              platform::kEventMessageFileValue)) {
    (void)platform::EventLogRegisterSource(kAuditLossLog, kAuditLossSource, kMessageLibrary);
  }
  const std::vector<std::string> strings = {text};
  (void)platform::EventLogReport(kAuditLossSource, platform::kEventWarning, 0, kEventEntriesLost,
                                 "", strings);
}

}  // namespace

std::string LossText(uint64_t lost) { return std::to_string(lost) + " audit entries lost"; }

std::string AuditDmiPath() {
  std::optional<std::string> path =
      platform::RegGetString(platform::kRegLocalMachine, kEnvironmentKey, kDmiPathVariable);
  if (!path || path->empty()) path = platform::GetEnv(kDmiPathVariable);
  std::string p = path && !path->empty() ? *path : std::string(kDefaultDmiPath);
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\' || p.back() == ' ' ||
                          p.back() == '\t')) {
    p.pop_back();
  }
  return p;
}

std::optional<uint64_t> CAuditLosses::TakeForEntry() {
  platform::CriticalSectionGuard guard(lock_);
  if (toCarry_ == 0) return std::nullopt;
  const uint64_t n = toCarry_;
  toCarry_ = 0;
  return n;
}

void CAuditLosses::Written(Clock::time_point now) { maybeReport(now); }

void CAuditLosses::Lost(std::optional<uint64_t> carried, Clock::time_point now) {
  {
    platform::CriticalSectionGuard guard(lock_);
    toCarry_ += carried.value_or(0) + 1;
    ++toReport_;
    ++total_;
  }
  maybeReport(now);
}

uint64_t CAuditLosses::total() const {
  platform::CriticalSectionGuard guard(lock_);
  return total_;
}

void CAuditLosses::maybeReport(Clock::time_point now) {
  uint64_t n = 0;
  {
    platform::CriticalSectionGuard guard(lock_);
    if (toReport_ == 0) return;
    if (lastReport_ && now - *lastReport_ < kLossReportInterval) return;
    n = toReport_;
    toReport_ = 0;
    lastReport_ = now;
  }
  (report_ != nullptr ? report_ : reportLosses)(n);
}

}  // namespace fennick
