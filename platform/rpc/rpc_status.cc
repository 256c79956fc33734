#include "platform/rpc/rpc_status.h"

#include <string>

namespace platform::rpc {
namespace {

struct FaultPair {
  uint32_t fault;
  RpcStatus status;
};

// Both directions read this one table; the first row of a status wins when
// a server picks the fault to send.
constexpr FaultPair kFaults[] = {
    {kNcaOpRangeError, kRpcProcnumOutOfRange},
    {kNcaUnknownIf, kRpcUnknownIf},
    {kNcaProtocolError, kRpcProtocolError},
    {kNcaServerTooBusy, kRpcServerTooBusy},
    {kNcaFaultInvalidTag, kRpcInvalidTag},
    {kNcaFaultInvalidBound, kRpcInvalidBound},
    {kNcaFaultRemoteNoMemory, kRpcOutOfMemory},
    {kNcaFaultNdr, kRpcBadStubData},
    {kNcaAccessDenied, kRpcAccessDenied},
};

}  // namespace

uint32_t FaultFromStatus(RpcStatus status) {
  for (const FaultPair& p : kFaults) {
    if (p.status == status) return p.fault;
  }
  return status;
}

RpcStatus StatusFromFault(uint32_t fault) {
  for (const FaultPair& p : kFaults) {
    if (p.fault == fault) return p.status;
  }
  return fault;
}

RpcException::RpcException(RpcStatus status)
    : std::runtime_error("RPC status " + std::to_string(status)), status_(status) {}

}  // namespace platform::rpc
