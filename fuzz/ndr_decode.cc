// Arbitrary stubs decoded against the test interface's types: a decode
// ends in a status, never a crash or an allocation beyond the arena's cap,
// and what decodes must encode again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_rpc_interface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const platform::rpc::NdrType& type = *fuzz::kFuzzTypes[data[0] % std::size(fuzz::kFuzzTypes)];
  platform::rpc::NdrArena arena;
  platform::rpc::NdrValue value;
  platform::rpc::NdrDecoder dec({data + 1, size - 1}, &arena);
  if (dec.DecodeTop(type, &value) != platform::rpc::kRpcOk) return 0;
  std::vector<uint8_t> out;
  platform::rpc::NdrEncoder enc(&out);
  if (enc.EncodeTop(type, value) != platform::rpc::kRpcOk) __builtin_trap();
  return 0;
}
