// What the service manager does at the machine's start and stop: the order
// in which services start (each after the services it depends on) and stop
// (each before the services it depends on), worked out from their entries.
//
// PlanBoot takes every service whose Start is automatic (2) and, before it,
// the services named in its DependOnService (whatever their start type),
// recursively. A service that cannot start because a dependency is missing
// (1075), disabled (1058) or part of a dependency cycle (1059) is left out
// with that error, and so is every service that depends on it (1068). Names
// compare without regard to ASCII case; the order among services that do not
// depend on each other is the order of `entries`.
//
// PlanShutdown gives every service of `entries` so that a service comes
// before every service it depends on; services in a cycle keep their order.
//
// Recovery: a service that ends without reporting STOPPED (it crashed or
// was killed) is started again kRecoveryRestartDelayMs later, at most
// kRecoveryMaxRestarts times within kRecoveryResetPeriodMs; after that it is
// left stopped and reported. A service that reports STOPPED, with any exit
// code, ended on purpose and is left alone. RecoveryBudget keeps that count
// for one service.
//
// A start is done when the service leaves START_PENDING: AwaitServiceStart
// waits for that, as long as the service shows progress (its check point,
// wait hint or state changes) at least every max(its wait hint,
// kBootStartProgressMs). LastServiceEventText gives the service's own words
// for a failed start: the text of the last error event its source wrote
// since the start (a source that is the service's name, or begins with it,
// as "KestrinService" does for "Kestrin").
//
// PlanBoot and PlanShutdown are pure functions; ReadServiceEntries reads the
// registry and is thread-safe as the registry stand-in is, AwaitServiceStart
// and LastServiceEventText as the service manager and the event log are.
// RecoveryBudget is not thread-safe.
#ifndef PLATFORM_SERVICE_SERVICE_BOOT_H_
#define PLATFORM_SERVICE_SERVICE_BOOT_H_

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/service_status.h"

namespace platform {

struct BootEntry {
  std::string name;
  uint32_t startType = 3;
  std::vector<std::string> dependencies;
};

struct BootRefusal {
  std::string name;
  uint32_t error = 0;       // 1058, 1059, 1068 or 1075
  std::string dependency;   // the dependency that caused it
};

struct BootPlan {
  std::vector<std::string> order;     // start order
  std::vector<BootRefusal> refused;   // services left out, and why
};

inline constexpr uint32_t kRecoveryRestartDelayMs = 1000;
inline constexpr uint32_t kRecoveryMaxRestarts = 3;
inline constexpr uint32_t kRecoveryResetPeriodMs = 600000;
// How often the boot watch looks at the services it started.
inline constexpr uint32_t kBootWatchIntervalMs = 500;
// How long a starting service may go without progress, unless its wait hint
// is longer, and how often a start is looked at.
inline constexpr uint32_t kBootStartProgressMs = 30000;
inline constexpr uint32_t kBootStartPollMs = 50;

class RecoveryBudget {
 public:
  // True when one more restart at `nowMs` (a monotonic clock) is allowed;
  // it is then counted.
  [[nodiscard]] bool Allow(uint64_t nowMs);

 private:
  std::deque<uint64_t> restarts_;  // times of the restarts within the period
};

[[nodiscard]] BootPlan PlanBoot(std::span<const BootEntry> entries);
[[nodiscard]] std::vector<std::string> PlanShutdown(std::span<const BootEntry> entries);

// Every service entry of the registry, in the registry's order of subkeys.
// An entry that does not read (damaged ImagePath) is named in *unreadable.
// Returns a Win32 error number; *entries is empty on failure.
[[nodiscard]] uint32_t ReadServiceEntries(std::vector<BootEntry>* entries,
                                          std::vector<std::string>* unreadable);

// Waits until the service `name`, just started, has left START_PENDING.
// Returns 0 when it runs (any state but STOPPED), its exit code when it
// stopped (1066 with its own code in *status, 1067 when it ended without
// one), 1053 when it made no progress within the bound. *status is the last
// status seen.
[[nodiscard]] uint32_t AwaitServiceStart(std::string_view name, ServiceStatus* status);

// The text of the last error event of `name`'s source written at or after
// `sinceTime` (seconds since 1970), in its log or "Application"; "" when
// there is none.
[[nodiscard]] std::string LastServiceEventText(std::string_view name, int64_t sinceTime);

}  // namespace platform

#endif  // PLATFORM_SERVICE_SERVICE_BOOT_H_
