// What one account (uid) and one process may cost the service layer, so
// that a member of the users' group cannot starve the others: how many
// client identities it holds, how long the listener waits for its chunks,
// and how many events and "errors.log" lines its faults write. The bounds
// of what waits in its outboxes are the dispatcher's (outbox.h). The
// service layer's own process and root are not bounded.
//
// Waits for chunks. Each account and each process has a budget of
// listener time (kShmStallBudgetMs, refilled at kShmStallRefillPerSecondMs
// a second); the listener waits for a client's next chunk at most what is
// left of both, and what it waits is taken from them. A client whose wait
// ends without its chunk kShmStallsToDrop times in a row is dropped, and
// a process whose budget is spent gets no wait at all: the others'
// messages are not held behind it.
//
// Events. Of the events one process's clients cause, at most
// kShmClientEventsPerWindow go out in each kShmClientEventWindowMs (and at
// most kShmAccountEventsPerWindow of one account's); the others are
// counted and told in one summary line with the next event let through
// after the window: "N more events of process P (account U) were not
// logged".
//
// Thread-safety: every function may be called from any thread; the state
// has its own lock, never held across a call out.
#ifndef SERVICELAYER_RUNTIME_SERVER_CLIENT_LIMITS_H_
#define SERVICELAYER_RUNTIME_SERVER_CLIENT_LIMITS_H_

#include <cstdint>
#include <string>

inline constexpr uint32_t kShmMaxClientsPerProcess = 64;
inline constexpr uint32_t kShmMaxClientsPerAccount = 256;
inline constexpr uint32_t kShmStallBudgetMs = 20000;
inline constexpr uint32_t kShmStallRefillPerSecondMs = 100;
inline constexpr uint32_t kShmStallsToDrop = 3;
inline constexpr uint32_t kShmClientEventWindowMs = 60000;
inline constexpr uint32_t kShmClientEventsPerWindow = 10;
inline constexpr uint32_t kShmAccountEventsPerWindow = 50;

// The bounds in force; tests make them small.
struct ShmClientLimits {
  uint32_t clientsPerProcess = kShmMaxClientsPerProcess;
  uint32_t clientsPerAccount = kShmMaxClientsPerAccount;
  uint32_t stallBudgetMs = kShmStallBudgetMs;
  uint32_t stallRefillPerSecondMs = kShmStallRefillPerSecondMs;
  uint32_t stallsToDrop = kShmStallsToDrop;
  uint32_t eventWindowMs = kShmClientEventWindowMs;
  uint32_t eventsPerWindow = kShmClientEventsPerWindow;
  uint32_t accountEventsPerWindow = kShmAccountEventsPerWindow;
};
void ShmSetClientLimitsForTest(const ShmClientLimits& limits);
[[nodiscard]] ShmClientLimits ShmCurrentClientLimits();
// Forgets every budget and count (at the service layer's start).
void ShmClientLimitsReset();

// True when the account and the process are bounded (not root, not the
// service layer's own process).
[[nodiscard]] bool ShmClientBounded(uint32_t uid, bool ownProcess);

// The longest the listener may wait now for a chunk of (uid, pid), at
// most `ms`.
[[nodiscard]] uint32_t ShmStallAllowanceMs(uint32_t uid, uint32_t pid, uint32_t ms);
// The listener waited `waitedMs` for a chunk of (uid, pid); `stalled`
// when the chunk did not come. True when the process stalled
// kShmStallsToDrop times in a row (it is to be dropped).
bool ShmStallTaken(uint32_t uid, uint32_t pid, uint32_t waitedMs, bool stalled);
// The process ended: its counts go.
void ShmClientProcessEnded(uint32_t pid);

// Reports `text` through `report` unless (uid, pid) has written its share
// of this window; a summary of what was held back goes first. Unbounded
// callers are always reported.
using ShmEventReportFn = void (*)(uint32_t event, const char* text);
void ShmClientEvent(uint32_t uid, uint32_t pid, bool ownProcess, uint32_t event,
                    const std::string& text, ShmEventReportFn report);

#endif  // SERVICELAYER_RUNTIME_SERVER_CLIENT_LIMITS_H_
