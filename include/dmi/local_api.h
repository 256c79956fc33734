// The local DMI 2.0 API library "Lunmark.dll": what its callers (the
// secure provider, the monitor, the remote server, the client front end)
// pass and rely on. Callers load it by name and bind by ordinal through its
// ordinal table (platform/os/module.h), never through the flat symbol
// namespace.
//
// Ordinals
//   200 to 222  the management functions of dmi/dmi_api.h (DmiRegisterFn,
//               DmiUnregisterFn, DmiGetVersionFn ... DmiSetMultipleFn).
//               0 is success; 1 and 2 too where a caller says so; 266 from
//               DmiGetMultiple in mode 2 (next) ends a table; other
//               statuses are passed on.
//   290         SlExchangeThreadMemDsc.
//   500 to 503  the indication forwarder.
//   "MipGetInfo" (by name) the "local" client transport
//               (dmi/mip_entry_table.h), at a version up to 2.2.
//   "DmiGetMgmtHandle" (by name) the handle accessor below.
//
// Handles. DmiRegister gives a DMI 2.0 handle: an opaque nonzero u32 id of
// this process, never an address, valid until DmiUnregister. Each handle
// stands for one registration with the service layer, which gave that
// registration a u32 DMI 1.x management handle; DmiGetMgmtHandle maps the
// one to the other (instead of reading through the handle as a pointer,
// which a 32-bit id cannot be).
//
// Results (lists, strings, values) are allocated through the descriptor in
// slot 0 of the calling thread's descriptor table of the data library, or
// the process default when that slot is empty; the caller frees them with
// the matching DmiFree* through DmiGetMemDsc(0) (dmi/dmi_memory.h).
// Nothing the library keeps is reachable from a result.
//
// Thread-safety: every function may be called from any thread.
//
// Valid C11 as well as C++20 (the library and symbol names are C++ only).
#ifndef DMI_LOCAL_API_H_
#define DMI_LOCAL_API_H_

#include <stdint.h>

#include "dmi/dmi_api.h"

#ifdef __cplusplus
inline constexpr const char kLocalApiLibrary[] = "Lunmark.dll";

inline constexpr uint32_t kOrdinalDmiRegister = 200;
inline constexpr uint32_t kOrdinalDmiUnregister = 201;
inline constexpr uint32_t kOrdinalFirstManagement = 202;  // DmiGetVersion
inline constexpr uint32_t kOrdinalLastManagement = 222;   // DmiSetMultiple
inline constexpr uint32_t kOrdinalSlExchangeThreadMemDsc = 290;
inline constexpr uint32_t kOrdinalStartUpIndicationForwarder = 500;
inline constexpr uint32_t kOrdinalShutDownIndicationForwarder = 501;
inline constexpr uint32_t kOrdinalStartForwardingIndication = 502;
inline constexpr uint32_t kOrdinalStopForwardingIndication = 503;
#else
enum {
  kOrdinalDmiRegister = 200,
  kOrdinalDmiUnregister = 201,
  kOrdinalFirstManagement = 202,
  kOrdinalLastManagement = 222,
  kOrdinalSlExchangeThreadMemDsc = 290,
  kOrdinalStartUpIndicationForwarder = 500,
  kOrdinalShutDownIndicationForwarder = 501,
  kOrdinalStartForwardingIndication = 502,
  kOrdinalStopForwardingIndication = 503,
};
#endif

// 290: swaps *dsc with the descriptor in slot 0 of the calling thread's
// table (null meaning an empty slot), so a caller installs its descriptor
// before a call and puts the old one back after it by calling twice.
// Returns the data library's status of the slot access.
typedef uint32_t (*SlExchangeThreadMemDscFn)(DmiMemDsc** dsc);

// 500, 501: start and stop forwarding indications to remote subscribers.
// 500 returns 0, or a status having started nothing; 0 again while
// running. 501 does 503 for every rpc name, then stops.
typedef uint32_t (*StartUpIndicationForwarderFn)(void);
typedef void (*ShutDownIndicationForwarderFn)(void);
// 502: from now on, indications for subscribers reached through `rpcName`
// (compared without case) are handed to the eight `senders`, copied; the
// senders may run on several threads at once, each subscriber's in order,
// with handle = the subscriber's id, node = its address, and records the
// forwarder owns. A sender returns 0 when the subscriber is still there.
// 513 for a null table or name, 529 before 500. A second 502 for a name
// replaces the senders and returns once the old ones' sends returned.
// 503 ends that, and returns only when none of those senders runs (at most
// 5 s), so their caller may then free what they read; 0 for any name.
// Who subscribes: clients/local/forwarder.h.
typedef uint32_t (*StartForwardingIndicationFn)(DmiIndicationCallbacks* senders,
                                                 const char* rpcName, const char* transportName);
typedef uint32_t (*StopForwardingIndicationFn)(const char* rpcName);

// By name: *mgmtHandle = the DMI 1.x management handle of the registration
// behind `handle`; 515 (and *mgmtHandle = 0) for a handle that is not live.
#ifdef __cplusplus
inline constexpr const char kDmiGetMgmtHandleSymbol[] = "DmiGetMgmtHandle";
#endif
typedef uint32_t (*DmiGetMgmtHandleFn)(DmiHandle handle, uint32_t* mgmtHandle);

// By name, with the arguments of DmiGetAttribute: the value the database
// holds in the component's first-installed language, never asked of an
// instrumentation (258 to 264 as a get answers them; an instrumented
// attribute answers as one without instrumentation). Only in the service
// layer's own process; elsewhere 523 and nothing is sent.
#ifdef __cplusplus
inline constexpr const char kDmiGetStoredAttributeSymbol[] = "DmiGetStoredAttribute";
#endif
typedef uint32_t (*DmiGetStoredAttributeFn)(DmiHandle handle, DmiId compId, DmiId groupId,
                                            DmiId attribId, DmiAttributeValues* keyList,
                                            DmiDataUnion** value);

#endif  // DMI_LOCAL_API_H_
