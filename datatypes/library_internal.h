// What the modules of the data library share and never export: the one
// library lock, the state set up at load, and the zeroing allocation the
// record operations build on.
//
// Lock order: 1. g_libraryLock, 2. a pool's own lock (pool.cc); only
// DmiCreatePool holds both. Both are innermost: no descriptor function and
// no caller code runs while either is held.
#ifndef DATATYPES_LIBRARY_INTERNAL_H_
#define DATATYPES_LIBRARY_INTERNAL_H_

#include <cstdint>

#include <cstdlib>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_types.h"
#include "platform/os/sync.h"

namespace tamsel {

// Guards the process default descriptor and pool creation.
extern platform::CriticalSection g_libraryLock;

// The pool that holds every thread's descriptor table; null when the
// library did not attach.
extern DmiPool* g_internalPool;

// Writes an optional status out-parameter.
inline void SetStatus(uint32_t* status, uint32_t value) {
  if (status != nullptr) *status = value;
}

// The descriptor a call uses: `dsc`, or the process default for null. A
// record operation resolves it once and passes the result down.
inline DmiMemDsc* Resolve(DmiMemDsc* dsc) { return dsc != nullptr ? dsc : DmiGetDefaultMemDsc(nullptr); }

// DmiAlloc and DmiFree, which the record operations call inline: a
// descriptor whose function is the system one gets the C allocator
// directly (the same block, status and onError call as through the
// function pointer), any other descriptor is called through its functions.
inline void* Alloc(uint32_t size, DmiMemDsc* dsc, uint32_t* status) {
  dsc = Resolve(dsc);
  uint32_t rc = DMIERR_NO_ERROR;
  void* p = nullptr;
  if (dsc->alloc == DmiSysAlloc) {
    p = std::malloc(size);
    if (p == nullptr) rc = DMIERR_OUT_OF_MEMORY;
  } else {
    p = dsc->alloc(size, dsc->userData, &rc);
  }
  if (p == nullptr && dsc->onError != nullptr) dsc->onError(rc);
  SetStatus(status, rc);
  return p;
}
inline uint32_t Release(void* p, DmiMemDsc* dsc) {
  if (p == nullptr) return DMIERR_NO_ERROR;
  dsc = Resolve(dsc);
  if (dsc->free != DmiSysFree) return dsc->free(p, dsc->userData);
  std::free(p);
  return DMIERR_NO_ERROR;
}

// DmiAlloc, then every byte of the block zeroed. A null block always comes
// with a nonzero *status (516 when the descriptor reported none), so that
// callers can pass the status on without a failure reading as success.
// REQUIRES: `status` is not null.
void* DmiAllocZeroed(uint32_t size, DmiMemDsc* dsc, uint32_t* status);

// Thread-table storage, set up by DmiLibraryAttach and torn down by
// DmiLibraryDetach; false when the library has none (every table operation
// then answers CLERR_NO_THREAD_TABLE).
bool ThreadTableStorageCreate();
void ThreadTableStorageDelete();

}  // namespace tamsel

#endif  // DATATYPES_LIBRARY_INTERNAL_H_
