// The service layer's checking allocator, its scratch arenas and the
// counted pointer array.
//
// Checking pools: every block is tracked by a record on its pool's list
// (newest first) and followed by the guard word 0xA5A5A5A5. New data reads
// 0xC3; freed data and tracking records are filled with 0xA5 before they
// are released. A free of an unknown pointer only prints
// "SL ERROR!!! Free called with invalid pointer" and frees nothing; a free
// of a block whose guard word was overwritten prints
// "SL ERROR!!! Free detected memory write out of bounds" and frees it all
// the same. Pools 0 and 1 exist; every caller uses pool 1 (kMemPool).
//
// Arenas: blocks freed as a whole with MemArenaFreeAll. Only arena 0 is
// used (the MIF compiler's and BIF loader's scratch memory). Arena data is
// aligned to alignof(std::max_align_t).
//
// Thread-safety: any thread may allocate and free; the lists are touched
// only under the allocator lock (os_locks.h). Allocation and free are
// linear in the number of live blocks of the pool.
#ifndef SERVICELAYER_PLATFORM_MEMORY_H_
#define SERVICELAYER_PLATFORM_MEMORY_H_

#include <cstddef>
#include <cstdint>

inline constexpr int kMemPool = 1;
inline constexpr int kMemPoolCount = 2;
inline constexpr int kMemArenaCount = 1;
inline constexpr uint32_t kMemGuardWord = 0xA5A5A5A5;
inline constexpr uint8_t kMemNewFill = 0xC3;
inline constexpr uint8_t kMemFreedFill = 0xA5;

// `size` bytes from `pool`, filled with 0xC3; null when out of memory or
// the pool does not exist.
[[nodiscard]] void* MemAlloc(uint32_t size, int pool);
// Null does nothing.
void MemFree(void* p, int pool);
// MemFree(p, kMemPool) when p is not null.
void MemFreeIfSet(void* p);
// A new pool-1 block of newSize bytes holding the first
// min(oldSize, newSize) bytes of `old`, which is then freed. On failure
// null is returned and `old` stays valid.
[[nodiscard]] void* MemRealloc(void* old, uint32_t oldSize, uint32_t newSize);

// `size` bytes of scratch memory from `arena`; null when out of memory.
[[nodiscard]] void* MemArenaAlloc(uint32_t size, int arena);
// Releases one arena block. Null, or an arena never used, does nothing.
// REQUIRES: `p` came from MemArenaAlloc(.., arena) and was not freed.
void MemArenaFree(void* p, int arena);
// Releases every block of the arena.
void MemArenaFreeAll(int arena);
// How many times MemArenaFreeAll ran on the arena: a user that cuts its own
// blocks from a larger arena block knows by it that the block is gone.
[[nodiscard]] uint32_t MemArenaFreeAllCount(int arena);

// {u32 count, then count pointer-sized items}; the items start at the
// pointer-aligned offset 8.
struct CountedPointerArray {
  uint32_t count;
  void* items[1];  // count items, allocated to size
};
inline constexpr size_t kCountedPointerArrayHeader = offsetof(CountedPointerArray, items);
// A pool-1 copy of 8 + count x pointer size bytes, or null.
[[nodiscard]] CountedPointerArray* MemDupPtrArray(const CountedPointerArray* array);

// What stays allocated, for tests and the shutdown report.
[[nodiscard]] uint32_t MemLiveBlocks(int pool);
[[nodiscard]] uint64_t MemLiveBytes(int pool);
[[nodiscard]] uint32_t MemArenaLiveBlocks(int arena);

#endif  // SERVICELAYER_PLATFORM_MEMORY_H_
