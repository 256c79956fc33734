#include "platform/rpc/mgmt.h"

#include "platform/rpc/rpc.h"
#include "platform/rpc/server_internal.h"

namespace platform::rpc {
namespace mgmt {
namespace {

constexpr NdrType kChars8 = NdrChars(8);
constexpr NdrField kUuidFields[] = {{&kNdrU32}, {&kNdrU16}, {&kNdrU16}, {&kChars8}};
constexpr NdrType kIfIdPtr = NdrUniquePtr(&kIfIdType);
constexpr NdrType kIfIdPtrArray = NdrConformantArray(&kIfIdPtr);
constexpr NdrField kIfIdFields[] = {{&kUuidType}, {&kNdrU16}, {&kNdrU16}};
constexpr NdrField kIfIdVectorFields[] = {{&kNdrU32}, {&kIfIdPtrArray, 0}};
constexpr NdrType kIfIdVector = NdrStruct(kIfIdVectorFields);

RpcStatus InqIfIds(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  std::vector<SyntaxId> ids = detail::LocalInterfaceIds();
  NdrArena& a = call.arena();
  args[1].u = kRpcOk;
  NdrValue* vec = a.NewValues(2);
  if (vec == nullptr) return kRpcOutOfMemory;
  vec[0].u = ids.size();
  vec[1].count = static_cast<uint32_t>(ids.size());
  if (!ids.empty()) {
    vec[1].items = a.NewValues(ids.size());
    if (vec[1].items == nullptr) return kRpcOutOfMemory;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    NdrValue* id = a.NewValues(3);
    NdrValue* uuid = a.NewValues(4);
    if (id == nullptr || uuid == nullptr) return kRpcOutOfMemory;
    uint8_t wire[kUuidWireSize];
    UuidToWire(ids[i].uuid, wire);
    uuid[0].u = ids[i].uuid.timeLow;
    uuid[1].u = ids[i].uuid.timeMid;
    uuid[2].u = ids[i].uuid.timeHiAndVersion;
    uuid[3].bytes = a.CopyBytes(wire + 8, 8);
    uuid[3].count = 8;
    id[0].items = uuid;
    id[0].count = 4;
    id[1].u = ids[i].versMajor;
    id[2].u = ids[i].versMinor;
    vec[1].items[i].items = a.NewValues(1);
    if (vec[1].items[i].items == nullptr) return kRpcOutOfMemory;
    vec[1].items[i].items->items = id;
    vec[1].items[i].items->count = 3;
  }
  NdrValue* s = a.NewValues(1);
  if (s == nullptr) return kRpcOutOfMemory;
  s->items = vec;
  s->count = 2;
  args[0].items = s;
  return kRpcOk;
}

RpcStatus IsServerListening(RpcCall&, std::span<NdrValue> args, NdrValue* result) {
  args[0].u = kRpcOk;
  result->u = detail::LocalIsListening() == kRpcOk ? 1 : 0;
  return kRpcOk;
}

RpcStatus StopServerListening(RpcCall&, std::span<NdrValue> args, NdrValue*) {
  // Only the server's own process may stop it.
  args[0].u = kRpcAccessDenied;
  return kRpcOk;
}

constexpr RpcParam kInqIfIdsParams[] = {{&kIfIdVectorPtr, ParamDir::kOut}, {&kNdrU32, ParamDir::kOut}};
constexpr RpcParam kStatusOnly[] = {{&kNdrU32, ParamDir::kOut}};
constexpr RpcProcedure kProcedures[] = {
    {"inq_if_ids", kInqIfIdsParams, nullptr, InqIfIds},
    {"inq_stats", {}, nullptr, nullptr},
    {"is_server_listening", kStatusOnly, &kNdrU32, IsServerListening},
    {"stop_server_listening", kStatusOnly, nullptr, StopServerListening},
    {"inq_princ_name", {}, nullptr, nullptr},
};

}  // namespace

constexpr NdrType kUuidType = NdrStruct(kUuidFields);
constexpr NdrType kIfIdType = NdrStruct(kIfIdFields);
constexpr NdrType kIfIdVectorPtr = NdrUniquePtr(&kIfIdVector);

}  // namespace mgmt

const RpcInterface& MgmtInterface() {
  static const RpcInterface kMgmt = [] {
    RpcInterface i;
    (void)UuidFromString("afa8bd80-7d8a-11c9-bef4-08002b102989", &i.id.uuid);
    i.id.versMajor = 1;
    i.id.versMinor = 0;
    i.procedures = mgmt::kProcedures;
    return i;
  }();
  return kMgmt;
}

}  // namespace platform::rpc
