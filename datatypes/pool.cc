// Pools and pool-backed descriptors.
//
// A pool is a circular doubly linked list: the head is a {next, prev} pair
// pointing at itself when the pool is empty, and every block is a header of
// the same shape (and its size class) followed by the caller's bytes. Blocks
// link at the tail, so a walk from the head meets them in the order they
// were allocated.
//
// Where the blocks live: a request of up to kMaxSmallBytes is carved from
// the pool's own chunks of kChunkBytes, in size classes of kGranule bytes,
// and a freed block goes to its class's free list for the pool's next
// request of that class; a larger request is one heap allocation of its
// own, freed at once. A pool therefore keeps the memory of its small blocks
// until it is destroyed, and a Dup and Free through it costs no heap call
// once its chunks exist. Every link, free list and chunk of a pool is read
// and written under the pool's own lock, which is held for a few pointer
// writes only; heap calls stay outside it.
#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <thread>

#include "base/thread_annotations.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/library_internal.h"
#include "platform/os/module.h"

namespace tamsel {
namespace {

constexpr uint32_t kGranule = alignof(std::max_align_t);
constexpr uint32_t kMaxSmallBytes = 1024;
constexpr uint32_t kSizeClasses = kMaxSmallBytes / kGranule;
constexpr size_t kChunkBytes = 64 * 1024;
// The size class of a block that is a heap allocation of its own.
constexpr uint32_t kOwnHeapBlock = 0;

struct Link {
  Link* next;
  Link* prev;
};

// A block's header: its links (first, so that a Link of the list is its
// block), the pool it belongs to (a free needs no pool argument), and its
// size class, 1 to kSizeClasses, or kOwnHeapBlock.
struct alignas(std::max_align_t) Block {
  Link link;
  DmiPool* pool;
  uint32_t sizeClass;
};
static_assert(sizeof(Block) % alignof(std::max_align_t) == 0,
              "caller bytes behind the header keep the heap's alignment");

struct alignas(std::max_align_t) Chunk {
  Chunk* next;
};

// A lock for a few pointer writes: a waiter yields its time slice rather
// than sleeping, as the holder never calls out while holding it.
class CAPABILITY("mutex") PoolLock {
 public:
  void Enter() ACQUIRE() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void Leave() RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

class SCOPED_CAPABILITY PoolLockGuard {
 public:
  explicit PoolLockGuard(PoolLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
  ~PoolLockGuard() RELEASE() { lock_.Leave(); }
  PoolLockGuard(const PoolLockGuard&) = delete;
  PoolLockGuard& operator=(const PoolLockGuard&) = delete;

 private:
  PoolLock& lock_;
};

}  // namespace
}  // namespace tamsel

struct DmiPool {
  tamsel::PoolLock lock;
  tamsel::Link head GUARDED_BY(lock);
  // Freed small blocks of each class, chained through link.next.
  tamsel::Link* freeBlocks[tamsel::kSizeClasses + 1] GUARDED_BY(lock);
  tamsel::Chunk* chunks GUARDED_BY(lock);
  // The part of the newest chunk not yet carved.
  char* carve GUARDED_BY(lock);
  char* carveEnd GUARDED_BY(lock);
};

namespace tamsel {
namespace {

Block* HeaderOf(void* bytes) { return static_cast<Block*>(bytes) - 1; }
void* BytesOf(Block* block) { return block + 1; }
Block* BlockOf(Link* link) { return reinterpret_cast<Block*>(link); }

uint32_t SizeClassOf(uint32_t size) {
  if (size > kMaxSmallBytes) return kOwnHeapBlock;
  return size == 0 ? 1 : (size + kGranule - 1) / kGranule;
}
size_t CarvedBytes(uint32_t sizeClass) { return sizeof(Block) + size_t{sizeClass} * kGranule; }

// The block behind `link`, or null and CLERR_NO_MORE_BLOCKS when `link` is
// the head.
void* BlockAt(Link* link, DmiPool* pool, uint32_t* status) EXCLUSIVE_LOCKS_REQUIRED(pool->lock) {
  if (link == &pool->head) {
    SetStatus(status, CLERR_NO_MORE_BLOCKS);
    return nullptr;
  }
  SetStatus(status, DMIERR_NO_ERROR);
  return BytesOf(BlockOf(link));
}

void LinkAtTail(DmiPool* pool, Block* block) EXCLUSIVE_LOCKS_REQUIRED(pool->lock) {
  block->link.next = &pool->head;
  block->link.prev = pool->head.prev;
  pool->head.prev->next = &block->link;
  pool->head.prev = &block->link;
}

// A small block of `sizeClass` from the free list or the newest chunk, or
// null when neither has one.
Block* TakeSmall(DmiPool* pool, uint32_t sizeClass) EXCLUSIVE_LOCKS_REQUIRED(pool->lock) {
  if (Link* freed = pool->freeBlocks[sizeClass]; freed != nullptr) {
    pool->freeBlocks[sizeClass] = freed->next;
    return BlockOf(freed);
  }
  const size_t bytes = CarvedBytes(sizeClass);
  if (static_cast<size_t>(pool->carveEnd - pool->carve) < bytes) return nullptr;
  auto* block = reinterpret_cast<Block*>(pool->carve);
  pool->carve += bytes;
  ASAN_UNPOISON_MEMORY_REGION(block, sizeof(Block));
  block->pool = pool;
  block->sizeClass = sizeClass;
  return block;
}

void AddChunk(DmiPool* pool, Chunk* chunk) EXCLUSIVE_LOCKS_REQUIRED(pool->lock) {
  chunk->next = pool->chunks;
  pool->chunks = chunk;
  pool->carve = reinterpret_cast<char*>(chunk + 1);
  pool->carveEnd = reinterpret_cast<char*>(chunk) + kChunkBytes;
  ASAN_POISON_MEMORY_REGION(pool->carve, pool->carveEnd - pool->carve);
}

}  // namespace
}  // namespace tamsel

using tamsel::g_libraryLock;
using tamsel::SetStatus;

DMI_EXPORT DmiPool* DmiCreatePool() {
  platform::CriticalSectionGuard guard(g_libraryLock);
  auto* pool = new (std::nothrow) DmiPool;
  if (pool == nullptr) return nullptr;
  tamsel::PoolLockGuard poolGuard(pool->lock);
  pool->head.next = pool->head.prev = &pool->head;
  for (tamsel::Link*& list : pool->freeBlocks) list = nullptr;
  pool->chunks = nullptr;
  pool->carve = pool->carveEnd = nullptr;
  return pool;
}

DMI_EXPORT uint32_t DmiDestroyPool(DmiPool* pool) {
  if (pool == nullptr) return DMIERR_NO_ERROR;
  {
    tamsel::PoolLockGuard guard(pool->lock);
    while (pool->head.next != &pool->head) {
      tamsel::Block* block = tamsel::BlockOf(pool->head.next);
      pool->head.next = block->link.next;
      if (block->sizeClass == tamsel::kOwnHeapBlock) std::free(block);
    }
    while (pool->chunks != nullptr) {
      tamsel::Chunk* chunk = pool->chunks;
      pool->chunks = chunk->next;
      ASAN_UNPOISON_MEMORY_REGION(chunk, tamsel::kChunkBytes);
      std::free(chunk);
    }
  }
  delete pool;
  return DMIERR_NO_ERROR;
}

DMI_EXPORT void* DmiPoolAlloc(uint32_t size, void* poolArg, uint32_t* status) {
  auto* pool = static_cast<DmiPool*>(poolArg);
  const uint32_t sizeClass = tamsel::SizeClassOf(size);
  tamsel::Block* block = nullptr;
  if (sizeClass == tamsel::kOwnHeapBlock) {
    block = static_cast<tamsel::Block*>(std::malloc(sizeof(tamsel::Block) + size));
    if (block != nullptr) {
      block->pool = pool;
      block->sizeClass = tamsel::kOwnHeapBlock;
    }
  } else {
    for (tamsel::Chunk* chunk = nullptr; block == nullptr;) {
      {
        tamsel::PoolLockGuard guard(pool->lock);
        if (chunk != nullptr) tamsel::AddChunk(pool, chunk);
        block = tamsel::TakeSmall(pool, sizeClass);
        if (block != nullptr) {
          tamsel::LinkAtTail(pool, block);
          ASAN_UNPOISON_MEMORY_REGION(tamsel::BytesOf(block), size);
          break;
        }
      }
      chunk = static_cast<tamsel::Chunk*>(std::malloc(tamsel::kChunkBytes));
      if (chunk == nullptr) break;
    }
  }
  if (block == nullptr) {
    SetStatus(status, DMIERR_OUT_OF_MEMORY);
    return nullptr;
  }
  if (block->sizeClass == tamsel::kOwnHeapBlock) {
    tamsel::PoolLockGuard guard(pool->lock);
    tamsel::LinkAtTail(pool, block);
  }
  SetStatus(status, DMIERR_NO_ERROR);
  return tamsel::BytesOf(block);
}

DMI_EXPORT uint32_t DmiPoolFree(void* p, void* /*pool*/) {
  if (p == nullptr) return DMIERR_NO_ERROR;
  tamsel::Block* block = tamsel::HeaderOf(p);
  DmiPool* pool = block->pool;
  const uint32_t sizeClass = block->sizeClass;
  {
    tamsel::PoolLockGuard guard(pool->lock);
    block->link.prev->next = block->link.next;
    block->link.next->prev = block->link.prev;
    if (sizeClass != tamsel::kOwnHeapBlock) {
      ASAN_POISON_MEMORY_REGION(p, size_t{sizeClass} * tamsel::kGranule);
      block->link.next = pool->freeBlocks[sizeClass];
      pool->freeBlocks[sizeClass] = &block->link;
    }
  }
  if (sizeClass == tamsel::kOwnHeapBlock) std::free(block);
  return DMIERR_NO_ERROR;
}

DMI_EXPORT void* DmiGetFirstPoolBlock(DmiPool* pool, uint32_t* status) {
  tamsel::PoolLockGuard guard(pool->lock);
  return tamsel::BlockAt(pool->head.next, pool, status);
}

DMI_EXPORT void* DmiGetNextPoolBlock(void* block, DmiPool* pool, uint32_t* status) {
  tamsel::PoolLockGuard guard(pool->lock);
  return tamsel::BlockAt(tamsel::HeaderOf(block)->link.next, pool, status);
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
