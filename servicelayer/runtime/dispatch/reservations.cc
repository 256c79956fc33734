#include "servicelayer/runtime/dispatch/reservations.h"

#include <algorithm>
#include <new>
#include <vector>

#include "servicelayer/runtime/tasks/task_manager.h"

namespace {

struct Reservation {
  uint32_t component;
  uint32_t owner;
};
std::vector<Reservation> gReservations;

}  // namespace

int CmdIsReserved(uint32_t component, uint32_t handle) {
  for (const Reservation& r : gReservations) {
    if (r.component == component) return r.owner == handle ? 1 : 0;
  }
  try {
    gReservations.push_back({component, handle});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 1;
}

void CmdReleaseReservation(uint32_t component, uint32_t handle) {
  auto it = std::find_if(gReservations.begin(), gReservations.end(),
                         [&](const Reservation& r) { return r.component == component; });
  // Only the owner's command releases a reservation. A command that ends
  // while the component is free (it was woken but never took it) passes
  // the turn on, so no waiter is left behind.
  if (it != gReservations.end()) {
    if (it->owner != handle) return;
    gReservations.erase(it);
  }
  (void)TmWake(kTmWaitReservation, component);
}

void CmdReleaseReservationsOf(uint32_t handle) {
  std::vector<uint32_t> released;
  for (auto it = gReservations.begin(); it != gReservations.end();) {
    if (it->owner == handle) {
      released.push_back(it->component);
      it = gReservations.erase(it);
    } else {
      ++it;
    }
  }
  for (uint32_t component : released) (void)TmWake(kTmWaitReservation, component);
}

uint32_t CmdReservationOwner(uint32_t component) {
  for (const Reservation& r : gReservations) {
    if (r.component == component) return r.owner;
  }
  return 0;
}

void ReservationsReset() { gReservations.clear(); }
