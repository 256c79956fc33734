// The client extensions that name a transport rather than a handle: the
// instrumentation functions of the "local" transport, the transport lists
// and the subscription addresses.
#include <cstring>

#include "clients/dmi2/client_state.h"
#include "dmi/coldra.h"
#include "platform/os/module.h"

using coldra::DmiTransport;

namespace {

// The bound "local" transport's `slot`; 0x803 without that transport,
// 0x808 for an empty slot.
template <typename Fn>
uint32_t localSlot(uint32_t slot, Fn* fn) {
  // Every call goes through EnsureTransportBound before the slot is read, and its status is
  // returned unchanged; g_localTransport is null when no transport named "local" was found at
  // load.
  uint32_t status = coldra::EnsureTransportBound(coldra::g_localTransport);
  if (status != 0) return status;
  *fn = coldra::g_localTransport->Slot<Fn>(slot);
  return *fn != nullptr ? 0 : CLERR_NOT_PROVIDED;
}

// The bound transport that `rpcName` names, and its `slot`.
template <typename Fn>
uint32_t namedSlot(DmiString* rpcName, uint32_t slot, Fn* fn) {
  std::string_view name;
  // A null string, a zero size, a null body or an empty text each give CLERR_BAD_NODE before any
  // transport is looked up.
  if (!coldra::IsNamedString(rpcName, &name)) return CLERR_BAD_NODE;
  uint32_t status;
  // On failure FindAndBindTransport leaves its reason in `status`, and that status is the answer.
  DmiTransport* t = coldra::FindAndBindTransport(name, &status);
  if (t == nullptr) return status;
  *fn = t->Slot<Fn>(slot);
  return *fn != nullptr ? 0 : CLERR_NOT_PROVIDED;
}

}  // namespace

DMI_EXPORT uint32_t DmiRegisterCi(DmiRegisterInfo* info, DmiHandle* handle,
                                  DmiString** dmiSpecLevel) {
  MipRegisterCiFn fn = nullptr;
  uint32_t status = localSlot(kMipRegisterCi, &fn);
  // The application's arguments reach the local transport's slot as they are; these calls go
  // through no handle table.
  return status == 0 ? fn(info, handle, dmiSpecLevel) : status;
}

DMI_EXPORT uint32_t DmiUnregisterCi(DmiHandle handle) {
  MipUnregisterCiFn fn = nullptr;
  uint32_t status = localSlot(kMipUnregisterCi, &fn);
  // The handle here goes straight to the transport; it is not looked up in the HandleTable that
  // DmiUnregister uses.
  return status == 0 ? fn(handle) : status;
}

DMI_EXPORT uint32_t DmiOriginateEvent(DmiId compId, DmiString* language, DmiTimestamp* timestamp,
                                      DmiMultiRowData* rowData) {
  MipOriginateEventFn fn = nullptr;
  uint32_t status = localSlot(kMipOriginateEvent, &fn);
  return status == 0 ? fn(compId, language, timestamp, rowData) : status;
}

DMI_EXPORT uint32_t DmiListRpcTypes(DmiStringList** list) {
  // A null `list` is rejected before anything is allocated.
  if (list == nullptr) return DMIERR_ILL_FORMED_COMMAND;
  uint32_t count = coldra::TransportCount();
  // With no transport loaded the answer is CLERR_NO_TRANSPORT rather than an empty list; attach
  // still succeeds without transports.
  if (count == 0) return CLERR_NO_TRANSPORT;
  uint32_t status;
  DmiStringList* names = DmiNewStringList(count, nullptr, &status);
  if (names == nullptr) return status;
  for (uint32_t i = 0; i < count; ++i) {
    // Names are copied in transport-list order, so with transports "dce" then "local" the list
    // holds those two strings in that order.
    names->list[i] = DmiNewString(coldra::TransportAt(i)->name.c_str(), nullptr, &status);
    if (names->list[i] == nullptr) {
      // When one copy fails, the partly filled list goes to DmiFreeStringList and *list is left
      // untouched.
      DmiFreeStringList(names, nullptr);
      return status;
    }
  }
  *list = names;
  return 0;
}

DMI_EXPORT uint32_t DmiListTransportTypes(DmiString* rpcName, DmiStringList** reply) {
  MipListTransportTypesFn fn = nullptr;
  uint32_t status = namedSlot(rpcName, kMipListTransportTypes, &fn);
  // The slot gets the caller's counted string itself, not the trimmed name used for the lookup.
  return status == 0 ? fn(rpcName, reply) : status;
}

DMI_EXPORT uint32_t DmiGetSubscriptionAddress(DmiString* rpcName, void* argument1,
                                              void* argument2) {
  MipRpcNameCallFn fn = nullptr;
  uint32_t status = namedSlot(rpcName, kMipGetSubscriptionAddress, &fn);
  // The two untyped arguments are passed through without being read.
  return status == 0 ? fn(rpcName, argument1, argument2) : status;
}

DMI_EXPORT uint32_t DmiListSubscriptionAddresses(DmiString* rpcName, void* argument1,
                                                 void* argument2) {
  MipRpcNameCallFn fn = nullptr;
  uint32_t status = namedSlot(rpcName, kMipListSubscriptionAddresses, &fn);
  return status == 0 ? fn(rpcName, argument1, argument2) : status;
}

DMI_EXPORT DmiMemDsc* DmiGetClientMemDsc(uint32_t* status) {
  // A null `status` is allowed; the answer is always a null descriptor with status 0.
  if (status != nullptr) *status = 0;
  return nullptr;
}
