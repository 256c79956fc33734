/*
 * Plans the start and stop orders of services from their registry entries, limits recovery
 * restarts, reads those entries, waits on a service being started and fetches its last error event
 * text. PlanBoot runs Planner's depth-first visit from each auto-start entry. The marks are shared
 * across these visits, so each entry is placed or refused once, and every dependency is appended
 * before its dependent. PlanShutdown reverses a similar walk that ignores start types and
 * failures. AwaitServiceStart polls the service manager until the state settles or progress
 * stalls.
 */
#include "platform/service/service_boot.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "platform/os/eventlog.h"
#include "platform/os/registry.h"
#include "platform/os/text.h"
#include "platform/os/thread.h"
#include "platform/os/win32_error.h"
#include "platform/service/service_manager.h"
#include "platform/service/service_status.h"

namespace platform {
namespace {

// Index of the entry named `name`, without regard to case.
std::optional<size_t> findEntry(std::span<const BootEntry> entries, const std::string& name) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (EqualsNoCase(entries[i].name, name)) return i;
  }
  return std::nullopt;
}

enum class Mark { kNone, kVisiting, kDone, kFailed };

struct Planner {
  std::span<const BootEntry> entries;
  std::vector<Mark> marks;
  BootPlan plan;

  // Places entry `i` after its dependencies; false when it cannot start
  // (the refusal is recorded).
  bool visit(size_t i) {
    if (marks[i] == Mark::kDone) return true;
    if (marks[i] == Mark::kFailed) return false;
    if (marks[i] == Mark::kVisiting) return false;  // the caller records the cycle
    const BootEntry& e = entries[i];
    // A disabled entry is failed with no refusal of its own; its dependent records
    // kErrorServiceDisabled instead.
    if (e.startType == kServiceDisabled) {
      marks[i] = Mark::kFailed;
      return false;
    }
    marks[i] = Mark::kVisiting;
    // Checks run in order: missing, on the current path, disabled, failed recursively. The first
    // failing dependency ends the loop, so a service gets one refusal naming that dependency.
    for (const std::string& dep : e.dependencies) {
      std::optional<size_t> d = findEntry(entries, dep);
      uint32_t error = 0;
      if (!d) {
        error = kErrorServiceDependencyDeleted;
      } else if (marks[*d] == Mark::kVisiting) {
        error = kErrorCircularDependency;
      } else if (entries[*d].startType == kServiceDisabled) {
        error = kErrorServiceDisabled;
      } else if (!visit(*d)) {
        error = marks[*d] == Mark::kVisiting ? kErrorCircularDependency
                                              : kErrorServiceDependencyFail;
      }
      if (error != 0) {
        plan.refused.push_back({e.name, error, dep});
        marks[i] = Mark::kFailed;
        return false;
      }
    }
    // All dependencies have already been pushed, so this entry follows them in the order.
    marks[i] = Mark::kDone;
    plan.order.push_back(e.name);
    return true;
  }
};

}  // namespace

BootPlan PlanBoot(std::span<const BootEntry> entries) {
  Planner p{entries, std::vector<Mark>(entries.size(), Mark::kNone), {}};
  for (size_t i = 0; i < entries.size(); ++i) {
    // Only auto-start entries are roots; others join the order only as dependencies, and roots go
    // in the order of entries.
    if (entries[i].startType == kServiceAutoStart) (void)p.visit(i);
  }
  return p.plan;
}

std::vector<std::string> PlanShutdown(std::span<const BootEntry> entries) {
  // Depth first over the dependencies gives dependencies first; reversed,
  // each service comes before what it depends on.
  std::vector<Mark> marks(entries.size(), Mark::kNone);
  std::vector<std::string> order;
  auto visit = [&](auto&& self, size_t i) -> void {
    // Any mark but kNone returns, so a cycle's back edge is ignored and each entry is pushed once.
    if (marks[i] != Mark::kNone) return;
    marks[i] = Mark::kVisiting;
    for (const std::string& dep : entries[i].dependencies) {
      if (std::optional<size_t> d = findEntry(entries, dep)) self(self, *d);
    }
    marks[i] = Mark::kDone;
    order.push_back(entries[i].name);
  };
  for (size_t i = 0; i < entries.size(); ++i) visit(visit, i);
  // A depending on B pushes B, then A; reversed, A stops first.
  return std::vector<std::string>(order.rbegin(), order.rend());
}

