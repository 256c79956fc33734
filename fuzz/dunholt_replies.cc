// The "dce" transport's reply decoding under libFuzzer: the first byte
// picks a procedure of the management interface (0-22), the rest is its
// reply stub, decoded and built into the caller's records through a
// counting descriptor. The result is a status: on failure nothing is left
// allocated, on success the records free to nothing.
#include <cstddef>
#include <cstdint>

#include "clients/dce/procedure_call.h"
#include "clients/dmirpc/interfaces.h"
#include "datatypes/dmi_memory.h"
#include "fuzz/counting_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  DmiMemDsc* dsc = fuzzing::CountingDescriptor();
  const auto opnum = static_cast<uint16_t>(data[0] % dmirpc::kMgmtProcedureCount);
  dmirpc::DmiRpcArgs args;
  uint32_t status = 0;
  fuzzing::LiveBlocks() = 0;
  const uint32_t st = dunholt::DecodeReply(opnum, {data + 1, size - 1}, dsc, &args, &status);
  if (st != 0 && fuzzing::LiveBlocks() != 0) __builtin_trap();
  dmirpc::FreeArgs(&args, dsc);
  if (fuzzing::LiveBlocks() != 0) __builtin_trap();
  return 0;
}
