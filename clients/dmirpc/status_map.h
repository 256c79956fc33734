// The remote access library's own status codes (RPCERR_*) and the mapping
// of RPC runtime and Win32 statuses onto them. 0 is success everywhere.
#ifndef CLIENTS_DMIRPC_STATUS_MAP_H_
#define CLIENTS_DMIRPC_STATUS_MAP_H_

#include <cstdint>

namespace dmirpc {

inline constexpr uint32_t RPCERR_COMM_FAILURE = 0x500;
inline constexpr uint32_t RPCERR_BAD_BINDING = 0x501;
inline constexpr uint32_t RPCERR_NO_PROTSEQ = 0x502;
inline constexpr uint32_t RPCERR_SERVER_UNAVAILABLE = 0x503;
inline constexpr uint32_t RPCERR_OUT_OF_RESOURCES = 0x504;
inline constexpr uint32_t RPCERR_ACCESS_DENIED = 0x505;
inline constexpr uint32_t RPCERR_OTHER = 0x506;
inline constexpr uint32_t RPCERR_SERVER_TOO_BUSY = 0x507;

// 0 -> 0; communication failures 0x500; bad bindings and arguments 0x501;
// protocol sequences 0x502; unavailable servers 0x503; resources 0x504;
// access and authentication 0x505; 1723 0x507; anything else 0x506.
[[nodiscard]] uint32_t MapRpcStatus(uint32_t status);

}  // namespace dmirpc

#endif  // CLIENTS_DMIRPC_STATUS_MAP_H_
