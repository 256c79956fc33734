// Arbitrary bytes as what a client left in the service mapping: the header
// is judged, the copy sized and filled as the listener does, and a command's
// name and block located.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "servicelayer/runtime/server/shm_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t area[shm::kShmAreaSize] = {};
  std::memcpy(area, data, size < sizeof(area) ? size : sizeof(area));
  ShmHeaderCopy h;
  if (ShmReadHeader(area, &h) != ShmHeaderVerdict::kAccept) return 0;
  const uint64_t copySize = ShmCopySize(h);
  // The rest of the input stands for the later chunks.
  if (h.length > size) return 0;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[copySize]);
  if (copy == nullptr) return 0;
  std::memcpy(copy.get(), data, h.length);
  std::memset(copy.get() + h.length, 0, copySize - h.length);
  size_t off = 0;
  uint32_t blockLength = 0, nameLength = 0;
  if (h.kind == shm::SHMMSG_COMMAND &&
      ShmCommandBlock(copy.get(), h.length, &off, &blockLength, &nameLength)) {
    // Everything located must lie inside the message.
    if (off + blockLength > h.length) __builtin_trap();
    if (nameLength != 0 && shm::kCmdOffName + nameLength > h.length) __builtin_trap();
  }
  return 0;
}
