// A test transport module. Its MipGetInfo reports the version and fills the
// slots that the recorder's script for the transport name says, each slot
// recording its call and answering with the script's status. Built as
// several modules (TESTMIP_MODULE names each); with TESTMIP_NO_ENTRY it has
// no MipGetInfo at all.
#include <algorithm>
#include <cstring>
#include <string>

#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"
#include "tests/clients/dmi2/mip_recorder.h"

namespace {

// Runs at module load and unload whether or not TESTMIP_NO_ENTRY is set, so a module without
// MipGetInfo is still counted.
__attribute__((constructor)) void moduleLoaded() { miptest::CountModule(TESTMIP_MODULE, 1); }
__attribute__((destructor)) void moduleUnloaded() { miptest::CountModule(TESTMIP_MODULE, -1); }

#ifndef TESTMIP_NO_ENTRY

// strnlen stops at the first zero within size, so the body need not be terminated and trailing
// zeros are dropped; a null string or body gives "".
std::string text(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return {};
  return std::string(s->body, strnlen(s->body, s->size));
}

// Records `call` for `transport` and answers `status`, first waiting for
// the test when the script holds this slot.
uint32_t answer(miptest::Call call, uint32_t slot, const std::string& transport, uint32_t status) {
  // The script is read first only for holdSlot. The status comes from the caller, which chooses
  // which script field applies.
  miptest::Script script = miptest::GetScript(transport);
  call.slot = slot;
  call.transport = transport;
  // Recorded before any hold, so a test that sees WaitHeld succeed already finds this call in
  // Calls.
  miptest::RecordCall(call);
  if (script.holdSlot == slot) miptest::Hold();
  return status;
}

uint32_t byName(uint32_t slot, DmiString* name) {
  miptest::Call call;
  call.name = text(name);
  // The name passed serves both as the recorded name and as the transport whose script answers.
  return answer(call, slot, call.name, miptest::GetScript(call.name).callStatus);
}

uint32_t byHandle(uint32_t slot, DmiHandle transportHandle) {
  miptest::Call call;
  call.transportHandle = transportHandle;
  // A handle never issued gives transport "", so the call is answered from whatever script is set
  // for "" (the defaults if none) and recorded under "".
  std::string transport = miptest::TransportOfHandle(transportHandle);
  miptest::Script script = miptest::GetScript(transport);
  // Only slot 6 uses unregisterStatus; every other handle-carrying slot answers callStatus.
  uint32_t status = slot == kMipUnregister ? script.unregisterStatus : script.callStatus;
  return answer(call, slot, transport, status);
}

uint32_t registerNode(uint32_t slot, DmiHandle* transportHandle, DmiNodeAddress* node,
                      bool securityInfoNull) {
  miptest::Call call;
  // The node's rpc text picks the transport script. The node is dereferenced without a null check.
  std::string transport = text(node->rpc);
  call.strings = {text(node->address), transport, text(node->transport)};
  call.securityInfoNull = securityInfoNull;
  uint32_t status = miptest::GetScript(transport).registerStatus;
  // The handle is written and issued only on success, and before any hold, so it is already mapped
  // while the call waits.
  if (status == 0) *transportHandle = miptest::IssueHandle(transport);
  return answer(call, slot, transport, status);
}

uint32_t listen(DmiString* name, DmiStringList* addresses, DmiIndicationCallbacks* forwarders,
                uint32_t argCount) {
  miptest::Call call;
  call.name = text(name);
  call.argCount = argCount;
  // A null list is recorded as addressesNull with no strings; the two-argument form always passes
  // null.
  call.addressesNull = addresses == nullptr;
  for (uint32_t i = 0; addresses != nullptr && i < addresses->size; ++i) {
    call.strings.push_back(text(addresses->list[i]));
  }
  uint32_t status =
      answer(call, kMipIndicationListen, call.name, miptest::GetScript(call.name).callStatus);
  // Forwarders are stored only on status 0, and only after a held call has been released.
  if (status == 0) miptest::SetForwarders(forwarders);
  return status;
}

uint32_t listTransportTypes(DmiString* rpc, DmiStringList**) {
  return byName(kMipListTransportTypes, rpc);
}
uint32_t getSubscriptionAddress(DmiString* rpc, void*, void*) {
  return byName(kMipGetSubscriptionAddress, rpc);
}
uint32_t listSubscriptionAddresses(DmiString* rpc, void*, void*) {
  return byName(kMipListSubscriptionAddresses, rpc);
}
uint32_t listen20(DmiString* name, DmiIndicationCallbacks* forwarders) {
  return listen(name, nullptr, forwarders, 2);
}
uint32_t listen21(DmiString* name, DmiStringList* addresses, DmiIndicationCallbacks* forwarders) {
  return listen(name, addresses, forwarders, 3);
}
uint32_t stopListening(DmiString* name) { return byName(kMipStopIndicationListening, name); }
uint32_t remoteRegister(DmiHandle* transportHandle, DmiNodeAddress* node) {
  // This form takes no security info, so it is recorded as null.
  return registerNode(kMipRemoteRegister, transportHandle, node, true);
}
uint32_t remoteRegisterSecure(DmiHandle* transportHandle, DmiNodeAddress* node,
                              DmiSecurityInfo* info) {
  return registerNode(kMipRemoteRegisterSecure, transportHandle, node, info == nullptr);
}
uint32_t unregister(DmiHandle transportHandle) { return byHandle(kMipUnregister, transportHandle); }
uint32_t getSecurityInfo(DmiHandle transportHandle, DmiSecurityInfo**) {
  return byHandle(kMipGetSecurityInfo, transportHandle);
}
uint32_t registerCi(DmiRegisterInfo*, DmiHandle*, DmiString**) {
  // These three carry no transport name or handle, so they always answer and record under the
  // "local" script.
  return answer({}, kMipRegisterCi, "local", miptest::GetScript("local").callStatus);
}
uint32_t unregisterCi(DmiHandle) {
  return answer({}, kMipUnregisterCi, "local", miptest::GetScript("local").callStatus);
}
uint32_t originateEvent(DmiId, DmiString*, DmiTimestamp*, DmiMultiRowData*) {
  return answer({}, kMipOriginateEvent, "local", miptest::GetScript("local").callStatus);
}

// Defines one function per management function. DMI_WITH_HANDLE must declare a parameter named
// handle, since the body passes it on as the transport handle.
#define TESTMIP_MANAGEMENT_(ordinal, name, params, args) \
  uint32_t name##Slot DMI_WITH_HANDLE(params) {          \
    return byHandle(MipSlotOfOrdinal(ordinal), handle);  \
  }
