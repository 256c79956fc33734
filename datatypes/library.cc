// Load and unload of the data library.
//
// The loader cannot be told that a shared object failed to initialise, so
// a failed attach is recorded instead: the library stays loaded, every
// descriptor-table call answers CLERR_NO_THREAD_TABLE, and DmiAttachStatus
// tells a loader that checks it.
#include "datatypes/dmi_memory.h"
#include "datatypes/library_internal.h"
#include "platform/os/module.h"

namespace tamsel {

// Constant-initialised, so it is usable before any constructor of the
// library has run and needs no teardown.
constinit platform::CriticalSection g_libraryLock;

DmiPool* g_internalPool = nullptr;

namespace {

uint32_t g_attachStatus = CLERR_NO_THREAD_TABLE;

__attribute__((constructor)) void DmiLibraryAttach() {
  if (!ThreadTableStorageCreate()) return;
  g_internalPool = DmiCreatePool();
  if (g_internalPool == nullptr) {
    ThreadTableStorageDelete();
    return;
  }
  g_attachStatus = DMIERR_NO_ERROR;
}

__attribute__((destructor)) void DmiLibraryDetach() {
  ThreadTableStorageDelete();
  DmiDestroyPool(g_internalPool);
  g_internalPool = nullptr;
  g_attachStatus = CLERR_NO_THREAD_TABLE;
}

}  // namespace
}  // namespace tamsel

DMI_EXPORT uint32_t DmiAttachStatus() { return tamsel::g_attachStatus; }
