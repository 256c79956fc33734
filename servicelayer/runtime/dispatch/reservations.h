// Per-component reservations: a component has at most one owner
// (a management handle) from a get, set, row or add/delete-row command's
// first step to its completion; a command of another handle waits (task
// wait state 1, key = the component).
//
// Thread-safety: under the global lock.
#ifndef SERVICELAYER_RUNTIME_DISPATCH_RESERVATIONS_H_
#define SERVICELAYER_RUNTIME_DISPATCH_RESERVATIONS_H_

#include <cstdint>

// 1: free or already `handle`'s (now owned by it); 0: owned by another;
// -1: no memory.
[[nodiscard]] int CmdIsReserved(uint32_t component, uint32_t handle);
// Releases the component when `handle` owns it, and wakes its next waiter
// (also when the component is free, so that a woken command that ends
// without taking it passes the turn on).
void CmdReleaseReservation(uint32_t component, uint32_t handle);
// Releases every reservation of `handle` and wakes their waiters.
void CmdReleaseReservationsOf(uint32_t handle);
// The owner of `component`, 0 when none.
[[nodiscard]] uint32_t CmdReservationOwner(uint32_t component);
void ReservationsReset();

#endif  // SERVICELAYER_RUNTIME_DISPATCH_RESERVATIONS_H_
