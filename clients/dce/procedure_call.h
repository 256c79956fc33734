// One procedure of the management interface called through a binding, with
// the checks that come before anything is sent and the building of the
// caller's records from the reply.
//
// Refused with RPCERR_BAD_BINDING before sending: a null record where the
// interface has a reference (every record parameter but the keyList of
// opnums 6, 19 and 20), an enumeration above 0x7FFF, a DmiDataUnion type
// outside 1, 2, 3, 5, 6, 7, 8, 11 anywhere in the records, or any other
// record the wire cannot carry. A reply that does not decode answers
// RPCERR_OTHER with nothing allocated; a failure of the runtime answers
// MapRpcStatus of its status.
//
// Out records are deep copies through `dsc` (null: the process default),
// left in the out fields of `args` whenever the reply decoded, with the
// procedure's status whatever it is (as the local transport answers: a
// list with 2, the compiler's messages with 527); null otherwise.
//
// No state of its own; thread-safe for distinct bindings.
#ifndef CLIENTS_DCE_PROCEDURE_CALL_H_
#define CLIENTS_DCE_PROCEDURE_CALL_H_

#include <cstdint>
#include <span>

#include "clients/dmirpc/call_args.h"

namespace platform::rpc {
struct RpcBinding;
}

namespace dunholt {

// The procedure's status; see above. REQUIRES: opnum < 23.
[[nodiscard]] uint32_t CallProcedure(platform::rpc::RpcBinding* binding, uint16_t opnum,
                                     dmirpc::DmiRpcArgs* args, DmiMemDsc* dsc);

// The reply half alone: `stub` as the reply of `opnum` decoded into
// records through `dsc` (the fuzz target's entry). 0 and the out fields,
// or RPCERR_OTHER with nothing allocated; *status the procedure's status.
[[nodiscard]] uint32_t DecodeReply(uint16_t opnum, std::span<const uint8_t> stub, DmiMemDsc* dsc,
                                   dmirpc::DmiRpcArgs* args, uint32_t* status);

// True when the in records of `args` may be sent as procedure `opnum`.
[[nodiscard]] bool CanSend(uint16_t opnum, const dmirpc::DmiRpcArgs& args);

}  // namespace dunholt

#endif  // CLIENTS_DCE_PROCEDURE_CALL_H_
