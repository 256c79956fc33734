// Where a "dce" registration goes: a DMI node address made into a binding
// handle of the RPC runtime.
//
// The protocol sequence is the node's transport ("" or null: ncalrpc);
// anything but ncalrpc and ncacn_ip_tcp answers RPCERR_NO_PROTSEQ. The
// address is "host[endpoint]" or "host" (ParseNodeAddressString); over
// ncalrpc the host must be empty or this machine's name (else
// RPCERR_BAD_BINDING). Without an endpoint the runtime asks the host's
// endpoint mapper before the first call. Over ncalrpc the binding talks
// only to a server running as root or as the owner of the local RPC folder.
// A target with credentials (credentials.h) authenticates every binding.
//
// No state; thread-safe.
#ifndef CLIENTS_DCE_NODE_BINDING_H_
#define CLIENTS_DCE_NODE_BINDING_H_

#include <cstdint>
#include <memory>
#include <string>

#include "datatypes/dmi_types.h"

namespace platform::rpc {
struct RpcBinding;
}

namespace dunholt {

struct NodeCredentials;

// The communication time-out level of every binding (the runtime's levels).
inline constexpr uint32_t kComTimeoutLevel = 5;

// Where a node leads, as text: enough to make more bindings to it.
struct NodeTarget {
  std::string protseq;
  std::string host;
  std::string endpoint;
  std::shared_ptr<const NodeCredentials> credentials;  // null: unauthenticated
};

// 0 and *target, or RPCERR_NO_PROTSEQ, RPCERR_BAD_BINDING, or an allocation
// status. A null node is this machine over ncalrpc.
[[nodiscard]] uint32_t ResolveNode(const DmiNodeAddress* node, NodeTarget* target);

// A new binding to `target` with the time-out above; null and the status
// (MapRpcStatus of the runtime's) on failure. Freed with RpcBindingFree.
[[nodiscard]] uint32_t NewBinding(const NodeTarget& target, platform::rpc::RpcBinding** out);

}  // namespace dunholt

#endif  // CLIENTS_DCE_NODE_BINDING_H_
