// Pools and pool-backed descriptors.
//
// A pool is a circular doubly linked list: the head is a {next, prev} pair
// pointing at itself when the pool is empty, and every block is one heap
// allocation of a header of the same shape followed by the caller's bytes.
// Blocks link at the tail, so a walk from the head meets them in the order
// they were allocated. Every link of every pool is read and written under
// the library lock; heap calls stay outside it.
#include <cstddef>
#include <cstdlib>

#include "datatypes/dmi_memory.h"
#include "datatypes/library_internal.h"
#include "platform/os/module.h"

struct DmiPool {
  DmiPool* next;
  DmiPool* prev;
};

namespace tamsel {
namespace {

// A block's header has the links of a pool head, so the head is a node of
// its own list.
using Link = DmiPool;
static_assert(sizeof(Link) % alignof(std::max_align_t) == 0,
              "caller bytes behind the header keep the heap's alignment");

Link* HeaderOf(void* block) { return static_cast<Link*>(block) - 1; }
void* BytesOf(Link* header) { return header + 1; }

// The block behind `link`, or null and CLERR_NO_MORE_BLOCKS when `link` is
// the head.
void* BlockAt(Link* link, const DmiPool* pool, uint32_t* status) {
  if (link == pool) {
    SetStatus(status, CLERR_NO_MORE_BLOCKS);
    return nullptr;
  }
  SetStatus(status, DMIERR_NO_ERROR);
  return BytesOf(link);
}

}  // namespace
}  // namespace tamsel

using tamsel::g_libraryLock;
using tamsel::SetStatus;

DMI_EXPORT DmiPool* DmiCreatePool() {
  platform::CriticalSectionGuard guard(g_libraryLock);
  auto* pool = static_cast<DmiPool*>(std::malloc(sizeof(DmiPool)));
  if (pool != nullptr) pool->next = pool->prev = pool;
  return pool;
}

DMI_EXPORT uint32_t DmiDestroyPool(DmiPool* pool) {
  if (pool == nullptr) return DMIERR_NO_ERROR;
  {
    platform::CriticalSectionGuard guard(g_libraryLock);
    while (pool->next != pool) {
      tamsel::Link* block = pool->next;
      pool->next = block->next;
      std::free(block);
    }
  }
  std::free(pool);
  return DMIERR_NO_ERROR;
}

DMI_EXPORT void* DmiPoolAlloc(uint32_t size, void* poolArg, uint32_t* status) {
  auto* pool = static_cast<DmiPool*>(poolArg);
  auto* block = static_cast<tamsel::Link*>(std::malloc(sizeof(tamsel::Link) + size));
  if (block == nullptr) {
    SetStatus(status, DMIERR_OUT_OF_MEMORY);
    return nullptr;
  }
  {
    platform::CriticalSectionGuard guard(g_libraryLock);
    block->next = pool;
    block->prev = pool->prev;
    pool->prev->next = block;
    pool->prev = block;
  }
  SetStatus(status, DMIERR_NO_ERROR);
  return tamsel::BytesOf(block);
}

DMI_EXPORT uint32_t DmiPoolFree(void* p, void* /*pool*/) {
  if (p == nullptr) return DMIERR_NO_ERROR;
  tamsel::Link* block = tamsel::HeaderOf(p);
  {
    platform::CriticalSectionGuard guard(g_libraryLock);
    block->prev->next = block->next;
    block->next->prev = block->prev;
  }
  std::free(block);
  return DMIERR_NO_ERROR;
}

DMI_EXPORT void* DmiGetFirstPoolBlock(DmiPool* pool, uint32_t* status) {
  platform::CriticalSectionGuard guard(g_libraryLock);
  return tamsel::BlockAt(pool->next, pool, status);
}

DMI_EXPORT void* DmiGetNextPoolBlock(void* block, DmiPool* pool, uint32_t* status) {
  platform::CriticalSectionGuard guard(g_libraryLock);
  return tamsel::BlockAt(tamsel::HeaderOf(block)->next, pool, status);
}

DMI_EXPORT DmiMemDsc* DmiCreatePoolMemDsc(DmiErrorFunc onError, uint32_t* status) {
  DmiPool* pool = DmiCreatePool();
  if (pool == nullptr) {
    SetStatus(status, DMIERR_OUT_OF_MEMORY);
    return nullptr;
  }
  DmiMemDsc* dsc = DmiCreateMemDsc(DmiPoolAlloc, DmiPoolFree, onError, pool, status);
  if (dsc == nullptr) DmiDestroyPool(pool);
  return dsc;
}

DMI_EXPORT uint32_t DmiDestroyPoolMemDsc(DmiMemDsc* dsc) {
  if (dsc == nullptr) return DMIERR_NO_ERROR;
  DmiDestroyPool(static_cast<DmiPool*>(dsc->userData));
  return DmiDestroyMemDsc(dsc);
}
