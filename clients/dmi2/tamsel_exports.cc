// The data library's exports, passed on under their own names: each jumps
// through the entry bound from the data library's ordinal table. Not passed
// on: DmiSetMemDsc (316), DmiGetMemDsc (317), DmiNewSecurityInfo (383) and
// DmiFreeSecurityInfo (384).
#include "clients/dmi2/tamsel_binding.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/os/module.h"

using coldra::TamselCall;

// Defines one export with its own name and parameter list whose body is TamselCall<ordinal, ret>
// applied to the parenthesised argument list; the argument types are deduced from the named
// parameters, so the function type cast from the entry matches the declared one. The ordinal must
// lie in 301..481, or TamselCall's static_assert stops the build. The family macros below reuse
// it: a LIST family's New takes a count, a RECORD family's does not, and an OWN family forwards no
// New at all.
#define COLDRA_FORWARD(ordinal, ret, name, params, args) \
  DMI_EXPORT ret name params { return TamselCall<ordinal, ret> args; }

// While the data library is unbound, pointer-returning forwards write CLERR_NOT_INITIALIZED into
// every uint32_t* argument and return null, and uint32_t-returning ones return that code. For
// example, DmiAlloc(16, dsc, &st) sets st to it and gives null, leaving the size alone since it is
// no pointer; DmiCreatePool() returns null with no status written anywhere; DmiFree returns the
// code itself. Ordinals 301 to 320 and 382 match those ordinals.cc gives the same names.
COLDRA_FORWARD(301, DmiMemDsc*, DmiCreateMemDsc,
               (DmiAllocFunc alloc, DmiFreeFunc free, DmiErrorFunc onError, void* userData,
                uint32_t* status),
               (alloc, free, onError, userData, status))
COLDRA_FORWARD(302, uint32_t, DmiDestroyMemDsc, (DmiMemDsc * dsc), (dsc))
COLDRA_FORWARD(303, void*, DmiAlloc, (uint32_t size, DmiMemDsc* dsc, uint32_t* status),
               (size, dsc, status))
COLDRA_FORWARD(304, uint32_t, DmiFree, (void* p, DmiMemDsc* dsc), (p, dsc))
COLDRA_FORWARD(305, void*, DmiSysAlloc, (uint32_t size, void* userData, uint32_t* status),
               (size, userData, status))
COLDRA_FORWARD(306, uint32_t, DmiSysFree, (void* p, void* userData), (p, userData))
COLDRA_FORWARD(307, DmiPool*, DmiCreatePool, (), ())
COLDRA_FORWARD(308, uint32_t, DmiDestroyPool, (DmiPool * pool), (pool))
COLDRA_FORWARD(309, DmiMemDsc*, DmiCreatePoolMemDsc, (DmiErrorFunc onError, uint32_t* status),
               (onError, status))
COLDRA_FORWARD(310, uint32_t, DmiDestroyPoolMemDsc, (DmiMemDsc * dsc), (dsc))
COLDRA_FORWARD(311, void*, DmiPoolAlloc, (uint32_t size, void* pool, uint32_t* status),
               (size, pool, status))
COLDRA_FORWARD(312, uint32_t, DmiPoolFree, (void* p, void* pool), (p, pool))
COLDRA_FORWARD(314, uint32_t, DmiSetDefaultMemDsc, (DmiMemDsc * dsc), (dsc))
COLDRA_FORWARD(315, DmiMemDsc*, DmiGetDefaultMemDsc, (uint32_t * status), (status))
COLDRA_FORWARD(318, void*, DmiGetNextPoolBlock, (void* block, DmiPool* pool, uint32_t* status),
               (block, pool, status))
COLDRA_FORWARD(319, void*, DmiGetFirstPoolBlock, (DmiPool * pool, uint32_t* status), (pool, status))
COLDRA_FORWARD(320, DmiMemDsc*, DmiGetSysMemDsc, (uint32_t * status), (status))

COLDRA_FORWARD(332, DmiString*, DmiNewString, (const char* text, DmiMemDsc* dsc, uint32_t* status),
               (text, dsc, status))
COLDRA_FORWARD(334, DmiOctetString*, DmiNewOctetString,
               (uint32_t length, const void* bytes, DmiMemDsc* dsc, uint32_t* status),
               (length, bytes, dsc, status))
COLDRA_FORWARD(380, DmiNodeAddress*, DmiNewNodeAddress,
               (const char* address, const char* rpc, const char* transport, DmiMemDsc* dsc,
                uint32_t* status),
               (address, rpc, transport, dsc, status))
COLDRA_FORWARD(382, DmiString*, DmiNewUnicodeString,
               (const char16_t* text, DmiMemDsc* dsc, uint32_t* status), (text, dsc, status))

#define COLDRA_FORWARD_NEW_RECORD(T, nNew) \
  COLDRA_FORWARD(nNew, Dmi##T*, DmiNew##T, (DmiMemDsc * dsc, uint32_t * status), (dsc, status))
#define COLDRA_FORWARD_NEW_LIST(T, nNew)                                                         \
  COLDRA_FORWARD(nNew, Dmi##T*, DmiNew##T, (uint32_t count, DmiMemDsc * dsc, uint32_t * status), \
                 (count, dsc, status))
#define COLDRA_FORWARD_NEW_OWN(T, nNew)
#define COLDRA_FORWARD_FAMILY(T, kind, nNew, nFree, nCopy, nDup)                             \
  COLDRA_FORWARD_NEW_##kind(T, nNew)                                                         \
      COLDRA_FORWARD(nFree, uint32_t, DmiFree##T, (Dmi##T * p, DmiMemDsc * dsc), (p, dsc))   \
          COLDRA_FORWARD(nCopy, uint32_t, DmiCopy##T,                                        \
                         (Dmi##T * dst, const Dmi##T* src, DmiMemDsc* dsc), (dst, src, dsc)) \
              COLDRA_FORWARD(nDup, uint32_t, DmiDup##T,                                      \
                             (Dmi##T * *result, const Dmi##T* src, DmiMemDsc* dsc),          \
                             (result, src, dsc))

DMI_RECORD_FAMILIES(COLDRA_FORWARD_FAMILY)
