// Internal to platform/rpc: this process's server as the management
// interface and the client's null-binding calls see it.
#ifndef PLATFORM_RPC_SERVER_INTERNAL_H_
#define PLATFORM_RPC_SERVER_INTERNAL_H_

#include <vector>

#include "platform/rpc/rpc_status.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc::detail {

[[nodiscard]] RpcStatus LocalIsListening();
[[nodiscard]] RpcStatus LocalStopListening();
[[nodiscard]] std::vector<SyntaxId> LocalInterfaceIds();

}  // namespace platform::rpc::detail

#endif  // PLATFORM_RPC_SERVER_INTERNAL_H_
