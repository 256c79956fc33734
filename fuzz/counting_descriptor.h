// A memory descriptor for fuzz targets that counts the blocks it holds:
// what a decoding left allocated shows as a nonzero LiveBlocks().
#ifndef FUZZ_COUNTING_DESCRIPTOR_H_
#define FUZZ_COUNTING_DESCRIPTOR_H_

#include <cstdint>
#include <cstdlib>

#include "datatypes/dmi_memory.h"

namespace fuzzing {

inline int64_t& LiveBlocks() {
  static int64_t live = 0;
  return live;
}

inline void* CountingAlloc(uint32_t size, void*, uint32_t* status) {
  void* p = std::malloc(size == 0 ? 1 : size);
  *status = p == nullptr ? DMIERR_OUT_OF_MEMORY : 0;
  if (p != nullptr) ++LiveBlocks();
  return p;
}

inline uint32_t CountingFree(void* p, void*) {
  if (p != nullptr) --LiveBlocks();
  std::free(p);
  return 0;
}

// One descriptor for the process.
inline DmiMemDsc* CountingDescriptor() {
  static DmiMemDsc* dsc = DmiCreateMemDsc(CountingAlloc, CountingFree, nullptr, nullptr, nullptr);
  return dsc;
}

}  // namespace fuzzing

#endif  // FUZZ_COUNTING_DESCRIPTOR_H_
