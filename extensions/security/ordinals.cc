// The library's ordinal table: its own exports and the local API's that it
// passes on, each with its fixed ordinal.
#include "extensions/security/exports.h"
#include "platform/os/module.h"

namespace {

// One table entry: the ordinal, the function's name as a string, and its address.
#define VARNEL_ORDINAL(n, fn) \
  platform::OrdinalEntry { n, #fn, reinterpret_cast<void*>(&fn) }

// Adapter for the DMI_MANAGEMENT_FUNCTIONS list, which passes four arguments per function. Only
// the ordinal and name are used, and the trailing comma lets the list expand between other
// entries.
#define VARNEL_MANAGEMENT_ORDINAL(ordinal, name, params, args) VARNEL_ORDINAL(ordinal, name),

// Closed by an entry with ordinal 0 and a null name and address.
const platform::OrdinalEntry kEntries[] = {
    VARNEL_ORDINAL(200, DmiRegister),
    VARNEL_ORDINAL(201, DmiUnregister),
    DMI_MANAGEMENT_FUNCTIONS(VARNEL_MANAGEMENT_ORDINAL)
    VARNEL_ORDINAL(223, CallLoggingAndIndication),
    VARNEL_ORDINAL(224, DeleteMAGroupsFromTable),
    VARNEL_ORDINAL(225, GetMAGroups),
    VARNEL_ORDINAL(226, GetRpcInfo),
    VARNEL_ORDINAL(227, InitilaizeZell),
    VARNEL_ORDINAL(228, InsertMAGroupsIntoTable),
    VARNEL_ORDINAL(229, ZellMain),
    VARNEL_ORDINAL(230, UpdateClassTableAfterCommand),
    VARNEL_ORDINAL(231, UpdatePolicyCacheAfterCommand),
    VARNEL_ORDINAL(232, VerifyCredentials),
    VARNEL_ORDINAL(290, SlExchangeThreadMemDsc),
    VARNEL_ORDINAL(500, StartUpIndicationForwarder),
    VARNEL_ORDINAL(501, ShutDownIndicationForwarder),
    VARNEL_ORDINAL(502, StartForwardingIndication),
    VARNEL_ORDINAL(503, StopForwardingIndication),
    platform::OrdinalEntry{0, nullptr, nullptr},
};

// The count leaves out that closing entry, so it gives only the real exports.
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace

// Hands out the address of the static table, which lives as long as the module.
DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
