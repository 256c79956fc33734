// What the modules of the data library share and never export: the one
// library lock, the state set up at load, and the zeroing allocation the
// record operations build on.
//
// Lock rule: g_libraryLock is the library's only lock and the innermost
// one; no descriptor function and no caller code runs while it is held.
#ifndef DATATYPES_LIBRARY_INTERNAL_H_
#define DATATYPES_LIBRARY_INTERNAL_H_

#include <cstdint>

#include "datatypes/dmi_types.h"
#include "platform/os/sync.h"

namespace tamsel {

// Guards the process default descriptor, pool creation and the links of
// every pool.
extern platform::CriticalSection g_libraryLock;

// The pool that holds every thread's descriptor table; null when the
// library did not attach.
extern DmiPool* g_internalPool;

// Writes an optional status out-parameter.
inline void SetStatus(uint32_t* status, uint32_t value) {
  if (status != nullptr) *status = value;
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
