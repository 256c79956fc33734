/*
 * Five process-wide atomic counters with relaxed ordering, since each is read on its own and
 * guards no other data. The two registration counts go through statAdjust, which floors them at 0.
 * The others only grow until StatResetCounters.
 */
#include "servicelayer/runtime/statistics/sl_counters.h"

#include <atomic>

namespace {

std::atomic<uint32_t> gMaCount{0};
std::atomic<uint32_t> gCiCount{0};
std::atomic<uint32_t> gIndicationCount{0};
std::atomic<uint32_t> gRefusedCount{0};
std::atomic<uint32_t> gAcceptedCount{0};

// A registration count never wraps below 0: a removal without its
// registration (a double drop) leaves it at 0.
void statAdjust(std::atomic<uint32_t> &counter, int delta) {
  // Any positive delta adds exactly 1; zero or a negative delta removes 1.
  if (delta > 0) {
    counter.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint32_t now = counter.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads now, so a concurrent change is retried. The loop ends
  // without writing once the value is 0.
  while (now > 0 && !counter.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

}  // namespace

uint32_t StatGetMaCount() { return gMaCount.load(std::memory_order_relaxed); }
uint32_t StatGetCiCount() { return gCiCount.load(std::memory_order_relaxed); }
uint32_t StatGetIndicationCount() { return gIndicationCount.load(std::memory_order_relaxed); }
uint32_t StatGetRefusedCount() { return gRefusedCount.load(std::memory_order_relaxed); }
uint32_t StatGetAcceptedCount() { return gAcceptedCount.load(std::memory_order_relaxed); }

void StatCountMa(int delta) { statAdjust(gMaCount, delta); }
void StatCountCi(int delta) { statAdjust(gCiCount, delta); }
void StatCountIndication() { gIndicationCount.fetch_add(1, std::memory_order_relaxed); }
void StatCountRefused() { gRefusedCount.fetch_add(1, std::memory_order_relaxed); }
void StatCountAccepted() { gAcceptedCount.fetch_add(1, std::memory_order_relaxed); }

void StatResetCounters() {
  gMaCount = 0;
  gCiCount = 0;
  gIndicationCount = 0;
  gRefusedCount = 0;
  gAcceptedCount = 0;
}
