// The record of one registered remote management application, as the
// remote server builds it for the secure provider ("Varnel.dll"): who the
// caller of a DMI 2.0 handle is. Native 64-bit layout, fields in this
// order; never written byte for byte anywhere.
//
// Every part and the record itself are allocated through the system
// descriptor (DmiGetSysMemDsc). Once InsertMAGroupsIntoTable has accepted
// an entry the secure provider owns it and frees every part with the
// system descriptor when the handle is deleted; until then its builder
// frees it.
#ifndef DMI_MA_GROUPS_ENTRY_H_
#define DMI_MA_GROUPS_ENTRY_H_

#include <cstdint>

#include "dmi/dmi_types.h"

struct MAGroupsEntry {
  uint32_t handle;       // the DMI 2.0 handle the registration returned
  char16_t* principal;   // authenticated principal name, NUL-terminated;
                         // null for an unauthenticated or local caller
  DmiStringList* names;  // slot 0 the account, then its groups; a slot
                         // whose name was not found is null
  DmiString* rpc;        // "DCE"
  DmiString* transport;  // protocol sequence of the call
  DmiString* address;    // the caller's network address
  DmiOctetString* sid;   // the caller's user SID, or null
  MAGroupsEntry* next;   // reserved for the secure provider, which keeps
                         // its table elsewhere; null
};

#endif  // DMI_MA_GROUPS_ENTRY_H_
