// The entry table of a DMI 2.0 client transport module, and the one export
// every such module has, "MipGetInfo".
//
// A transport module is a library that the client front end loads by name
// and binds through MipGetInfo: on entry *major.*minor is the interface
// version the front end asks for (2.2) and `table` is zeroed; the module
// fills the slots it provides, writes the version it implements and
// returns 0. A null slot is a function the module does not provide. The
// transport handle is the u32 that slot 5 or 32 returned; it never reaches
// the application.
//
// The table stays owned by the front end; the module keeps no pointer to
// it. A module's slots may be called from any thread, several at once; the
// forwarder table given to slot 3 may be called by the module from any
// thread until stop-listening returns.
#ifndef DMI_MIP_ENTRY_TABLE_H_
#define DMI_MIP_ENTRY_TABLE_H_

#include <cstdint>

#include "dmi/dmi_api.h"

// A slot: a function returning a u32 status, stored under the generic
// function type and cast to its type below before the call. Pointer-sized.
using MipEntry = void (*)();

// A slot entry for `fn`.
template <typename Fn>
MipEntry MipSlotEntry(Fn fn) {
  return reinterpret_cast<MipEntry>(fn);
}

inline constexpr uint32_t kMipEntryCount = 34;
struct MipEntryTable {
  MipEntry slot[kMipEntryCount];
};

// Slot numbers. Slots 7 to 27 follow the management functions 202 to 222
// in ordinal order. DO NOT CHANGE.
enum MipSlot : uint32_t {
  kMipListTransportTypes = 0,
  kMipGetSubscriptionAddress = 1,
  kMipUnused2 = 2,  // never called by the front end
  kMipIndicationListen = 3,
  kMipStopIndicationListening = 4,
  kMipRemoteRegister = 5,
  kMipUnregister = 6,
  kMipFirstManagement = 7,  // DmiGetVersion (202)
  kMipLastManagement = 27,  // DmiSetMultiple (222)
  kMipRegisterCi = 28,
  kMipUnregisterCi = 29,
  kMipOriginateEvent = 30,
  kMipListSubscriptionAddresses = 31,
  kMipRemoteRegisterSecure = 32,
  kMipGetSecurityInfo = 33,
};

// The slot of management function `ordinal` (202 to 222).
constexpr uint32_t MipSlotOfOrdinal(uint32_t ordinal) {
  return ordinal - 202 + kMipFirstManagement;
}

// The export every module has.
inline constexpr const char kMipGetInfoSymbol[] = "MipGetInfo";
using MipGetInfoFn = uint32_t (*)(const char* transportName, uint16_t* major, uint16_t* minor,
                                  MipEntryTable* table);

// What each slot is called with. Slots 7 to 27 have the types of
// dmi/dmi_api.h (DmiGetVersionFn ...), the transport handle in place of the
// handle.
using MipListTransportTypesFn = uint32_t (*)(DmiString* rpcName, DmiStringList** reply);
// Slots 1 and 31 pass on two arguments the front end does not look at.
using MipRpcNameCallFn = uint32_t (*)(DmiString* rpcName, void* argument1, void* argument2);
// Slot 3 of a version 2.0 module, and of versions 2.1, 2.2 and below 2.
using MipIndicationListen20Fn = uint32_t (*)(DmiString* transportName,
                                             DmiIndicationCallbacks* forwarders);
using MipIndicationListenFn = uint32_t (*)(DmiString* transportName, DmiStringList* addresses,
                                           DmiIndicationCallbacks* forwarders);
using MipStopIndicationListeningFn = uint32_t (*)(DmiString* transportName);
using MipRemoteRegisterFn = uint32_t (*)(DmiHandle* transportHandle, DmiNodeAddress* node);
using MipUnregisterFn = uint32_t (*)(DmiHandle transportHandle);
using MipRegisterCiFn = uint32_t (*)(DmiRegisterInfo* info, DmiHandle* handle,
                                     DmiString** dmiSpecLevel);
using MipUnregisterCiFn = uint32_t (*)(DmiHandle handle);
using MipOriginateEventFn = uint32_t (*)(DmiId compId, DmiString* language, DmiTimestamp* timestamp,
                                         DmiMultiRowData* rowData);
using MipRemoteRegisterSecureFn = uint32_t (*)(DmiHandle* transportHandle, DmiNodeAddress* node,
                                               DmiSecurityInfo* securityInfo);
using MipGetSecurityInfoFn = uint32_t (*)(DmiHandle transportHandle, DmiSecurityInfo** info);

#endif  // DMI_MIP_ENTRY_TABLE_H_
