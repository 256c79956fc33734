// Which callers may register, which later calls must come from the caller
// that registered, and the identity handed to the security provider.
//
// With remote security on:
//  - admission (DmiRegister): an ncalrpc caller is admitted; any other is
//    admitted only when its call is authenticated at the minimum level or
//    above (523 otherwise, 1746 included; 0x506 when its binding cannot be
//    examined);
//  - credentials (every other procedure): the same level rule, then the
//    provider's VerifyCredentials of the caller's principal against the one
//    recorded for the handle, so a handle serves its registering account
//    only (ncalrpc callers' principals "HOST\user" are recorded too);
//  - recording (after a successful DmiRegister): an MAGroupsEntry with the
//    caller's transport, address and principal, and for an ncalrpc caller
//    its names (account, then groups; a nameless one a null slot) and its
//    SID S-1-22-1-uid, inserted into the provider's table.
// With remote security off every check passes and nothing is recorded.
//
// Called on the RPC runtime's call threads, several at once.
#ifndef REMOTE_RPCSERVER_CALLER_CHECKS_H_
#define REMOTE_RPCSERVER_CALLER_CHECKS_H_

#include <cstdint>

#include "dmi/dmi_api.h"
#include "platform/rpc/rpc.h"

namespace ruddock {

inline constexpr uint32_t DMIERR_INSUFFICIENT_PRIVILEGES = 523;

[[nodiscard]] uint32_t CheckClientConnectLevel(const platform::rpc::RpcBinding* binding);
[[nodiscard]] bool CheckClientCredentials(const platform::rpc::RpcBinding* binding, DmiHandle handle);
// 0; 0x506 without a transport; 516 when the entry cannot be built or the
// provider does not take it.
[[nodiscard]] uint32_t RegisterMAGroups(const platform::rpc::RpcBinding* binding, DmiHandle handle);
// 0, or 516 when the provider reports a failure.
uint32_t UnregisterMAGroups(DmiHandle handle);

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_CALLER_CHECKS_H_
