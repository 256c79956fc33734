// Descriptors, the system and process-default descriptors, and allocation
// through a descriptor.
#include <cstdlib>
#include <cstring>

#include "datatypes/dmi_memory.h"
#include "datatypes/library_internal.h"
#include "platform/os/module.h"

namespace tamsel {
namespace {

// The system descriptor uses the C allocator and has no error callback or user data. Alloc and
// Release recognise its functions and call malloc and free directly.
DmiMemDsc g_sysDsc = {DmiSysAlloc, DmiSysFree, nullptr, nullptr};
// The process default that Resolve returns for a null descriptor. It starts as the system
// descriptor and is read and replaced only under g_libraryLock.
DmiMemDsc* g_defaultDsc GUARDED_BY(g_libraryLock) = &g_sysDsc;

}  // namespace

void* DmiAllocZeroed(uint32_t size, DmiMemDsc* dsc, uint32_t* status) {
  // A descriptor may answer a request of 0 bytes with null (malloc may):
  // an empty list's array is asked for 1 byte, never for 0.
  void* p = Alloc(size != 0 ? size : 1, dsc, status);
  if (p == nullptr) {
    if (*status == DMIERR_NO_ERROR) *status = DMIERR_OUT_OF_MEMORY;
    return nullptr;
  }
  // Only size bytes are zeroed, so for a request of 0 the 1-byte block is left unwritten.
  std::memset(p, 0, size);
  return p;
}

}  // namespace tamsel

using tamsel::g_libraryLock;
using tamsel::SetStatus;

DMI_EXPORT DmiMemDsc* DmiCreateMemDsc(DmiAllocFunc alloc, DmiFreeFunc free, DmiErrorFunc onError,
                                      void* userData, uint32_t* status) {
  // The descriptor itself comes from malloc and not from any descriptor, which is why
  // DmiDestroyMemDsc releases it with free.
  auto* dsc = static_cast<DmiMemDsc*>(std::malloc(sizeof(DmiMemDsc)));
  if (dsc == nullptr) {
    SetStatus(status, DMIERR_OUT_OF_MEMORY);
    return nullptr;
  }
  *dsc = DmiMemDsc{alloc, free, onError, userData};
  SetStatus(status, DMIERR_NO_ERROR);
  return dsc;
}

DMI_EXPORT uint32_t DmiDestroyMemDsc(DmiMemDsc* dsc) {
  std::free(dsc);
  return DMIERR_NO_ERROR;
}

DMI_EXPORT void* DmiAlloc(uint32_t size, DmiMemDsc* dsc, uint32_t* status) {
  return tamsel::Alloc(size, dsc, status);
}

DMI_EXPORT uint32_t DmiFree(void* p, DmiMemDsc* dsc) { return tamsel::Release(p, dsc); }

// userData is ignored. A failed malloc reports DMIERR_OUT_OF_MEMORY, the same code that Alloc sets
// on its direct path.
DMI_EXPORT void* DmiSysAlloc(uint32_t size, void* /*userData*/, uint32_t* status) {
  void* p = std::malloc(size);
  SetStatus(status, p != nullptr ? DMIERR_NO_ERROR : DMIERR_OUT_OF_MEMORY);
  return p;
}

DMI_EXPORT uint32_t DmiSysFree(void* p, void* /*userData*/) {
  std::free(p);
  return DMIERR_NO_ERROR;
}

DMI_EXPORT uint32_t DmiSetDefaultMemDsc(DmiMemDsc* dsc) {
  // A null descriptor is ignored and the call still returns success, so the default never becomes
  // null.
  if (dsc != nullptr) {
    platform::CriticalSectionGuard guard(g_libraryLock);
    tamsel::g_defaultDsc = dsc;
  }
  return DMIERR_NO_ERROR;
}

// Reads the default under the same lock that DmiSetDefaultMemDsc writes it under.
DMI_EXPORT DmiMemDsc* DmiGetDefaultMemDsc(uint32_t* status) {
  platform::CriticalSectionGuard guard(g_libraryLock);
  SetStatus(status, DMIERR_NO_ERROR);
  return tamsel::g_defaultDsc;
}

DMI_EXPORT DmiMemDsc* DmiGetSysMemDsc(uint32_t* status) {
  SetStatus(status, DMIERR_NO_ERROR);
  return &tamsel::g_sysDsc;
}
