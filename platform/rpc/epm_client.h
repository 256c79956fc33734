// The runtime's calls over the endpoint mapper: registering a server's
// bindings, walking a host's entries, and resolving a partial binding (one
// without an endpoint) before its first call.
//
// Where the mapper is: on the local host at the ncalrpc endpoint
// kEpmapperLocalEndpoint of the local RPC folder (registration always goes
// there: only local callers may insert or delete); on a host over
// ncacn_ip_tcp at the port of REG_DWORD kEpmapperPortValue of
// kRpcSettingsKey (transport.h), kEpmapperDefaultPort when the value is
// missing, 0 or above 65535 -- the daemon `epmapper` reads the same value.
//
// Statuses: what the call to the mapper ended with (kRpcServerUnavailable
// when no mapper runs), else the mapper's answer: kRpcAccessDenied,
// kRpcEptInvalidEntry, kRpcEptCantPerformOp, kRpcEndpointNotRegistered.
// Thread-safe; an inquiry context is used by one thread at a time.
#ifndef PLATFORM_RPC_EPM_CLIENT_H_
#define PLATFORM_RPC_EPM_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rpc/epm_table.h"
#include "platform/rpc/rpc.h"

namespace platform::rpc {

inline constexpr char kEpmapperLocalEndpoint[] = "epmapper";
inline constexpr uint16_t kEpmapperDefaultPort = 135;
inline constexpr char kEpmapperPortValue[] = "EndpointMapperPort";
[[nodiscard]] uint16_t ConfiguredEpmapperPort();

// Registers each binding of `bindings` (null slots skipped, and bindings
// that have no tower form: IPv6 addresses) for `iface`, once per object of
// `objects` or once with the nil object when `objects` is null or empty.
// RpcEpRegister replaces this uid's entries of the same interface, object
// and protocol sequence (a restarted server's old endpoints go);
// RpcEpRegisterNoReplace adds beside them. kRpcNoBindings when nothing is
// left to register.
[[nodiscard]] RpcStatus RpcEpRegister(const RpcInterface& iface, const RpcBindingVector* bindings,
                                      const std::vector<Uuid>* objects, std::string_view annotation);
[[nodiscard]] RpcStatus RpcEpRegisterNoReplace(const RpcInterface& iface, const RpcBindingVector* bindings,
                                               const std::vector<Uuid>* objects, std::string_view annotation);
// The names the system's code calls them by.
[[nodiscard]] inline RpcStatus RpcEpRegisterA(const RpcInterface& iface, const RpcBindingVector* bindings,
                                              const std::vector<Uuid>* objects, std::string_view annotation) {
  return RpcEpRegister(iface, bindings, objects, annotation);
}
[[nodiscard]] inline RpcStatus RpcEpRegisterNoReplaceA(const RpcInterface& iface, const RpcBindingVector* bindings,
                                                       const std::vector<Uuid>* objects,
                                                       std::string_view annotation) {
  return RpcEpRegisterNoReplace(iface, bindings, objects, annotation);
}
// Removes what the same arguments registered.
[[nodiscard]] RpcStatus RpcEpUnregister(const RpcInterface& iface, const RpcBindingVector* bindings,
                                        const std::vector<Uuid>* objects);

// A walk over a mapper's entries.
struct RpcEpInquiry;
// `epBinding` names the host (its protocol sequence and network address;
// its endpoint is not used); null: the local host. `ifId` and `object` may
// be null where the inquiry type does not use them. Nothing is sent yet.
[[nodiscard]] RpcStatus RpcMgmtEpEltInqBegin(const RpcBinding* epBinding, uint32_t inquiryType,
                                             const SyntaxId* ifId, uint32_t versOption, const Uuid* object,
                                             RpcEpInquiry** out);
// The next entry; kRpcNoMoreEntries after the last. Outputs may be null;
// *binding is freed by the caller with RpcBindingFree.
[[nodiscard]] RpcStatus RpcMgmtEpEltInqNextA(RpcEpInquiry* inquiry, SyntaxId* ifId, RpcBinding** binding,
                                             Uuid* object, std::string* annotation);
// Ends the walk (the mapper's handle is freed) and sets *inquiry null.
RpcStatus RpcMgmtEpEltInqDone(RpcEpInquiry** inquiry);

// The resolution the client runtime uses for partial bindings: ept_map at
// the binding's host for `iface`, the binding's object and its protocol
// sequence; the first tower's port or name. kRpcEndpointNotRegistered when
// nothing serves it.
[[nodiscard]] RpcStatus EpmResolveEndpoint(const RpcBinding& binding, const SyntaxId& iface,
                                           std::string* endpoint);

// A binding's tower (false when it has none), and a tower's string binding.
[[nodiscard]] bool TowerOfBinding(const SyntaxId& iface, const RpcBinding& binding, Tower* out);
[[nodiscard]] std::string StringBindingOfTower(const Tower& tower, const Uuid& object);

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_EPM_CLIENT_H_
