// The registrations made over each connection. A registration ends with
// the connection it was made on: when the runtime runs the connection
// down, its handles are unregistered on a worker thread of this library as
// DceDmiUnregister does, and audited (513). At most
// kMaxRegistrationsPerConnection live on one connection.
//
// Thread-safe: one lock guards the table; it is never held while the
// provider runs.
#ifndef REMOTE_RPCSERVER_REGISTRATIONS_H_
#define REMOTE_RPCSERVER_REGISTRATIONS_H_

#include <cstdint>

#include "dmi/dmi_api.h"

namespace ruddock {

inline constexpr uint32_t kMaxRegistrationsPerConnection = 16;

// Takes one of the connection's places for a registration in progress;
// false when every place is taken.
[[nodiscard]] bool ReserveRegistration(uint64_t connection);
// The registration in progress became `handle` (or failed: ReleaseReservation).
void CommitRegistration(uint64_t connection, DmiHandle handle);
void ReleaseReservation(uint64_t connection);
// DceDmiUnregister succeeded.
void ForgetRegistration(DmiHandle handle);
// The runtime's rundown of `connection` (its I/O thread: queues the work).
void RunDownConnection(void* managerData, uint64_t connection);
// Waits until every queued rundown has been done.
void DrainRundowns();

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_REGISTRATIONS_H_
