// The library's ordinal table: its own exports and the data library's that
// it passes on, each with its fixed ordinal.
#include "dmi/coldra.h"
#include "platform/os/module.h"

namespace {

// Builds one table entry from the ordinal, the function's name spelled as text by the # operator,
// and its address as void*: COLDRA_ORDINAL(200, DmiRegister) gives {200, "DmiRegister",
// &DmiRegister}.
#define COLDRA_ORDINAL(n, fn) \
  platform::OrdinalEntry { n, #fn, reinterpret_cast<void*>(&fn) }
// Adapts the four-argument shape DMI_MANAGEMENT_FUNCTIONS passes to each item; only the ordinal
// and name are used, and the trailing comma lets the expansion sit inside the initializer list.
#define COLDRA_MANAGEMENT_ORDINAL(ordinal, name, params, args) COLDRA_ORDINAL(ordinal, name),
// Gives the New, Free, Copy and Dup entries of one record family at the four ordinals it is
// passed; the kind argument is not used here.
#define COLDRA_FAMILY_ORDINALS(T, kind, nNew, nFree, nCopy, nDup)     \
  COLDRA_ORDINAL(nNew, DmiNew##T), COLDRA_ORDINAL(nFree, DmiFree##T), \
      COLDRA_ORDINAL(nCopy, DmiCopy##T), COLDRA_ORDINAL(nDup, DmiDup##T),

// Ends with an all-null entry at ordinal 0 that the count leaves out; each macro expansion ends in
// a comma, so the entry written after it on the same line follows directly.
const platform::OrdinalEntry kEntries[] = {
    COLDRA_ORDINAL(200, DmiRegister),
    COLDRA_ORDINAL(201, DmiUnregister),
    DMI_MANAGEMENT_FUNCTIONS(COLDRA_MANAGEMENT_ORDINAL) COLDRA_ORDINAL(250, DmiRemoteRegister),
    COLDRA_ORDINAL(251, DmiSetDefaultNode),
    COLDRA_ORDINAL(252, DmiSetIndicationCallbacks),
    COLDRA_ORDINAL(253, DmiIndicationListen),
    COLDRA_ORDINAL(254, DmiStopIndicationListening),
    COLDRA_ORDINAL(258, DmiIndicationListenExt),
    COLDRA_ORDINAL(259, DmiStopIndicationListeningExt),
    COLDRA_ORDINAL(260, DmiRegisterCi),
    COLDRA_ORDINAL(261, DmiUnregisterCi),
    COLDRA_ORDINAL(262, DmiOriginateEvent),
    COLDRA_ORDINAL(270, DmiListRpcTypes),
    COLDRA_ORDINAL(271, DmiListTransportTypes),
    COLDRA_ORDINAL(272, DmiGetSubscriptionAddress),
    COLDRA_ORDINAL(273, DmiGetClientMemDsc),
    COLDRA_ORDINAL(274, DmiListSubscriptionAddresses),
    COLDRA_ORDINAL(301, DmiCreateMemDsc),
    COLDRA_ORDINAL(302, DmiDestroyMemDsc),
    COLDRA_ORDINAL(303, DmiAlloc),
    COLDRA_ORDINAL(304, DmiFree),
    COLDRA_ORDINAL(305, DmiSysAlloc),
    COLDRA_ORDINAL(306, DmiSysFree),
    COLDRA_ORDINAL(307, DmiCreatePool),
    COLDRA_ORDINAL(308, DmiDestroyPool),
    COLDRA_ORDINAL(309, DmiCreatePoolMemDsc),
    COLDRA_ORDINAL(310, DmiDestroyPoolMemDsc),
    COLDRA_ORDINAL(311, DmiPoolAlloc),
    COLDRA_ORDINAL(312, DmiPoolFree),
    COLDRA_ORDINAL(314, DmiSetDefaultMemDsc),
    COLDRA_ORDINAL(315, DmiGetDefaultMemDsc),
    COLDRA_ORDINAL(318, DmiGetNextPoolBlock),
    COLDRA_ORDINAL(319, DmiGetFirstPoolBlock),
    COLDRA_ORDINAL(320, DmiGetSysMemDsc),
    DMI_RECORD_FAMILIES(COLDRA_FAMILY_ORDINALS) COLDRA_ORDINAL(382, DmiNewUnicodeString),
    COLDRA_ORDINAL(482, DmiRemoteRegisterEx),
    COLDRA_ORDINAL(483, DmiGetSecurityInfo),
    platform::OrdinalEntry{0, nullptr, nullptr},
};

// With N elements in kEntries the count is N - 1, leaving out the closing null entry.
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace

// Returns the address of the one static table, the same on every call.
DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
