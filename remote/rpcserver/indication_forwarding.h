// Forwarding of indications to remote subscribers: the server starts the
// security provider's indication forwarder (ordinal 500) and registers the
// eight senders twice (502), as ("DCE RPC", "DCE") and ("DCE", "DCE");
// stopping ends both registrations (503, which returns only when no sender
// runs) and the forwarder (501). Called under the server lock.
#ifndef REMOTE_RPCSERVER_INDICATION_FORWARDING_H_
#define REMOTE_RPCSERVER_INDICATION_FORWARDING_H_

#include <cstdint>

namespace ruddock {

inline constexpr char kForwardRpcNameLong[] = "DCE RPC";
inline constexpr char kForwardRpcName[] = "DCE";
inline constexpr char kForwardTransportName[] = "DCE";

// 0, or the failing step's status with every earlier step undone (a
// missing ordinal counts as RPCERR_OTHER).
[[nodiscard]] uint32_t StartIndicationForwarding();
void StopIndicationForwarding();

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_INDICATION_FORWARDING_H_
