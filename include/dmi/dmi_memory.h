// Memory descriptors, pools and the per-thread descriptor table of the
// data library (exported by "Tamsel.dll" by name and ordinal). Valid C11
// as well as C++20.
//
// Every DMI 2.0 record is allocated and freed through a `DmiMemDsc`; a
// null descriptor argument means the process default, which starts as the
// system descriptor (the standard heap). Descriptors and pools made here
// are allocated from the standard heap and belong to the caller until the
// matching Destroy. A pool is a list of blocks: destroying it frees every
// block still in it, so a result tree built through a pool-backed
// descriptor can be dropped as a whole. A pool keeps the memory of its
// blocks of up to 1024 bytes for its own later blocks until it is
// destroyed.
//
// Every `status` out-parameter may be null; otherwise it receives 0 or the
// failing status (DMIERR_OUT_OF_MEMORY, CLERR_*), and the result is null
// on failure.
//
// Thread-safety: every function may be called from any thread. The library
// lock guards the process default, and each pool's own lock its links and
// free blocks; descriptors made by callers are called without either and
// are as thread-safe as their functions. The descriptor table is per
// thread: slot 0 holds the descriptor of the DMI call in progress on that
// thread.
#ifndef DMI_DMI_MEMORY_H_
#define DMI_DMI_MEMORY_H_

#include <stdint.h>

#include "dmi/dmi_types.h"

// Slots in each thread's descriptor table.
#ifdef __cplusplus
inline constexpr uint32_t kDmiThreadDscSlots = 16;
extern "C" {
#else
enum { kDmiThreadDscSlots = 16 };
#endif

// A new descriptor holding the four values; null and 516 when it cannot be
// allocated.
DmiMemDsc* DmiCreateMemDsc(DmiAllocFunc alloc, DmiFreeFunc free, DmiErrorFunc onError,
                           void* userData, uint32_t* status);
// Frees a descriptor made by DmiCreateMemDsc; null is ignored. Returns 0.
uint32_t DmiDestroyMemDsc(DmiMemDsc* dsc);

// `size` bytes through `dsc`. On null, the descriptor's onError (when set)
// has been called once with the descriptor's status.
void* DmiAlloc(uint32_t size, DmiMemDsc* dsc, uint32_t* status);
// Null `p`: 0 without calling the descriptor; else the descriptor's free.
uint32_t DmiFree(void* p, DmiMemDsc* dsc);

// The standard heap, as descriptor functions; userData is ignored.
void* DmiSysAlloc(uint32_t size, void* userData, uint32_t* status);
uint32_t DmiSysFree(void* p, void* userData);

// A new empty pool, or null when it cannot be allocated.
DmiPool* DmiCreatePool(void);
// Frees every block still in `pool`, then the pool. Null is ignored.
// Returns 0.
uint32_t DmiDestroyPool(DmiPool* pool);

// A descriptor {DmiPoolAlloc, DmiPoolFree, onError, a new pool}.
DmiMemDsc* DmiCreatePoolMemDsc(DmiErrorFunc onError, uint32_t* status);
// Destroys the pool behind `dsc` with every block in it, then `dsc`. Null
// is ignored. Returns 0.
uint32_t DmiDestroyPoolMemDsc(DmiMemDsc* dsc);

// A block of `size` bytes (not zeroed) linked at the tail of `pool` (a
// DmiPool*), and its release; null `p` is ignored. Returns 0.
void* DmiPoolAlloc(uint32_t size, void* pool, uint32_t* status);
uint32_t DmiPoolFree(void* p, void* pool);

// The oldest block of `pool`, and the block allocated after `block`; null
// and CLERR_NO_MORE_BLOCKS at the end. REQUIRES: `block` is live in
// `pool`.
void* DmiGetFirstPoolBlock(DmiPool* pool, uint32_t* status);
void* DmiGetNextPoolBlock(void* block, DmiPool* pool, uint32_t* status);

// The process default descriptor. Setting null leaves it unchanged. The
// caller keeps a descriptor it sets alive while it is the default.
uint32_t DmiSetDefaultMemDsc(DmiMemDsc* dsc);
DmiMemDsc* DmiGetDefaultMemDsc(uint32_t* status);
// The static system descriptor {DmiSysAlloc, DmiSysFree, null, null}.
DmiMemDsc* DmiGetSysMemDsc(uint32_t* status);

// Slot `index` of the calling thread's table: 0x805 for index 16 or more,
// 0x806 when the library has no table storage. A thread that never set a
// slot reads null with status 0. The table lives until the thread exits.
uint32_t DmiSetMemDsc(DmiMemDsc* dsc, uint32_t index);
DmiMemDsc* DmiGetMemDsc(uint32_t index, uint32_t* status);

// 0 when the library attached at load; CLERR_NO_THREAD_TABLE when it
// could not, in which case every descriptor-table call answers 0x806.
uint32_t DmiAttachStatus(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // DMI_DMI_MEMORY_H_