bool RecoveryBudget::Allow(uint64_t nowMs) {
  // Restarts a full period old are dropped. With three allowed, restarts at 0, 1000 and 2000
  // refuse one at 3000, but at 600000 the one at 0 drops and the restart is allowed. A refusal is
  // not counted.
  while (!restarts_.empty() && nowMs - restarts_.front() >= kRecoveryResetPeriodMs) {
    restarts_.pop_front();
  }
  if (restarts_.size() >= kRecoveryMaxRestarts) return false;
  restarts_.push_back(nowMs);
  return true;
}

uint32_t ReadServiceEntries(std::vector<BootEntry>* entries,
                            std::vector<std::string>* unreadable) {
  entries->clear();
  unreadable->clear();
  RegKey key = 0;
  uint32_t rc = RegOpenKey(kRegLocalMachine, kServicesKey, kRegRead, &key);
  if (rc == kErrorFileNotFound) return kErrorSuccess;  // no service at all
  if (rc != kErrorSuccess) return rc;
  // All names are gathered and the key closed before each entry is read.
  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    char name[256];
    uint32_t cb = sizeof(name);
    rc = RegEnumKey(key, i, name, &cb);
    if (rc == kErrorNoMoreItems) break;
    if (rc != kErrorSuccess) {
      RegCloseKey(key);
      return rc;
    }
    // cb comes back as the name's length.
    names.emplace_back(name, cb);
  }
  RegCloseKey(key);
  for (const std::string& name : names) {
    ServiceConfig config;
    uint32_t erc = ReadServiceEntry(name, &config);
    // Other read errors only list the name as unreadable; the call still succeeds.
    if (erc == kErrorServiceDoesNotExist) continue;  // a key that is no service, or gone
    if (erc != kErrorSuccess) {
      unreadable->push_back(name);
      continue;
    }
    entries->push_back({name, config.startType, config.dependencies});
  }
  return kErrorSuccess;
}

uint32_t AwaitServiceStart(std::string_view name, ServiceStatus* status) {
  using Clock = std::chrono::steady_clock;
  ServiceStatus last;
  bool seen = false;
  Clock::time_point progressAt = Clock::now();
  for (;;) {
    ServiceStatus now;
    uint32_t rc = QueryServiceProcess(name, &now);
    if (rc != kErrorSuccess) return rc;
    *status = now;
    if (now.currentState == kServiceStopped) {
      // A stopped service with exit code 0 still counts as a failure, as kErrorProcessAborted.
      return now.win32ExitCode != kErrorSuccess ? now.win32ExitCode : kErrorProcessAborted;
    }
    // STOP_PENDING keeps the wait going, since it may still end in STOPPED.
    if (now.currentState != kServiceStartPending && now.currentState != kServiceStopPending) {
      return kErrorSuccess;
    }
    if (!seen || now.checkPoint != last.checkPoint || now.waitHint != last.waitHint ||
        now.currentState != last.currentState) {
      progressAt = Clock::now();
    }
    last = now;
    seen = true;
    // A wait hint of 5000 gives a bound of 30000; a hint of 60000 gives 60000.
    const auto bound = std::chrono::milliseconds(std::max(now.waitHint, kBootStartProgressMs));
    if (Clock::now() - progressAt > bound) return kErrorServiceRequestTimeout;
    SleepMs(kBootStartPollMs);
  }
}

std::string LastServiceEventText(std::string_view name, int64_t sinceTime) {
  auto fromService = [&](const std::string& source) {
    // Matches a source that starts with the name, ignoring case.
    return source.size() >= name.size() && EqualsNoCase(source.substr(0, name.size()), name);
  };
  std::vector<std::string> logs = {kDefaultEventLog};
  const std::string own = EventLogOfSource(name);
  if (!EqualsNoCase(own, kDefaultEventLog)) logs.push_back(own);
  const EventRecord* found = nullptr;
  std::vector<std::vector<EventRecord>> read;
  // Every log is read before scanning, so found points into vectors that no longer grow.
  for (const std::string& log : logs) read.push_back(EventLogRead(log));
  for (const std::vector<EventRecord>& records : read) {
    for (const EventRecord& r : records) {
      if (r.time < sinceTime || r.type != kEventError || !fromService(r.source)) continue;
      // With >=, a record of equal time met later in the scan wins.
      if (found == nullptr || r.time >= found->time) found = &r;
    }
  }
  if (found == nullptr) return {};
  std::string text = found->text;
  if (text.empty()) {
    // Without text, the insertion strings are joined with single spaces.
    for (const std::string& s : found->strings) text += (text.empty() ? "" : " ") + s;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace platform
