/*
 * Tracks each pool's live blocks on a singly linked list of records, newest first, so a free can
 * find, check and fill its block. Arena blocks carry a header before the caller's data and hang on
 * a circular list per arena. Both kinds of list are changed only under the allocator lock. Arena
 * heads start zeroed and are set up by the first allocation, and a per-arena counter records each
 * free-all.
 */
#include "servicelayer/platform/memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "servicelayer/platform/list.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/os_print.h"

namespace {

constexpr uint32_t kGuardSize = 4;

// One live checking-pool block.
struct TrackingRecord {
  uint8_t* block;        // size + kGuardSize bytes from the system heap
  TrackingRecord* next;  // older record of the same pool
  uint32_t size;         // requested size
};

// An arena block's header; the caller's data follows it, padded so that
// the data is aligned like anything malloc returns.
struct ArenaHeader {
  ListLinks links;
  uint32_t size;
};
// The header size is rounded up to a multiple of the strictest fundamental alignment: a 24-byte
// header with 16-byte alignment takes 32 bytes, which keeps the data after it aligned.
constexpr size_t kArenaHeaderSize =
    (sizeof(ArenaHeader) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

// Guarded by the allocator lock.
TrackingRecord* gPools[kMemPoolCount];
ListLinks gArenas[kMemArenaCount];
// Written under the allocator lock, read without it.
std::atomic<uint32_t> gArenaFreeAlls[kMemArenaCount];

class MemLockGuard {
 public:
  MemLockGuard() { MemLock(); }
  ~MemLockGuard() { MemUnlock(); }
  MemLockGuard(const MemLockGuard&) = delete;
  MemLockGuard& operator=(const MemLockGuard&) = delete;
};

bool poolOk(int pool) { return pool >= 0 && pool < kMemPoolCount; }
bool arenaOk(int arena) { return arena >= 0 && arena < kMemArenaCount; }

ArenaHeader* arenaHeaderOf(void* p) {
  return reinterpret_cast<ArenaHeader*>(static_cast<uint8_t*>(p) - kArenaHeaderSize);
}

void releaseTracking(TrackingRecord* rec) {
  std::memset(static_cast<void*>(rec), kMemFreedFill, sizeof *rec);
  std::free(rec);
}

}  // namespace

void* MemAlloc(uint32_t size, int pool) {
  if (!poolOk(pool)) return nullptr;
  // The record is allocated before taking the lock, so the lock covers only the block's allocation
  // and the list update; if the block cannot be had, the record is released.
  auto* rec = static_cast<TrackingRecord*>(std::malloc(sizeof(TrackingRecord)));
  if (rec == nullptr) return nullptr;
  uint8_t* block;
  {
    MemLockGuard guard;
    block = static_cast<uint8_t*>(std::malloc(size_t{size} + kGuardSize));
    if (block == nullptr) {
      releaseTracking(rec);
      return nullptr;
    }
    // The guard word starts at offset size, which may be unaligned, and MemFree reads it back at
    // that same offset.
    bytes::Put32(block + size, kMemGuardWord);
    rec->block = block;
    rec->size = size;
    rec->next = gPools[pool];
    gPools[pool] = rec;
  }
  // The fill runs after the lock is released: the block is already listed, but no other caller has
  // its pointer yet.
  std::memset(block, kMemNewFill, size);
  return block;
}

void MemFree(void* p, int pool) {
  if (p == nullptr || !poolOk(pool)) return;
  MemLockGuard guard;
  TrackingRecord** link = &gPools[pool];
  while (*link != nullptr && (*link)->block != p) link = &(*link)->next;
  TrackingRecord* rec = *link;
  if (rec == nullptr) {
    OsPrint("SL ERROR!!! Free called with invalid pointer");
    return;
  }
  *link = rec->next;
  if (bytes::Get32(rec->block + rec->size) != kMemGuardWord) {
    OsPrint("SL ERROR!!! Free detected memory write out of bounds");
  }
  std::memset(rec->block, kMemFreedFill, rec->size);
  std::free(rec->block);
  releaseTracking(rec);
}

void MemFreeIfSet(void* p) {
  if (p != nullptr) MemFree(p, kMemPool);
}

void* MemRealloc(void* old, uint32_t oldSize, uint32_t newSize) {
  void* p = MemAlloc(newSize, kMemPool);
  if (p == nullptr) return nullptr;
  if (old != nullptr) {
    // Only the smaller size is copied, so growing leaves the new tail at the 0xC3 fill and
    // shrinking drops the old tail.
    std::memcpy(p, old, oldSize < newSize ? oldSize : newSize);
    MemFree(old, kMemPool);
  }
  return p;
}

void* MemArenaAlloc(uint32_t size, int arena) {
  if (!arenaOk(arena)) return nullptr;
  MemLockGuard guard;
  auto* block = static_cast<uint8_t*>(std::malloc(kArenaHeaderSize + size));
  if (block == nullptr) return nullptr;
  auto* hdr = reinterpret_cast<ArenaHeader*>(block);
  hdr->size = size;
  ListLinks* head = &gArenas[arena];
  // Both links null means the zero-initialised head was never set up; the first allocation turns
  // it into an empty circular list.
  if (head->next == nullptr && head->prev == nullptr) ListInit(head);
  ListInsert(head, &hdr->links);
  return block + kArenaHeaderSize;
}

void MemArenaFree(void* p, int arena) {
  if (p == nullptr || !arenaOk(arena)) return;
  MemLockGuard guard;
  ListLinks* head = &gArenas[arena];
  if (head->next == nullptr && head->prev == nullptr) return;
  ArenaHeader* hdr = arenaHeaderOf(p);
  ListRemove(head, &hdr->links);
  std::free(hdr);
}

void MemArenaFreeAll(int arena) {
  if (!arenaOk(arena)) return;
  MemLockGuard guard;
  // The count rises even for an arena that never held a block.
  gArenaFreeAlls[arena].fetch_add(1, std::memory_order_relaxed);
  ListLinks* head = &gArenas[arena];
  if (head->next == nullptr && head->prev == nullptr) return;
  while (ListLinks* node = ListFirst(head)) {
    ListRemove(head, node);
    // The links are the header's first member and the header starts the malloc'd block, so a
    // node's address is the address to free.
    std::free(reinterpret_cast<ArenaHeader*>(node));
  }
}

uint32_t MemArenaFreeAllCount(int arena) {
  return arenaOk(arena) ? gArenaFreeAlls[arena].load(std::memory_order_relaxed) : 0;
}

CountedPointerArray* MemDupPtrArray(const CountedPointerArray* array) {
  if (array == nullptr) return nullptr;
  // The size runs up to the items and then the items themselves: 3 items with 8-byte pointers give
  // 8 + 24 = 32 bytes, all copied from the source.
  size_t cb = kCountedPointerArrayHeader + size_t{array->count} * sizeof(void*);
  if (cb > UINT32_MAX) return nullptr;
  auto* copy = static_cast<CountedPointerArray*>(MemAlloc(static_cast<uint32_t>(cb), kMemPool));
  if (copy == nullptr) return nullptr;
  std::memcpy(static_cast<void*>(copy), array, cb);
  return copy;
}

uint32_t MemLiveBlocks(int pool) {
  if (!poolOk(pool)) return 0;
  MemLockGuard guard;
  uint32_t n = 0;
  for (TrackingRecord* r = gPools[pool]; r != nullptr; r = r->next) ++n;
  return n;
}

uint64_t MemLiveBytes(int pool) {
  if (!poolOk(pool)) return 0;
  MemLockGuard guard;
  uint64_t n = 0;
  for (TrackingRecord* r = gPools[pool]; r != nullptr; r = r->next) n += r->size;
  return n;
}

uint32_t MemArenaLiveBlocks(int arena) {
  if (!arenaOk(arena)) return 0;
  MemLockGuard guard;
  ListLinks* head = &gArenas[arena];
  if (head->next == nullptr) return 0;
  uint32_t n = 0;
  for (ListLinks* l = head->next; l != head; l = l->next) ++n;
  return n;
}
