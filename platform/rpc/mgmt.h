// The management interface (afa8bd80-7d8a-11c9-bef4-08002b102989 v1.0)
// that every server serves: its NDR types, for the client calls of rpc.cc
// and for tests. Procedures: 0 inq_if_ids, 2 is_server_listening and 3
// stop_server_listening (refused with access denied when asked remotely);
// 1 inq_stats and 4 inq_princ_name are not served (an operation-range fault).
#ifndef PLATFORM_RPC_MGMT_H_
#define PLATFORM_RPC_MGMT_H_

#include "platform/rpc/ndr.h"
#include "platform/rpc/uuid.h"

namespace platform::rpc::mgmt {

inline constexpr uint16_t kOpInqIfIds = 0;
inline constexpr uint16_t kOpIsServerListening = 2;
inline constexpr uint16_t kOpStopServerListening = 3;

// uuid_t {u32 time_low; u16 time_mid; u16 time_hi; u8 clock_seq_and_node[8]}
extern const NdrType kUuidType;
// rpc_if_id_t {uuid_t uuid; u16 vers_major; u16 vers_minor}
extern const NdrType kIfIdType;
// [out] rpc_if_id_vector_t **: a unique pointer to {u32 count;
// [size_is(count)] rpc_if_id_t *if_id[]} (a conformant structure)
extern const NdrType kIfIdVectorPtr;

// Values of kUuidType and kIfIdType, for every interface of the runtime
// that carries them. The builders take their memory from `arena` and throw
// RpcException(kRpcOutOfMemory) when it is spent; the readers give nil
// values for a value of another shape.
[[nodiscard]] NdrValue MakeUuid(NdrArena& arena, const Uuid& uuid);
// The pieces the builders lay values from: `n` fresh values of `arena`,
// a structure of `n` fields, and a copy of `n` bytes (no copy for 0).
[[nodiscard]] NdrValue* Fields(NdrArena& arena, size_t n);
[[nodiscard]] NdrValue StructOf(NdrValue* fields, size_t n);
[[nodiscard]] NdrValue BytesOf(NdrArena& arena, const void* data, size_t n);
[[nodiscard]] Uuid ReadUuid(const NdrValue& value);
[[nodiscard]] NdrValue MakeIfId(NdrArena& arena, const SyntaxId& id);
[[nodiscard]] SyntaxId ReadIfId(const NdrValue& value);

}  // namespace platform::rpc::mgmt

#endif  // PLATFORM_RPC_MGMT_H_
