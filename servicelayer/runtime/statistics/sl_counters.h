// The command side's counters that the statistics block publishes: the
// registered management applications and component instrumentations, the
// indications delivered, and the client commands refused and accepted by
// the command entry. Each starts at 0 when the service layer starts (and
// after StatResetCounters).
//
// The registrations count with StatCountMa/StatCountCi (+1 on a
// registration, -1 on a removal; never below 0), MaBroadcastIndication with
// StatCountIndication once per delivery whatever the number of receivers,
// and the command entry with StatCountRefused or StatCountAccepted exactly
// once for every command that reaches its checks.
//
// Thread-safety: the counters are atomics. Writers hold the global lock;
// the statistics thread reads them without it.
#ifndef SERVICELAYER_RUNTIME_STATISTICS_SL_COUNTERS_H_
#define SERVICELAYER_RUNTIME_STATISTICS_SL_COUNTERS_H_

#include <cstdint>

[[nodiscard]] uint32_t StatGetMaCount();
[[nodiscard]] uint32_t StatGetCiCount();
[[nodiscard]] uint32_t StatGetIndicationCount();
[[nodiscard]] uint32_t StatGetRefusedCount();
[[nodiscard]] uint32_t StatGetAcceptedCount();

// delta is +1 or -1.
void StatCountMa(int delta);
void StatCountCi(int delta);
void StatCountIndication();
void StatCountRefused();
void StatCountAccepted();

// Back to 0 (start of the core, tests).
void StatResetCounters();

#endif  // SERVICELAYER_RUNTIME_STATISTICS_SL_COUNTERS_H_
