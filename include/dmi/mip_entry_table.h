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
//
// Valid C11 as well as C++20, so a module may be written in C.
#ifndef DMI_MIP_ENTRY_TABLE_H_
#define DMI_MIP_ENTRY_TABLE_H_

#include <stdint.h>

#include "dmi/dmi_api.h"

// A slot: a function returning a u32 status, stored under the generic
// function type and cast to its type below before the call. Pointer-sized.
typedef void (*MipEntry)(void);

#ifdef __cplusplus
// A slot entry for `fn`.
template <typename Fn>
MipEntry MipSlotEntry(Fn fn) {
  return reinterpret_cast<MipEntry>(fn);
}
inline constexpr uint32_t kMipEntryCount = 34;
#else
enum { kMipEntryCount = 34 };
#endif

typedef struct MipEntryTable {
  MipEntry slot[kMipEntryCount];
} MipEntryTable;

// Slot numbers. Slots 7 to 27 follow the management functions 202 to 222
// in ordinal order. DO NOT CHANGE.
DMI_U32_ENUM(MipSlot) {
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
typedef enum MipSlot MipSlot;

// The slot of management function `ordinal` (202 to 222).
#ifdef __cplusplus
constexpr uint32_t MipSlotOfOrdinal(uint32_t ordinal) {
#else
static inline uint32_t MipSlotOfOrdinal(uint32_t ordinal) {
#endif
  return ordinal - 202 + kMipFirstManagement;
}

// The export every module has.
#ifdef __cplusplus
inline constexpr const char kMipGetInfoSymbol[] = "MipGetInfo";
#endif
typedef uint32_t (*MipGetInfoFn)(const char* transportName, uint16_t* major, uint16_t* minor,
                                  MipEntryTable* table);

// What each slot is called with. Slots 7 to 27 have the types of
// dmi/dmi_api.h (DmiGetVersionFn ...), the transport handle in place of the
// handle.
typedef uint32_t (*MipListTransportTypesFn)(DmiString* rpcName, DmiStringList** reply);
// Slots 1 and 31 pass on two arguments the front end does not look at.
typedef uint32_t (*MipRpcNameCallFn)(DmiString* rpcName, void* argument1, void* argument2);
// Slot 3 of a version 2.0 module, and of versions 2.1, 2.2 and below 2.
typedef uint32_t (*MipIndicationListen20Fn)(DmiString* transportName,
                                             DmiIndicationCallbacks* forwarders);
typedef uint32_t (*MipIndicationListenFn)(DmiString* transportName, DmiStringList* addresses,
                                           DmiIndicationCallbacks* forwarders);
typedef uint32_t (*MipStopIndicationListeningFn)(DmiString* transportName);
typedef uint32_t (*MipRemoteRegisterFn)(DmiHandle* transportHandle, DmiNodeAddress* node);
typedef uint32_t (*MipUnregisterFn)(DmiHandle transportHandle);
typedef uint32_t (*MipRegisterCiFn)(DmiRegisterInfo* info, DmiHandle* handle,
                                     DmiString** dmiSpecLevel);
typedef uint32_t (*MipUnregisterCiFn)(DmiHandle handle);
typedef uint32_t (*MipOriginateEventFn)(DmiId compId, DmiString* language, DmiTimestamp* timestamp,
                                         DmiMultiRowData* rowData);
typedef uint32_t (*MipRemoteRegisterSecureFn)(DmiHandle* transportHandle, DmiNodeAddress* node,
                                               DmiSecurityInfo* securityInfo);
typedef uint32_t (*MipGetSecurityInfoFn)(DmiHandle transportHandle, DmiSecurityInfo** info);

#endif  // DMI_MIP_ENTRY_TABLE_H_
