#include "servicelayer/runtime/server/client_limits.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

// A budget of listener time, refilled with the clock.
struct Budget {
  double ms = -1;  // -1: full (not used yet)
  Clock::time_point at;
};

// Events of one process or account in the current window.
struct EventCount {
  Clock::time_point windowStart;
  uint32_t sent = 0;
  uint32_t held = 0;
};

struct Process {
  Budget budget;
  uint32_t stallsInRow = 0;
  EventCount events;
};

std::mutex gLock;
ShmClientLimits gLimits;                 // guarded by gLock
std::map<uint32_t, Process> gProcesses;  // by pid; guarded by gLock
std::map<uint32_t, Budget> gAccountBudgets;
std::map<uint32_t, EventCount> gAccountEvents;

// What is left of `b` now. REQUIRES: gLock.
double left(Budget& b, Clock::time_point now) {
  const double full = gLimits.stallBudgetMs;
  if (b.ms < 0) {
    b.ms = full;
  } else {
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    b.ms = std::min(full, b.ms + seconds * gLimits.stallRefillPerSecondMs);
  }
  b.at = now;
  return b.ms;
}

// Starts a new window for `c` when its own has passed; what it held back
// is added to *held. REQUIRES: gLock.
void roll(EventCount& c, Clock::time_point now, uint32_t* held) {
  if (c.sent == 0 || now - c.windowStart >= std::chrono::milliseconds(gLimits.eventWindowMs)) {
    *held += c.held;
    c = EventCount{now, 0, 0};
  }
}

}  // namespace

void ShmSetClientLimitsForTest(const ShmClientLimits& limits) {
  std::lock_guard<std::mutex> g(gLock);
  gLimits = limits;
}

ShmClientLimits ShmCurrentClientLimits() {
  std::lock_guard<std::mutex> g(gLock);
  return gLimits;
}

void ShmClientLimitsReset() {
  std::lock_guard<std::mutex> g(gLock);
  gProcesses.clear();
  gAccountBudgets.clear();
  gAccountEvents.clear();
}

bool ShmClientBounded(uint32_t uid, bool ownProcess) { return uid != 0 && !ownProcess; }

uint32_t ShmStallAllowanceMs(uint32_t uid, uint32_t pid, uint32_t ms) {
  if (!ShmClientBounded(uid, false)) return ms;
  std::lock_guard<std::mutex> g(gLock);
  const auto now = Clock::now();
  const double allowed =
      std::min(left(gProcesses[pid].budget, now), left(gAccountBudgets[uid], now));
  return allowed <= 0 ? 0 : std::min(ms, static_cast<uint32_t>(allowed));
}

bool ShmStallTaken(uint32_t uid, uint32_t pid, uint32_t waitedMs, bool stalled) {
  if (!ShmClientBounded(uid, false)) return false;
  std::lock_guard<std::mutex> g(gLock);
  const auto now = Clock::now();
  Process& p = gProcesses[pid];
  Budget& account = gAccountBudgets[uid];
  p.budget.ms = std::max(0.0, left(p.budget, now) - waitedMs);
  account.ms = std::max(0.0, left(account, now) - waitedMs);
  p.stallsInRow = stalled ? p.stallsInRow + 1 : 0;
  if (p.stallsInRow < gLimits.stallsToDrop) return false;
  p.stallsInRow = 0;
  return true;
}

void ShmClientProcessEnded(uint32_t pid) {
  std::lock_guard<std::mutex> g(gLock);
  gProcesses.erase(pid);
}

void ShmClientEvent(uint32_t uid, uint32_t pid, bool ownProcess, uint32_t event,
                    const std::string& text, ShmEventReportFn report) {
  if (report == nullptr) return;
  uint32_t heldBefore = 0;
  bool send = true;
  if (ShmClientBounded(uid, ownProcess)) {
    std::lock_guard<std::mutex> g(gLock);
    const auto now = Clock::now();
    // Each window rolls over on its own; the process counts what it held
    // back, whichever share was spent.
    EventCount& process = gProcesses[pid].events;
    EventCount& account = gAccountEvents[uid];
    uint32_t ignored = 0;
    roll(process, now, &heldBefore);
    roll(account, now, &ignored);
    send = process.sent < gLimits.eventsPerWindow && account.sent < gLimits.accountEventsPerWindow;
    if (send) {
      ++process.sent;
      ++account.sent;
    } else {
      ++process.held;
    }
  }
  if (!send) return;
  if (heldBefore != 0) {
    const std::string summary = std::to_string(heldBefore) + " more events of process " +
                                std::to_string(pid) + " (account " + std::to_string(uid) +
                                ") were not logged";
    report(event, summary.c_str());
  }
  report(event, text.c_str());
}
