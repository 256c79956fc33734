// Arbitrary request stubs for the endpoint mapper's procedures: the first
// byte picks the procedure, the rest is its stub. The stub is decoded as
// the server decodes it, the manager runs as for a local caller over
// ncalrpc (so that inserts and deletes reach the table), and its answer is
// marshalled: never a crash, and the table and handles stay bounded.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/rpc/epm_interface.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rpc;
  static EpmTable table([](const EpmOwner&) { return true; });
  static EpmServer server(&table);
  if (size < 1) return 0;
  const RpcInterface& iface = EpmInterface();
  uint16_t opnum = static_cast<uint16_t>(data[0] % epm::kOpLookupHandleFree + 1);
  const RpcProcedure& proc = iface.procedures[opnum];
  PeerCredentials peer;
  peer.uid = 0;
  peer.pid = static_cast<uint32_t>(::getpid());
  RpcBinding binding;
  binding.serverSide = true;
  const std::string protseq = kProtseqLocal;
  RpcCall call(&binding, protseq, opnum, &server, &peer, 1);
  std::vector<NdrValue> args(proc.params.size());
  NdrDecoder dec(std::span<const uint8_t>(data + 1, size - 1), &call.arena());
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if ((static_cast<uint8_t>(proc.params[i].dir) & static_cast<uint8_t>(ParamDir::kIn)) == 0) continue;
    if (dec.DecodeTop(*proc.params[i].type, &args[i]) != kRpcOk) return 0;
  }
  NdrValue result;
  if (proc.manager(call, args, &result) != kRpcOk) return 0;
  std::vector<uint8_t> reply;
  NdrEncoder enc(&reply);
  for (size_t i = 0; i < proc.params.size(); ++i) {
    if ((static_cast<uint8_t>(proc.params[i].dir) & static_cast<uint8_t>(ParamDir::kOut)) == 0) continue;
    if (enc.EncodeTop(*proc.params[i].type, args[i]) != kRpcOk) __builtin_trap();
  }
  if (table.size() > kMaxEntries || server.OpenHandles() > epm::kMaxHandlesPerConnection) __builtin_trap();
  return 0;
}
