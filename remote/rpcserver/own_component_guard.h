// Changes of the service layer's own component 1 asked over the remote
// road. The provider forwards a call through the local DMI 2.0 API, so the
// service layer sees it come from its own process and its guard of
// component 1 lets it pass; the remote server therefore decides on those
// changes itself, before anything is forwarded, whether remote security is
// on or off.
//
// A change of component 1 is served for the caller the RPC runtime
// verified (over ncalrpc the kernel's uid, over TCP the account Windows NT
// authentication verified) when that caller is root, a member of
// "AdminGroupName" or the account this process runs as (it owns the
// database in any case); every other caller, and one the runtime cannot
// name (TCP without authentication), gets 523 and the call is not
// forwarded. Changes: sets (one attribute or rows of DmiSetMultiple), added
// and deleted rows, added languages and groups, deleted languages, groups
// and the component itself. Reads and lists stay with the policy.
//
// Called on the RPC runtime's call threads, several at once; no state.
#ifndef REMOTE_RPCSERVER_OWN_COMPONENT_GUARD_H_
#define REMOTE_RPCSERVER_OWN_COMPONENT_GUARD_H_

#include <cstdint>

#include "clients/dmirpc/call_args.h"
#include "platform/rpc/rpc.h"

namespace ruddock {

inline constexpr uint32_t kOwnComponentId = 1;

// What a change of component 1 names, for its audit entry.
struct OwnComponentChange {
  uint32_t auditCommand = 0;  // AuditCommandCode of the procedure
  uint32_t groupId = 0;
  uint32_t attrId = 0;
};

// True when procedure `opnum` with the decoded `args` changes component 1;
// *out names the change.
[[nodiscard]] bool ChangesOwnComponent(uint16_t opnum, const dmirpc::DmiRpcArgs& args,
                                       OwnComponentChange* out);

// True when the verified caller of `binding` may change component 1.
[[nodiscard]] bool CallerMayChangeOwnComponent(const platform::rpc::RpcBinding* binding);

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_OWN_COMPONENT_GUARD_H_
