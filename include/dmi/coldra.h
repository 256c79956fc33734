// The DMI 2.0 client front end "Coldra.dll" (libColdra.so): what a DMI 2.0
// management application or component instrumentation calls. Every call
// is handed to a transport module (dmi/mip_entry_table.h); the library
// holds no DMI logic of its own. It also exports the data library's
// functions under their names and ordinals (dmi/dmi_records.h,
// dmi/dmi_memory.h), except DmiSetMemDsc, DmiGetMemDsc,
// DmiNewSecurityInfo and DmiFreeSecurityInfo.
//
// Handles: DmiRegister, DmiRemoteRegister and DmiRemoteRegisterEx give an
// opaque nonzero id of this process; every function that takes one answers
// 515 for an id never issued, already unregistered, or 0. A handle lives
// until DmiUnregister returns 0 or 529, or until the library unloads. A
// registration without a place for its handle, or DmiListRpcTypes without
// one for its list, answers DMIERR_ILL_FORMED_COMMAND (513) having called
// no transport.
//
// Results: what a transport returns is allocated the transport's way (for
// the local one, through the calling thread's slot-0 descriptor, else the
// process default); DmiListRpcTypes and DmiSetDefaultNode's old node use
// the process default descriptor. The caller frees with the matching
// DmiFree*.
//
// Thread-safety: every function may be called from any thread. The
// library's locks are never held while a transport or a callback runs, so
// callbacks may call back into the library. Indications arrive on the
// transports' own threads.
//
// Valid C11 as well as C++20; a program needs only this folder on its
// include path and links -lColdra.
#ifndef DMI_COLDRA_H_
#define DMI_COLDRA_H_

#include <stdint.h>

#include "dmi/dmi_memory.h"
#include "dmi/dmi_records.h"
#include "dmi/dmi_api.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t DmiRegister(DmiHandle* handle);   // 200
uint32_t DmiUnregister(DmiHandle handle);  // 201
#define DMI_DECLARE_MANAGEMENT_(ordinal, name, params, args) uint32_t name DMI_WITH_HANDLE(params);
DMI_MANAGEMENT_FUNCTIONS(DMI_DECLARE_MANAGEMENT_)  // 202 to 222
#undef DMI_DECLARE_MANAGEMENT_

uint32_t DmiRemoteRegister(DmiHandle* handle, DmiNodeAddress* node);  // 250
// Either argument may be null; the old node is a copy through the process
// default descriptor. A new node needs a non-empty rpc (else 0x803, and
// the default stays as it was).
uint32_t DmiSetDefaultNode(DmiNodeAddress* newNode,
                           DmiNodeAddress** oldNode);  // 251
// Copies the eight slots out (when asked), then in (when given).
uint32_t DmiSetIndicationCallbacks(DmiIndicationCallbacks* newTable,
                                   DmiIndicationCallbacks* oldTable);  // 252
uint32_t DmiIndicationListen(void);                                        // 253
uint32_t DmiStopIndicationListening(void);                                 // 254
uint32_t DmiIndicationListenExt(DmiString* rpcName,
                                DmiStringList* addresses);   // 258
uint32_t DmiStopIndicationListeningExt(DmiString* rpcName);  // 259
uint32_t DmiRegisterCi(DmiRegisterInfo* info, DmiHandle* handle,
                       DmiString** dmiSpecLevel);  // 260
uint32_t DmiUnregisterCi(DmiHandle handle);        // 261
uint32_t DmiOriginateEvent(DmiId compId, DmiString* language, DmiTimestamp* timestamp,
                           DmiMultiRowData* rowData);  // 262
uint32_t DmiListRpcTypes(DmiStringList** list);        // 270
uint32_t DmiListTransportTypes(DmiString* rpcName,
                               DmiStringList** reply);  // 271
uint32_t DmiGetSubscriptionAddress(DmiString* rpcName, void* argument1,
                                   void* argument2);  // 272
// Always null with status 0.
DmiMemDsc* DmiGetClientMemDsc(uint32_t* status);  // 273
uint32_t DmiListSubscriptionAddresses(DmiString* rpcName, void* argument1,
                                      void* argument2);  // 274
uint32_t DmiRemoteRegisterEx(DmiHandle* handle, DmiNodeAddress* node,
                             DmiSecurityInfo* securityInfo);            // 482
uint32_t DmiGetSecurityInfo(DmiHandle handle, DmiSecurityInfo** info);  // 483

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // DMI_COLDRA_H_
