// The library's ordinal table: every export with its fixed ordinal, for
// callers that bind by ordinal through the loaded module.
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "platform/os/module.h"

namespace {

// Each entry pairs an ordinal with the function's name, made by stringizing fn, and with the
// function's address.
#define DMI_ORDINAL(n, fn) platform::OrdinalEntry{n, #fn, reinterpret_cast<void*>(&fn)}
// Expands to the New, Free, Copy and Dup entries of one record family T with their ordinals.
// DMI_RECORD_FAMILIES applies it to each family, and the trailing comma lets the list go on after
// the expansion.
#define DMI_FAMILY_ORDINALS(T, kind, nNew, nFree, nCopy, nDup)                           \
  DMI_ORDINAL(nNew, DmiNew##T), DMI_ORDINAL(nFree, DmiFree##T), DMI_ORDINAL(nCopy, DmiCopy##T), \
      DMI_ORDINAL(nDup, DmiDup##T),

// The closing entry with ordinal 0 and a null name and address ends the list.
const platform::OrdinalEntry kEntries[] = {
    DMI_ORDINAL(301, DmiCreateMemDsc),
    DMI_ORDINAL(302, DmiDestroyMemDsc),
    DMI_ORDINAL(303, DmiAlloc),
    DMI_ORDINAL(304, DmiFree),
    DMI_ORDINAL(305, DmiSysAlloc),
    DMI_ORDINAL(306, DmiSysFree),
    DMI_ORDINAL(307, DmiCreatePool),
    DMI_ORDINAL(308, DmiDestroyPool),
    DMI_ORDINAL(309, DmiCreatePoolMemDsc),
    DMI_ORDINAL(310, DmiDestroyPoolMemDsc),
    DMI_ORDINAL(311, DmiPoolAlloc),
    DMI_ORDINAL(312, DmiPoolFree),
    DMI_ORDINAL(314, DmiSetDefaultMemDsc),
    DMI_ORDINAL(315, DmiGetDefaultMemDsc),
    DMI_ORDINAL(316, DmiSetMemDsc),
    DMI_ORDINAL(317, DmiGetMemDsc),
    DMI_ORDINAL(318, DmiGetNextPoolBlock),
    DMI_ORDINAL(319, DmiGetFirstPoolBlock),
    DMI_ORDINAL(320, DmiGetSysMemDsc),
    DMI_RECORD_FAMILIES(DMI_FAMILY_ORDINALS)
    DMI_ORDINAL(382, DmiNewUnicodeString),
    DMI_ORDINAL(383, DmiNewSecurityInfo),
    DMI_ORDINAL(384, DmiFreeSecurityInfo),
    platform::OrdinalEntry{0, nullptr, nullptr},
};

// The count leaves out that closing entry, hence the - 1.
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace

// Returns the address of the static table, which stays valid as long as the library is loaded.
DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
