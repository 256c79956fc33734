// The management functions of the local DMI 2.0 API (200 to 222), each
// over the DMI 1.x commands of the session (session.h). Their types are those of
// dmi/dmi_api.h; results are allocated through the calling thread's
// slot-0 descriptor, read once at the call's start (the process default
// when the slot is empty).
//
// Thread-safety: any thread, several calls at once.
#ifndef CLIENTS_LOCAL_MANAGEMENT_H_
#define CLIENTS_LOCAL_MANAGEMENT_H_

#include <cstdint>

#include "dmi/dmi_api.h"

namespace lunmark {

uint32_t Register(DmiHandle* handle);
uint32_t Unregister(DmiHandle handle);

// Every management function, with the types of dmi/dmi_api.h.
#define LUNMARK_DECLARE_(ordinal, name, params, args) uint32_t name DMI_WITH_HANDLE(params);
DMI_MANAGEMENT_FUNCTIONS(LUNMARK_DECLARE_)
#undef LUNMARK_DECLARE_

// DmiGetAttribute answered from the database only, in the component's
// first-installed language (dmi/local_api.h, "DmiGetStoredAttribute").
uint32_t DmiGetStoredAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                               DmiAttributeValues* keyList, DmiDataUnion** value);

}  // namespace lunmark

#endif  // CLIENTS_LOCAL_MANAGEMENT_H_
