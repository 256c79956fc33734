// The arguments of one call of either DMI 2.0 interface as DMI records,
// and their conversion to and from the NdrValue parameters of the
// procedure (interfaces.h), both ways:
//
//   server: DecodeIn (wire in -> records), the call, EncodeOut;
//   client: EncodeIn, the call, DecodeOut (wire out -> records).
//
// Decoded records are allocated through the given DmiMemDsc (record_codec.h
// rules) and freed with FreeArgs through the same one; the fields of
// `args` a procedure has no role for stay as they are. Encoded values live
// in the arena and point into the records (which must outlive the call's
// marshalling). Statuses are those of record_codec.h.
//
// Thread-safety: none of its own; an args object serves one call.
#ifndef CLIENTS_DMIRPC_CALL_ARGS_H_
#define CLIENTS_DMIRPC_CALL_ARGS_H_

#include <cstdint>
#include <span>

#include "clients/dmirpc/interfaces.h"
#include "datatypes/dmi_types.h"
#include "platform/rpc/ndr.h"
#include "platform/rpc/rpc_status.h"

namespace dmirpc {

struct DmiRpcArgs {
  // in
  uint32_t handle = 0;
  uint32_t compId = 0;
  uint32_t groupId = 0;
  uint32_t attribId = 0;
  uint32_t maxCount = 0;
  uint32_t requestMode = 0;
  uint32_t setMode = 0;
  DmiBoolean getPragma = 0;
  DmiBoolean getDescription = 0;
  DmiBoolean expired = 0;
  DmiString* language = nullptr;
  DmiString* className = nullptr;
  DmiAttributeValues* keyList = nullptr;  // may be null
  DmiFileDataList* fileData = nullptr;
  DmiRowData* rowData = nullptr;
  DmiMultiRowRequest* rowRequests = nullptr;
  DmiMultiRowData* rows = nullptr;
  DmiDataUnion* value = nullptr;
  DmiNodeAddress* sender = nullptr;
  DmiTimestamp* timestamp = nullptr;
  DmiComponentInfo* componentInfo = nullptr;
  DmiGroupInfo* groupInfo = nullptr;
  // out
  uint32_t outHandle = 0;
  uint32_t outCompId = 0;
  uint32_t outGroupId = 0;
  DmiString* outSpecLevel = nullptr;
  DmiString* outDescription = nullptr;
  DmiFileTypeList* outFileTypes = nullptr;
  DmiString* outLanguage = nullptr;
  DmiComponentList* outComponents = nullptr;
  DmiStringList* outStrings = nullptr;  // languages, or the errors of an add
  DmiClassNameList* outClassNames = nullptr;
  DmiGroupList* outGroups = nullptr;
  DmiAttributeList* outAttributes = nullptr;
  DmiDataUnion* outValue = nullptr;
  DmiMultiRowData* outRows = nullptr;
};

using platform::rpc::NdrArena;
using platform::rpc::NdrValue;
using platform::rpc::RpcStatus;

// `wire` holds the procedure's parameters in order (proc.params.size()).
[[nodiscard]] RpcStatus DecodeIn(const DmiRpcProcedure& proc, std::span<const NdrValue> wire,
                                 DmiMemDsc* dsc, DmiRpcArgs* args);
[[nodiscard]] RpcStatus DecodeOut(const DmiRpcProcedure& proc, std::span<const NdrValue> wire,
                                  DmiMemDsc* dsc, DmiRpcArgs* args);
// Fills the in (resp. out) parameters of `wire`; the others stay as they are.
[[nodiscard]] RpcStatus EncodeIn(const DmiRpcProcedure& proc, const DmiRpcArgs& args, NdrArena* arena,
                                 std::span<NdrValue> wire);
[[nodiscard]] RpcStatus EncodeOut(const DmiRpcProcedure& proc, const DmiRpcArgs& args, NdrArena* arena,
                                  std::span<NdrValue> wire);
// Frees every record field (in and out) through `dsc` and clears it.
void FreeArgs(DmiRpcArgs* args, DmiMemDsc* dsc);

}  // namespace dmirpc

#endif  // CLIENTS_DMIRPC_CALL_ARGS_H_
