// Changes asked over the remote road that the remote server decides on
// itself. The provider forwards a call through the local DMI 2.0 API, so
// the service layer sees it come from its own process and its guards let
// it pass: the guard of component 1 and that of the groups a policy
// condition reads (servicelayer/runtime/dispatch/privilege.h). The remote
// server therefore decides on those changes before anything is forwarded:
//  - component 1, whether remote security is on or off. Changes: sets (one
//    attribute or rows of DmiSetMultiple), added and deleted rows, added
//    languages and groups, deleted languages, groups and the component
//    itself;
//  - with remote security off, where no policy decides, a group of another
//    component whose class a policy rule names as its condition class:
//    sets of its values (also rows of DmiSetMultiple), its rows added or
//    deleted, and its install by DmiAddGroup (asked after the install,
//    which is then undone). With remote security on the policy decides.
//
// Such a change is served for the caller the RPC runtime verified (over
// ncalrpc the kernel's uid, over TCP the account Windows NT authentication
// verified) when that caller is root, a member of "AdminGroupName" or the
// account this process runs as (it owns the database in any case); every
// other caller, and one the runtime cannot name (TCP without
// authentication), gets 523 and the call is not forwarded. Reads and lists
// stay with the policy.
//
// The condition classes are the service layer's answer
// (include/dmi/condition_group_probe.h): read from its database at each
// question, so a rule added or removed counts at once. Loaded into any
// other process the server finds no probe and leaves those groups to that
// service layer, which then sees the server's own account.
//
// Called on the RPC runtime's call threads, several at once; no state.
#ifndef REMOTE_RPCSERVER_OWN_COMPONENT_GUARD_H_
#define REMOTE_RPCSERVER_OWN_COMPONENT_GUARD_H_

#include <cstdint>

#include "clients/dmirpc/call_args.h"
#include "platform/rpc/rpc.h"

namespace ruddock {

inline constexpr uint32_t kOwnComponentId = 1;

// What a guarded change names, for its audit entry.
struct GuardedChange {
  uint32_t auditCommand = 0;  // AuditCommandCode of the procedure
  uint32_t compId = 0;
  uint32_t groupId = 0;
  uint32_t attrId = 0;
};

// True when procedure `opnum` with the decoded `args` changes component 1;
// *out names the change.
[[nodiscard]] bool ChangesOwnComponent(uint16_t opnum, const dmirpc::DmiRpcArgs& args, GuardedChange* out);

// True when procedure `opnum` with the decoded `args` sets values in, adds
// a row to or deletes a row of a group of a condition class; *out names
// the change.
[[nodiscard]] bool ChangesConditionGroup(uint16_t opnum, const dmirpc::DmiRpcArgs& args, GuardedChange* out);

// True when group `group` of `component` (one just installed, say) is of
// a condition class.
[[nodiscard]] bool IsConditionGroup(uint32_t component, uint32_t group);

// True when the verified caller of `binding` may make the guarded changes.
[[nodiscard]] bool CallerMayMakeGuardedChanges(const platform::rpc::RpcBinding* binding);

}  // namespace ruddock

#endif  // REMOTE_RPCSERVER_OWN_COMPONENT_GUARD_H_
