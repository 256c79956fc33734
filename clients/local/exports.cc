// What the library exports: its ordinal table (200 to 222, 290, 500 to
// 503), the
// "local" transport's MipGetInfo, DmiGetMgmtHandle and
// DmiGetStoredAttribute. Nothing else is visible.
#include <type_traits>

#include "clients/local/forwarder.h"
#include "clients/local/instrumentation.h"
#include "clients/local/listener.h"
#include "clients/local/management.h"
#include "clients/local/originate.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/local_api.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"

namespace lunmark {
namespace {

// The version implemented is 2.2; MipGetInfo lowers any higher request to it.
constexpr uint16_t kMajor = 2;
constexpr uint16_t kMinor = 2;

// Swaps the thread's memory descriptor: installs `*dsc` and hands back the previous one in `*dsc`.
// If reading or setting the descriptor fails, `*dsc` is left as it was.
uint32_t exchangeThreadMemDsc(DmiMemDsc** dsc) {
  if (dsc == nullptr) return kStatusBadArgument;
  uint32_t st = 0;
  DmiMemDsc* old = DmiGetMemDsc(0, &st);
  if (st != 0) return st;
  st = DmiSetMemDsc(*dsc, 0);
  if (st != 0) return st;
  *dsc = old;
  return 0;
}

// Slot 5: only this machine is reached, so a node names none.
uint32_t remoteRegister(DmiHandle* transportHandle, DmiNodeAddress* node) {
  // Only a node that is null, has a null address or has an empty address text registers locally;
  // any named address is refused.
  if (node != nullptr && node->address != nullptr && !SentText(node->address).empty()) {
    return CLERR_BAD_NODE;
  }
  return Register(transportHandle);
}

uint32_t remoteUnregister(DmiHandle transportHandle) { return Unregister(transportHandle); }

// Slot 3 of a version 2.0 binding: no addresses.
uint32_t indicationListen20(DmiString* transportName, DmiIndicationCallbacks* forwarders) {
  // Version 2.0 callers pass no address list, so null is forwarded in its place.
  return IndicationListen(transportName, nullptr, forwarders);
}
// These checks turn a signature mismatch into a compile error. That matters because the functions
// are later stored as void* or MipEntry, where no type check happens.
static_assert(std::is_same_v<decltype(&IndicationListen), MipIndicationListenFn>);
static_assert(std::is_same_v<decltype(&indicationListen20), MipIndicationListen20Fn>);
static_assert(std::is_same_v<decltype(&StopIndicationListening), MipStopIndicationListeningFn>);
static_assert(std::is_same_v<decltype(&StartUpIndicationForwarder), StartUpIndicationForwarderFn>);
static_assert(std::is_same_v<decltype(&ShutDownIndicationForwarder), ShutDownIndicationForwarderFn>);
static_assert(std::is_same_v<decltype(&StartForwardingIndication), StartForwardingIndicationFn>);
static_assert(std::is_same_v<decltype(&StopForwardingIndication), StopForwardingIndicationFn>);
static_assert(std::is_same_v<decltype(&RegisterCi), MipRegisterCiFn>);
static_assert(std::is_same_v<decltype(&UnregisterCi), MipUnregisterCiFn>);

// `#fn` exports each function under its own identifier.
#define LUNMARK_ORDINAL(n, fn) platform::OrdinalEntry{n, #fn, reinterpret_cast<void*>(&fn)}
// The all-zero entry ends the table, and DMI_MANAGEMENT_FUNCTIONS adds one entry per management
// function.
const platform::OrdinalEntry kEntries[] = {
    platform::OrdinalEntry{200, "DmiRegister", reinterpret_cast<void*>(&Register)},
    platform::OrdinalEntry{201, "DmiUnregister", reinterpret_cast<void*>(&Unregister)},
#define LUNMARK_MANAGEMENT_ORDINAL(ordinal, name, params, args) LUNMARK_ORDINAL(ordinal, name),
    DMI_MANAGEMENT_FUNCTIONS(LUNMARK_MANAGEMENT_ORDINAL)
#undef LUNMARK_MANAGEMENT_ORDINAL
    platform::OrdinalEntry{kOrdinalSlExchangeThreadMemDsc, "SlExchangeThreadMemDsc",
                           reinterpret_cast<void*>(&exchangeThreadMemDsc)},
    LUNMARK_ORDINAL(kOrdinalStartUpIndicationForwarder, StartUpIndicationForwarder),
    LUNMARK_ORDINAL(kOrdinalShutDownIndicationForwarder, ShutDownIndicationForwarder),
    LUNMARK_ORDINAL(kOrdinalStartForwardingIndication, StartForwardingIndication),
    LUNMARK_ORDINAL(kOrdinalStopForwardingIndication, StopForwardingIndication),
    platform::OrdinalEntry{0, nullptr, nullptr},
};
#undef LUNMARK_ORDINAL
// The count leaves out the terminating entry.
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace
}  // namespace lunmark

DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &lunmark::kTable; }