DMI_MANAGEMENT_FUNCTIONS(TESTMIP_MANAGEMENT_)
#undef TESTMIP_MANAGEMENT_

#endif  // TESTMIP_NO_ENTRY

}  // namespace

#ifndef TESTMIP_NO_ENTRY
DMI_EXPORT uint32_t MipGetInfo(const char* transportName, uint16_t* major, uint16_t* minor,
                               MipEntryTable* table) {
  std::string name = transportName;
  // Recorded before counting, so calls includes this one. With infoStatuses {5, 0}: the first call
  // gives calls 1, index 0, status 5; the second gives 0; the third gives min(3, 2) - 1 = 1,
  // status 0 again. The asked version is read before *major and *minor are overwritten.
  miptest::RecordInfo({name, *major, *minor});
  miptest::Script script = miptest::GetScript(name);
  size_t calls = 0;
  for (const miptest::InfoCall& c : miptest::InfoCalls()) calls += c.name == name;
  uint32_t status = 0;
  if (!script.infoStatuses.empty()) {
    status = script.infoStatuses[std::min(calls, script.infoStatuses.size()) - 1];
  }
  *major = script.major;
  *minor = script.minor;
  // Every slot is built in a zeroed local array first. Only those whose bit is set in script.slots
  // are copied into the table; the rest of the table keeps what the caller put there.
  MipEntry slots[kMipEntryCount] = {};
  slots[kMipListTransportTypes] = MipSlotEntry(&listTransportTypes);
  slots[kMipGetSubscriptionAddress] = MipSlotEntry(&getSubscriptionAddress);
  // Only version 2.0 gets the two-argument listen; every other version gets the three-argument
  // form.
  slots[kMipIndicationListen] =
      script.major == 2 && script.minor == 0 ? MipSlotEntry(&listen20) : MipSlotEntry(&listen21);
  slots[kMipStopIndicationListening] = MipSlotEntry(&stopListening);
  slots[kMipRemoteRegister] = MipSlotEntry(&remoteRegister);
  slots[kMipUnregister] = MipSlotEntry(&unregister);
#define TESTMIP_FILL_(ordinal, name, params, args) \
  slots[MipSlotOfOrdinal(ordinal)] = MipSlotEntry(&name##Slot);
  DMI_MANAGEMENT_FUNCTIONS(TESTMIP_FILL_)
#undef TESTMIP_FILL_
  slots[kMipRegisterCi] = MipSlotEntry(&registerCi);
  slots[kMipUnregisterCi] = MipSlotEntry(&unregisterCi);
  slots[kMipOriginateEvent] = MipSlotEntry(&originateEvent);
  slots[kMipListSubscriptionAddresses] = MipSlotEntry(&listSubscriptionAddresses);
  slots[kMipRemoteRegisterSecure] = MipSlotEntry(&remoteRegisterSecure);
  slots[kMipGetSecurityInfo] = MipSlotEntry(&getSecurityInfo);
  // With kAllSlots every slot is copied; with 0 none is, but version and status are still written.
  for (uint32_t i = 0; i < kMipEntryCount; ++i) {
    if (script.slots & (uint64_t{1} << i)) table->slot[i] = slots[i];
  }
  // The table is filled even when the scripted status is non-zero.
  return status;
}
#endif
