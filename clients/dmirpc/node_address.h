// The text form of a DCE node address: the network address followed by
// the endpoint in square brackets ("host[1025]"), or the network address
// alone; rpc "DCE"; transport the RPC protocol sequence.
//
// Texts are allocated through the given DmiMemDsc (DmiAlloc, freed with
// DmiFree); statuses are the descriptor's allocation status or, for the
// runtime's calls, MapRpcStatus of theirs. No state; thread-safe.
#ifndef CLIENTS_DMIRPC_NODE_ADDRESS_H_
#define CLIENTS_DMIRPC_NODE_ADDRESS_H_

#include <cstdint>

#include "datatypes/dmi_types.h"

namespace platform::rpc {
struct RpcBinding;
}

namespace dmirpc {

// netaddr + "[" + endpoint + "]" with a non-empty endpoint, else netaddr
// (null counts as empty). *text stays null on failure.
[[nodiscard]] uint32_t FormatNodeAddressString(const char* netaddr, const char* endpoint, char** text,
                                               DmiMemDsc* dsc);
// Splits "host[endpoint]" where "]" is the last character and the endpoint
// is not empty; any other text is a host in full. Empty parts stay null.
// On failure both are null.
[[nodiscard]] uint32_t ParseNodeAddressString(char** host, char** endpoint, const char* text,
                                              DmiMemDsc* dsc);
// The node address {address text, "DCE", protocol sequence} of a binding.
[[nodiscard]] uint32_t BindingToNodeAddress(const platform::rpc::RpcBinding* binding,
                                            DmiNodeAddress** node, DmiMemDsc* dsc);

}  // namespace dmirpc

#endif  // CLIENTS_DMIRPC_NODE_ADDRESS_H_
