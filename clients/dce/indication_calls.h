// One call of the indication interface as the listener serves it: the
// in parameters (already unmarshalled by the runtime) made into DMI records,
// the front end's forwarder of that kind called with the handle, the
// sender and the records, and the records freed once it returned. The
// forwarder's status is the call's answer.
//
// Records are allocated through `dsc`; the forwarder must not keep them.
// A call whose records do not decode reaches no forwarder. No state;
// thread-safe (forwarders may run on several threads at once).
#ifndef CLIENTS_DCE_INDICATION_CALLS_H_
#define CLIENTS_DCE_INDICATION_CALLS_H_

#include <cstdint>
#include <span>

#include "dmi/dmi_api.h"
#include "platform/rpc/ndr.h"
#include "platform/rpc/rpc_status.h"

namespace dunholt {

// kRpcOk and *status the forwarder's answer (0 for an empty forwarder
// slot, as the front end answers one); the decoding's status (a fault) when
// the records do not decode, or kRpcProcnumOutOfRange for an opnum past 7.
[[nodiscard]] platform::rpc::RpcStatus DeliverIndication(uint16_t opnum,
                                                         std::span<const platform::rpc::NdrValue> wire,
                                                         const DmiIndicationCallbacks& forwarders,
                                                         DmiMemDsc* dsc, uint32_t* status);

}  // namespace dunholt

#endif  // CLIENTS_DCE_INDICATION_CALLS_H_
