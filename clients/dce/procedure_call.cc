#include "clients/dce/procedure_call.h"

#include <vector>

#include "clients/dmirpc/interfaces.h"
#include "clients/dmirpc/status_map.h"
#include "platform/rpc/rpc.h"

namespace dunholt {

using namespace platform::rpc;
using dmirpc::ArgRole;
using dmirpc::DmiRpcArgs;
using dmirpc::DmiRpcProcedure;

namespace {

bool isIn(const RpcParam& p) { return (static_cast<uint8_t>(p.dir) & static_cast<uint8_t>(ParamDir::kIn)) != 0; }
bool isOut(const RpcParam& p) {
  return (static_cast<uint8_t>(p.dir) & static_cast<uint8_t>(ParamDir::kOut)) != 0;
}

// The in record a role carries, or &args for a scalar role.
const void* inRecord(ArgRole role, const DmiRpcArgs& a) {
  switch (role) {
    case ArgRole::kLanguage: return a.language;
    case ArgRole::kClassName: return a.className;
    case ArgRole::kKeyList: return a.keyList;
    case ArgRole::kFileData: return a.fileData;
    case ArgRole::kRowData: return a.rowData;
    case ArgRole::kRowRequests: return a.rowRequests;
    case ArgRole::kRows: return a.rows;
    case ArgRole::kValue: return a.value;
    case ArgRole::kSender: return a.sender;
    case ArgRole::kTimestamp: return a.timestamp;
    case ArgRole::kComponentInfo: return a.componentInfo;
    case ArgRole::kGroupInfo: return a.groupInfo;
    default: return &a;
  }
}

constexpr uint64_t kMaxEnum16 = 0x7FFF;

// The cheap checks first: a reference that is null, an enumeration too big.
bool plainArgumentsFit(const DmiRpcProcedure& proc, const DmiRpcArgs& args) {
  for (size_t i = 0; i < proc.params.size(); ++i) {
    const RpcParam& p = proc.params[i];
    if (!isIn(p)) continue;
    if (p.type->kind != NdrKind::kFullPtr && inRecord(proc.roles[i], args) == nullptr) return false;
    if (p.type == &kNdrEnum16) {
      const uint32_t v = proc.roles[i] == ArgRole::kSetMode ? args.setMode : args.requestMode;
      if (v > kMaxEnum16) return false;
    }
  }
  return true;
}

// Encodes the in parameters into `wire` and `stub` as the runtime will:
// whatever fails here would fail before a byte is sent.
RpcStatus encodeIn(const DmiRpcProcedure& proc, const DmiRpcArgs& args, NdrArena* arena,
                   std::vector<NdrValue>* wire, std::vector<uint8_t>* stub) {
  wire->assign(proc.params.size(), NdrValue());
  RpcStatus rc = dmirpc::EncodeIn(proc, args, arena, *wire);
  NdrEncoder enc(stub);
  for (size_t i = 0; i < proc.params.size() && rc == kRpcOk; ++i) {
    if (isIn(proc.params[i])) rc = enc.EncodeTop(*proc.params[i].type, (*wire)[i]);
  }
  return rc;
}

// The records of a decoded reply, moved into the out fields of `args`
// whatever the procedure's status, as the local transport hands them out
// (a list in the default language comes with 2, the compiler's messages
// with 527); freed when the records do not build.
uint32_t takeRecords(const DmiRpcProcedure& proc, std::span<const NdrValue> wire, DmiMemDsc* dsc,
                     DmiRpcArgs* args, uint32_t status) {
  DmiRpcArgs outs;
  const RpcStatus rc = dmirpc::DecodeOut(proc, wire, dsc, &outs);
  if (rc != kRpcOk) {
    dmirpc::FreeArgs(&outs, dsc);
    return dmirpc::RPCERR_OTHER;
  }
  args->outHandle = outs.outHandle;
  args->outCompId = outs.outCompId;
  args->outGroupId = outs.outGroupId;
  args->outSpecLevel = outs.outSpecLevel;
  args->outDescription = outs.outDescription;
  args->outFileTypes = outs.outFileTypes;
  args->outLanguage = outs.outLanguage;
  args->outComponents = outs.outComponents;
  args->outStrings = outs.outStrings;
  args->outClassNames = outs.outClassNames;
  args->outGroups = outs.outGroups;
  args->outAttributes = outs.outAttributes;
  args->outValue = outs.outValue;
  args->outRows = outs.outRows;
  return status;
}

// What a failed call answers: a reply the runtime could not decode is
// RPCERR_OTHER (the encoding was proven before sending); the others map.
uint32_t callFailure(RpcStatus rc) {
  switch (rc) {
    case kRpcBadStubData:
    case kRpcInvalidTag:
    case kRpcInvalidBound:
    case kRpcEnumValueOutOfRange:
    case kRpcNullRefPointer:
      return dmirpc::RPCERR_OTHER;
    default:
      return dmirpc::MapRpcStatus(rc);
  }
}

}  // namespace

bool CanSend(uint16_t opnum, const DmiRpcArgs& args) {
  const DmiRpcProcedure& proc = dmirpc::MgmtProcedures()[opnum];
  if (!plainArgumentsFit(proc, args)) return false;
  NdrArena arena;
  std::vector<NdrValue> wire;
  std::vector<uint8_t> stub;
  return encodeIn(proc, args, &arena, &wire, &stub) == kRpcOk;
}

uint32_t CallProcedure(RpcBinding* binding, uint16_t opnum, DmiRpcArgs* args, DmiMemDsc* dsc) {
  const DmiRpcProcedure& proc = dmirpc::MgmtProcedures()[opnum];
  if (!plainArgumentsFit(proc, *args)) return dmirpc::RPCERR_BAD_BINDING;
  NdrArena arena;
  std::vector<NdrValue> wire;
  std::vector<uint8_t> stub;
  const RpcStatus enc = encodeIn(proc, *args, &arena, &wire, &stub);
  if (enc == kRpcOutOfMemory) return dmirpc::RPCERR_OUT_OF_RESOURCES;
  if (enc != kRpcOk) return dmirpc::RPCERR_BAD_BINDING;
  NdrValue result;
  try {
    ClientCall(binding, dmirpc::MgmtClientInterface(), opnum, wire, &result, &arena);
  } catch (const RpcException& e) {
    return callFailure(e.status());
  } catch (const std::bad_alloc&) {
    return dmirpc::RPCERR_OUT_OF_RESOURCES;
  }
  return takeRecords(proc, wire, dsc, args, static_cast<uint32_t>(result.u));
}

uint32_t DecodeReply(uint16_t opnum, std::span<const uint8_t> stub, DmiMemDsc* dsc, DmiRpcArgs* args,
                     uint32_t* status) {
  *status = 0;
  const DmiRpcProcedure& proc = dmirpc::MgmtProcedures()[opnum];
  NdrArena arena;
  std::vector<NdrValue> wire(proc.params.size());
  NdrDecoder dec(stub, &arena);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if (isOut(proc.params[i]) && dec.DecodeTop(*proc.params[i].type, &wire[i]) != kRpcOk) {
      return dmirpc::RPCERR_OTHER;
    }
  }
  NdrValue result;
  if (dec.DecodeTop(kNdrU32, &result) != kRpcOk) return dmirpc::RPCERR_OTHER;
  *status = static_cast<uint32_t>(result.u);
  const uint32_t st = takeRecords(proc, wire, dsc, args, 0);
  if (st != 0) *status = 0;
  return st;
}

}  // namespace dunholt
