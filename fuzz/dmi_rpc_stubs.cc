// The DMI 2.0 procedures' request decoders under libFuzzer: the first byte
// picks a procedure of the management interface (0-22) or the indication
// interface (23-30); the rest is its request stub, decoded parameter by
// parameter and converted into DMI records as the server does. A decode
// ends in a status, never a crash or a tree beyond the budget, and what
// decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clients/dmirpc/call_args.h"
#include "clients/dmirpc/interfaces.h"
#include "datatypes/dmi_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rpc;
  if (size < 1) return 0;
  size_t pick = data[0] % (dmirpc::kMgmtProcedureCount + dmirpc::kIndicationProcedureCount);
  const dmirpc::DmiRpcProcedure& proc = pick < dmirpc::kMgmtProcedureCount
                                            ? dmirpc::MgmtProcedures()[pick]
                                            : dmirpc::IndicationProcedures()[pick - dmirpc::kMgmtProcedureCount];
  NdrArena arena;
  std::vector<NdrValue> wire(proc.params.size());
  NdrDecoder dec({data + 1, size - 1}, &arena);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if (proc.params[i].dir == ParamDir::kOut) continue;
    if (dec.DecodeTop(*proc.params[i].type, &wire[i]) != kRpcOk) return 0;
  }
  DmiMemDsc* sys = DmiGetSysMemDsc(nullptr);
  dmirpc::DmiRpcArgs args;
  RpcStatus rc = dmirpc::DecodeIn(proc, wire, sys, &args);
  if (rc == kRpcOk) {
    NdrArena again;
    std::vector<NdrValue> out(proc.params.size());
    std::vector<uint8_t> stub;
    NdrEncoder enc(&stub);
    if (dmirpc::EncodeIn(proc, args, &again, out) != kRpcOk) __builtin_trap();
    for (size_t i = 0; i < proc.params.size(); ++i) {
      if (proc.params[i].dir == ParamDir::kOut) continue;
      if (enc.EncodeTop(*proc.params[i].type, out[i]) != kRpcOk) __builtin_trap();
    }
  }
  dmirpc::FreeArgs(&args, sys);
  return 0;
}
