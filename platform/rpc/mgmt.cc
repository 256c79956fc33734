/*
 * Serves the management interface: a procedure table, handlers that fill [out] parameters in the
 * call's arena, and builders and readers that turn Uuid and SyntaxId into trees of kUuidType and
 * kIfIdType. Handlers report their answer in an [out] status parameter and return kRpcOk to the
 * runtime. MgmtInterface joins identity and table into one RpcInterface built on first use.
 */
#include "platform/rpc/mgmt.h"

#include <algorithm>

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
// The 0 names field 0 as the array's element count, so the encoder refuses a vector whose array
// count differs from it.
constexpr NdrField kIfIdVectorFields[] = {{&kNdrU32}, {&kIfIdPtrArray, 0}};
constexpr NdrType kIfIdVector = NdrStruct(kIfIdVectorFields);

// The built tree: args[0]'s referent s is a two-field structure, vec[0] the count and vec[1] the
// conformant array, each element a unique pointer to one if_id. For two interfaces vec[0].u and
// vec[1].count are both 2.
RpcStatus InqIfIds(RpcCall& call, std::span<NdrValue> args, NdrValue*) {
  std::vector<SyntaxId> ids = detail::LocalInterfaceIds();
  NdrArena& a = call.arena();
  args[1].u = kRpcOk;
  NdrValue* vec = a.NewValues(2);
  if (vec == nullptr) return kRpcOutOfMemory;
  vec[0].u = ids.size();
  vec[1].count = static_cast<uint32_t>(ids.size());
  // With no interfaces the array keeps null items and count 0, which the encoder accepts.
  if (!ids.empty()) {
    vec[1].items = a.NewValues(ids.size());
    if (vec[1].items == nullptr) return kRpcOutOfMemory;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    // MakeIfId throws RpcException when the arena is spent instead of returning kRpcOutOfMemory.
    vec[1].items[i].items = a.NewValues(1);
    if (vec[1].items[i].items == nullptr) return kRpcOutOfMemory;
    *vec[1].items[i].items = MakeIfId(a, ids[i]);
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
  // 1 only when the runtime's listening check returns kRpcOk; any other status reads as 0.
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
// Position is the operation number; entries without a handler are not served.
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

NdrValue* Fields(NdrArena& a, size_t n) {
  NdrValue* v = a.NewValues(n);
  if (v == nullptr) throw RpcException(kRpcOutOfMemory);
  return v;
}

NdrValue StructOf(NdrValue* fields, size_t n) {
  NdrValue v;
  v.items = fields;
  v.count = static_cast<uint32_t>(n);
  return v;
}

NdrValue BytesOf(NdrArena& a, const void* data, size_t n) {
  NdrValue v;
  v.count = static_cast<uint32_t>(n);
  // CopyBytes gives null for 0 bytes, so skipping it keeps an empty copy from throwing.
  if (n != 0) {
    v.bytes = a.CopyBytes(data, n);
    if (v.bytes == nullptr) throw RpcException(kRpcOutOfMemory);
  }
  return v;
}

NdrValue MakeUuid(NdrArena& a, const Uuid& uuid) {
  NdrValue* f = Fields(a, 4);
  f[0].u = uuid.timeLow;
  f[1].u = uuid.timeMid;
  f[2].u = uuid.timeHiAndVersion;
  f[3] = BytesOf(a, uuid.clockAndNode.data(), uuid.clockAndNode.size());
  return StructOf(f, 4);
}

Uuid ReadUuid(const NdrValue& v) {
  Uuid u;
  // Another shape yields a default Uuid; the record bytes are copied only when exactly as long as
  // clockAndNode.
  if (v.items == nullptr || v.count < 4) return u;
  u.timeLow = static_cast<uint32_t>(v.items[0].u);
  u.timeMid = static_cast<uint16_t>(v.items[1].u);
  u.timeHiAndVersion = static_cast<uint16_t>(v.items[2].u);
  if (v.items[3].bytes != nullptr && v.items[3].count == u.clockAndNode.size()) {
    std::copy_n(v.items[3].bytes, u.clockAndNode.size(), u.clockAndNode.begin());
  }
  return u;
}

NdrValue MakeIfId(NdrArena& a, const SyntaxId& id) {
  NdrValue* f = Fields(a, 3);
  f[0] = MakeUuid(a, id.uuid);
  f[1].u = id.versMajor;
  f[2].u = id.versMinor;
  return StructOf(f, 3);
}

SyntaxId ReadIfId(const NdrValue& v) {
  SyntaxId s;
  if (v.items == nullptr || v.count < 3) return s;
  s.uuid = ReadUuid(v.items[0]);
  s.versMajor = static_cast<uint16_t>(v.items[1].u);
  s.versMinor = static_cast<uint16_t>(v.items[2].u);
  return s;
}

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
