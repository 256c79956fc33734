/*
 * Serves one indication call. The opnum selects the procedure declaration, and its parameter count
 * must equal the number of wire values. The values are then decoded into DMI records allocated
 * through the given descriptor and handed to the forwarder of that kind. The records are freed
 * whether or not decoding succeeded.
 */
#include "clients/dce/indication_calls.h"

#include "clients/dmirpc/call_args.h"
#include "clients/dmirpc/interfaces.h"

namespace dunholt {

using platform::rpc::kRpcOk;
using platform::rpc::kRpcProcnumOutOfRange;
using platform::rpc::NdrValue;
using platform::rpc::RpcStatus;

namespace {

// The forwarder of the call's kind with its records; 0 for an empty slot.
uint32_t forward(uint16_t opnum, const DmiIndicationCallbacks& f, dmirpc::DmiRpcArgs& a) {
  const DmiHandle h = a.handle;
  DmiNodeAddress* from = a.sender;
  // A null forwarder slot is never called; the call answers 0 instead.
  auto call = [](auto fn, auto... args) -> uint32_t { return fn != nullptr ? fn(args...) : 0; };
  switch (opnum) {
    case 0: return call(f.deliverEvent, h, from, a.language, a.compId, a.timestamp, a.rows);
    case 1: return call(f.componentAdded, h, from, a.componentInfo);
    case 2: return call(f.componentDeleted, h, from, a.compId);
    case 3: return call(f.languageAdded, h, from, a.compId, a.language);
    case 4: return call(f.languageDeleted, h, from, a.compId, a.language);
    case 5: return call(f.groupAdded, h, from, a.compId, a.groupInfo);
    case 6: return call(f.groupDeleted, h, from, a.compId, a.groupId);
    // Opnum 7 lands here; DeliverIndication has already bounded the opnum by the declared
    // procedures before this switch runs.
    default: return call(f.subscriptionNotice, h, from, a.expired, a.rowData);
  }
}

}  // namespace

RpcStatus DeliverIndication(uint16_t opnum, std::span<const NdrValue> wire, const DmiIndicationCallbacks& forwarders,
                            DmiMemDsc* dsc, uint32_t* status) {
  *status = 0;
  const auto procs = dmirpc::IndicationProcedures();
  if (opnum >= procs.size()) return kRpcProcnumOutOfRange;
  const dmirpc::DmiRpcProcedure& proc = procs[opnum];
  if (wire.size() != proc.params.size()) return platform::rpc::kRpcInvalidBound;
  dmirpc::DmiRpcArgs args;
  const RpcStatus rc = dmirpc::DecodeIn(proc, wire, dsc, &args);
  if (rc == kRpcOk) *status = forward(opnum, forwarders, args);
  // Runs after a failed DecodeIn as well, so whatever it allocated is released on every path past
  // the bound checks.
  dmirpc::FreeArgs(&args, dsc);
  return rc;
}

}  // namespace dunholt