DMI_EXPORT uint32_t MipGetInfo(const char* /*transportName*/, uint16_t* major, uint16_t* minor,
                               MipEntryTable* table) {
  if (major == nullptr || minor == nullptr || table == nullptr) return lunmark::kStatusBadArgument;
  // The version asked for, at most the one implemented.
  if (*major > lunmark::kMajor || (*major == lunmark::kMajor && *minor > lunmark::kMinor)) {
    *major = lunmark::kMajor;
    *minor = lunmark::kMinor;
  }
  // Only exactly 2.0 gets the listener without addresses; every other version gets the full
  // IndicationListen.
  table->slot[kMipIndicationListen] =
      *major == lunmark::kMajor && *minor == 0 ? MipSlotEntry(&lunmark::indicationListen20)
                                               : MipSlotEntry(&lunmark::IndicationListen);
  table->slot[kMipStopIndicationListening] = MipSlotEntry(&lunmark::StopIndicationListening);
  table->slot[kMipRemoteRegister] = MipSlotEntry(&lunmark::remoteRegister);
  table->slot[kMipUnregister] = MipSlotEntry(&lunmark::remoteUnregister);
  table->slot[kMipRegisterCi] = MipSlotEntry(&lunmark::RegisterCi);
  table->slot[kMipUnregisterCi] = MipSlotEntry(&lunmark::UnregisterCi);
  table->slot[kMipOriginateEvent] = MipSlotEntry(&lunmark::OriginateEvent);
  // Management entries are found by their ordinal range and placed at the slot that
  // MipSlotOfOrdinal maps them to.
  for (const platform::OrdinalEntry& e : lunmark::kEntries) {
    if (e.ordinal >= kOrdinalFirstManagement && e.ordinal <= kOrdinalLastManagement) {
      table->slot[MipSlotOfOrdinal(e.ordinal)] = reinterpret_cast<MipEntry>(e.address);
    }
  }
  return 0;
}

// The handle is zeroed before the session lookup, so the caller sees 0 when no session exists.
DMI_EXPORT uint32_t DmiGetMgmtHandle(DmiHandle handle, uint32_t* mgmtHandle) {
  if (mgmtHandle == nullptr) return lunmark::kStatusBadArgument;
  *mgmtHandle = 0;
  lunmark::Session* s = lunmark::Session::Get();
  if (s == nullptr) return DMIERR_ILLEGAL_HANDLE;
  return s->MgmtHandle(handle, mgmtHandle);
}

DMI_EXPORT uint32_t DmiGetStoredAttribute(DmiHandle handle, DmiId compId, DmiId groupId,
                                          DmiId attribId, DmiAttributeValues* keyList,
                                          DmiDataUnion** value) {
  // Forwards to the lunmark implementation; the static_assert below checks the exported signature.
  return lunmark::DmiGetStoredAttribute(handle, compId, groupId, attribId, keyList, value);
}
static_assert(std::is_same_v<decltype(&DmiGetStoredAttribute), DmiGetStoredAttributeFn>);
