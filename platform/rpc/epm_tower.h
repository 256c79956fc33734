// Protocol towers: the byte form in which the endpoint mapper stores and
// exchanges bindings (the octet string of a twr_t; the twr_t wrapper
// itself is plain NDR and not handled here).
//
// Layout (all counts little-endian u16, nothing aligned):
//   floor_count, then floor_count floors, each
//     lhs_length, lhs (protocol identifier byte + its data),
//     rhs_length, rhs (related or address data)
// The towers of this runtime:
//   ncacn_ip_tcp, 5 floors            ncalrpc, 4 floors
//   1 0x0D iface UUID+major | minor   1 the same
//   2 0x0D NDR UUID+major   | minor   2 the same
//   3 0x0B                  | minor   3 0x0C                  | minor
//   4 0x07                  | port    4 0x10                  | name NUL
//   5 0x09                  | IPv4
// UUIDs in their NDR wire form, versions u16 little-endian, the port and
// the IPv4 address in network byte order, the ncalrpc endpoint name with a
// terminating NUL. A map query may leave the port 0, the address 0.0.0.0
// or the name empty (rhs "\0" or no rhs bytes at all).
//
// Decoding checks every count and length against the bytes before reading
// them: a tower whose floors run past its end, whose floor count promises
// more floors than the bytes can hold, or that carries bytes after its last
// floor is refused with kRpcBadStubData; a well-formed tower of another
// protocol stack, or an ncalrpc tower whose endpoint name is not one that
// a connect takes (ValidLocalEndpoint), with kRpcProtseqNotSupported. *out
// is unchanged on failure. Values only; every function is pure and thread-safe.
#ifndef PLATFORM_RPC_EPM_TOWER_H_
#define PLATFORM_RPC_EPM_TOWER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/rpc_status.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc {

// Protocol identifiers of the floors.
inline constexpr uint8_t kTowerUuidId = 0x0D;
inline constexpr uint8_t kTowerRpcCoId = 0x0B;
inline constexpr uint8_t kTowerRpcLocalId = 0x0C;
inline constexpr uint8_t kTowerTcpPortId = 0x07;
inline constexpr uint8_t kTowerIpv4HostId = 0x09;
inline constexpr uint8_t kTowerLocalEndpointId = 0x10;

// A tower never holds more than this many bytes (what a tower_length of
// the endpoint mapper may claim is capped by it as well).
inline constexpr size_t kMaxTowerSize = 1024;

// One floor as it stands in the tower: spans into the decoded bytes.
struct TowerFloor {
  std::span<const uint8_t> lhs;
  std::span<const uint8_t> rhs;
};

// Splits `tower` into its floors. kRpcBadStubData for any count or length
// beyond the data, trailing bytes, or a tower above kMaxTowerSize.
[[nodiscard]] RpcStatus ParseTowerFloors(std::span<const uint8_t> tower, std::vector<TowerFloor>* out);

enum class TowerProtseq : uint8_t { kTcp, kLocal };

struct Tower {
  SyntaxId interface;
  SyntaxId transferSyntax;  // NDR for this runtime's towers
  TowerProtseq protseq = TowerProtseq::kTcp;
  uint16_t protocolMinor = 0;
  uint16_t port = 0;                    // ncacn_ip_tcp
  std::array<uint8_t, 4> ipv4{};        // ncacn_ip_tcp, network order
  std::string endpoint;                 // ncalrpc, without its NUL
  bool operator==(const Tower&) const = default;
};

// Writes the tower of `tower`. kRpcInvalidEndpointFormat for an ncalrpc
// name that is not empty and not a valid local endpoint name; *out is
// unchanged then.
[[nodiscard]] RpcStatus EncodeTower(const Tower& tower, std::vector<uint8_t>* out);

// Reads a tower of either kind (see the file comment for the statuses).
[[nodiscard]] RpcStatus DecodeTower(std::span<const uint8_t> tower, Tower* out);

}  // namespace platform::rpc

#endif  // PLATFORM_RPC_EPM_TOWER_H_
