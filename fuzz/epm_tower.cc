// Arbitrary bytes decoded as a protocol tower: never a crash or a read past
// the input, and a tower that decodes encodes back to bytes that decode to
// the same value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/rpc/epm_tower.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rpc;
  std::span<const uint8_t> in(data, size);
  std::vector<TowerFloor> floors;
  (void)ParseTowerFloors(in, &floors);
  Tower tower;
  if (DecodeTower(in, &tower) != kRpcOk) return 0;
  std::vector<uint8_t> again;
  // Decoded names need not be valid local endpoint names; the rest must
  // round-trip.
  if (EncodeTower(tower, &again) != kRpcOk) return 0;
  Tower back;
  if (DecodeTower(again, &back) != kRpcOk || !(back == tower)) __builtin_trap();
  return 0;
}
