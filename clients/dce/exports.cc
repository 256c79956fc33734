// What the library exports: MipGetInfo, which fills the slots of the "dce"
// transport (0, 5, 6, the management functions 7 to 27, the listener's 1,
// 3, 4 and 31, and the secure registration 32 and 33 of version 2.2), and
// DmiAttachStatus. Nothing else is visible.
//
// Every slot resolves Dunholt's transport handle to its registration, puts
// the server's handle in its place and calls the procedure over one of the
// registration's connections (registrations.h). Results are allocated
// through the calling thread's slot-0 descriptor, else the process default,
// and the out pointers stay null on failure.
#include <cstring>

#include "clients/dce/indication_listener.h"
#include "clients/dce/node_binding.h"
#include "clients/dce/procedure_call.h"
#include "clients/dce/registrations.h"
#include "clients/dce/secure_registration.h"
#include "clients/dce/subscription_addresses.h"
#include "clients/dmirpc/interfaces.h"
#include "clients/dmirpc/status_map.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"
#include "platform/rpc/rpc.h"

namespace dunholt {
namespace {

using dmirpc::DmiRpcArgs;
using dmirpc::RPCERR_BAD_BINDING;
using platform::rpc::RpcBinding;

// MipGetInfo reports these as version 2.2, the version whose table carries the secure registration
// slots 32 and 33.
constexpr uint16_t kMajor = 2;
constexpr uint16_t kMinor = 2;  // a secure transport

// Looked up on every call, never cached, so each result goes through the descriptor the calling
// thread holds at that moment.
DmiMemDsc* callerDsc() { return DmiGetMemDsc(0, nullptr); }

// One management call on transport handle `th`: `args` carries the in
// fields; on 0 its out fields hold the results.
uint32_t managementCall(DmiHandle th, uint16_t opnum, DmiRpcArgs* args) {
  // The shared_ptr held here keeps the registration alive for the whole call, even if it is
  // removed from the table meanwhile.
  std::shared_ptr<Registration> reg = FindRegistration(th);
  if (reg == nullptr) return DMIERR_ILLEGAL_HANDLE;
  args->handle = reg->serverHandle();
  RpcBinding* b = nullptr;
  // A failed Acquire returns at once with nothing to release; after a successful one, Release runs
  // whatever CallProcedure returns.
  uint32_t st = reg->Acquire(&b);
  if (st != 0) return st;
  st = CallProcedure(b, opnum, args, callerDsc());
  reg->Release(b);
  return st;
}

// Clears the out pointers; false when one is null.
template <typename... T>
bool outsGiven(T**... outs) {
  // A fold over every out pointer: for (p, q, r) all three must be non-null, and only then are
  // their targets cleared, so one null pointer leaves the others untouched.
  const bool all = ((outs != nullptr) && ...);
  if (all) ((*outs = nullptr), ...);
  return all;
}

// A call with one out record, taken from `field` of the answer.
template <typename T>
uint32_t oneResultCall(DmiHandle th, uint16_t opnum, DmiRpcArgs* a, T** reply, T* DmiRpcArgs::*field) {
  // A null reply pointer is refused before any connection is taken or any request sent.
  if (!outsGiven(reply)) return RPCERR_BAD_BINDING;
  const uint32_t st = managementCall(th, opnum, a);
  *reply = a->*field;  // what the server answered with its status, else null
  return st;
}

// ---- slot 0
uint32_t listTransportTypes(DmiString* /*rpcName*/, DmiStringList** reply) {
  if (!outsGiven(reply)) return RPCERR_BAD_BINDING;
  // The two protocol sequences this transport offers; the rpcName argument is not used.
  static const char* const kTypes[] = {platform::rpc::kProtseqLocal, platform::rpc::kProtseqTcp};
  constexpr uint32_t kCount = sizeof kTypes / sizeof kTypes[0];
  DmiMemDsc* dsc = callerDsc();
  uint32_t st = 0;
  // st carries DmiAlloc's failure status straight back to the caller.
  auto* list = static_cast<DmiStringList*>(DmiAlloc(sizeof(DmiStringList), dsc, &st));
  if (list == nullptr) return st;
  // size stays 0 until the array exists, so a list whose array could not be allocated describes no
  // elements when it is freed.
  list->size = 0;
  list->list = static_cast<DmiString**>(DmiAlloc(kCount * sizeof(DmiString*), dsc, &st));
  if (list->list != nullptr) {
    // Zeroed before size is set, so if a DmiNewString fails the slots not yet filled are null when
    // the list is freed.
    std::memset(list->list, 0, kCount * sizeof(DmiString*));
    list->size = kCount;
    // Stops at the first failing string, leaving its status in st.
    for (uint32_t i = 0; i < kCount && st == 0; ++i) list->list[i] = DmiNewString(kTypes[i], dsc, &st);
  }
  // Any failure frees the partial list through the same descriptor and leaves *reply null.
  if (st != 0) {
    (void)DmiFreeStringList(list, dsc);
    return st;
  }
  *reply = list;
  return 0;
}

// ---- slot 6 (5, 32 and 33: secure_registration.h)
uint32_t unregister(DmiHandle th) {
  std::shared_ptr<Registration> reg = FindRegistration(th);
  if (reg == nullptr) return DMIERR_ILLEGAL_HANDLE;
  RpcBinding* b = nullptr;
  // Unregistration goes over the primary connection, not over whichever connection Acquire would
  // hand out.
  uint32_t st = reg->AcquirePrimary(&b);
  if (st == 0) {
    DmiRpcArgs args;
    args.handle = reg->serverHandle();
    st = CallProcedure(b, dmirpc::kOpUnregister, &args, callerDsc());
    reg->Release(b);
  }
  // Gone on the server, or never known there: the record goes too.
  constexpr uint32_t kNotRegistered = 529;
  // On any other status the record stays, so FindRegistration still finds the handle and the
  // caller may unregister it again.
  if (st == 0 || st == DMIERR_ILLEGAL_HANDLE || st == kNotRegistered) RemoveRegistration(th);
  return st;
}

// ---- slots 7 to 27, in ordinal order
uint32_t getVersion(DmiHandle th, DmiString** specLevel, DmiString** description, DmiFileTypeList** fileTypes) {
  // All three pointers are checked and cleared together; after the call each takes its answer
  // field whatever the status, as oneResultCall does for one.
  if (!outsGiven(specLevel, description, fileTypes)) return RPCERR_BAD_BINDING;
  DmiRpcArgs a;
  const uint32_t st = managementCall(th, dmirpc::kOpGetVersion, &a);
  *specLevel = a.outSpecLevel, *description = a.outDescription, *fileTypes = a.outFileTypes;
  return st;
}

uint32_t getConfig(DmiHandle th, DmiString** language) {
  DmiRpcArgs a;
  return oneResultCall(th, dmirpc::kOpGetConfig, &a, language, &DmiRpcArgs::outLanguage);
}

uint32_t setConfig(DmiHandle th, DmiString* language) {
  DmiRpcArgs a;
  a.language = language;
  return managementCall(th, dmirpc::kOpSetConfig, &a);
}

// The in fields the list calls share; each caller adds its own narrower ids afterwards.
void listRequest(DmiRpcArgs* a, uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma,
                 DmiBoolean getDescription, DmiId compId) {
  a->requestMode = requestMode;
  a->maxCount = maxCount;
  a->getPragma = getPragma;
  a->getDescription = getDescription;
  a->compId = compId;
}

uint32_t listComponents(DmiHandle th, uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma,
                        DmiBoolean getDescription, DmiId compId, DmiComponentList** reply) {
  DmiRpcArgs a;
  listRequest(&a, requestMode, maxCount, getPragma, getDescription, compId);
  return oneResultCall(th, dmirpc::kOpListComponents, &a, reply, &DmiRpcArgs::outComponents);
}

uint32_t listComponentsByClass(DmiHandle th, uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma,
                               DmiBoolean getDescription, DmiId compId, DmiString* className,
                               DmiAttributeValues* keyList, DmiComponentList** reply) {
  DmiRpcArgs a;
  listRequest(&a, requestMode, maxCount, getPragma, getDescription, compId);
  a.className = className;
  a.keyList = keyList;
  return oneResultCall(th, dmirpc::kOpListComponentsByClass, &a, reply, &DmiRpcArgs::outComponents);
}

uint32_t listLanguages(DmiHandle th, uint32_t maxCount, DmiId compId, DmiStringList** reply) {
  DmiRpcArgs a;
  a.maxCount = maxCount;
  a.compId = compId;
  return oneResultCall(th, dmirpc::kOpListLanguages, &a, reply, &DmiRpcArgs::outStrings);
}

uint32_t listClassNames(DmiHandle th, uint32_t maxCount, DmiId compId, DmiClassNameList** reply) {
  DmiRpcArgs a;
  a.maxCount = maxCount;
  a.compId = compId;
  return oneResultCall(th, dmirpc::kOpListClassNames, &a, reply, &DmiRpcArgs::outClassNames);
}

uint32_t listGroups(DmiHandle th, uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma,
                    DmiBoolean getDescription, DmiId compId, DmiId groupId, DmiGroupList** reply) {
  DmiRpcArgs a;
  listRequest(&a, requestMode, maxCount, getPragma, getDescription, compId);
  a.groupId = groupId;
  return oneResultCall(th, dmirpc::kOpListGroups, &a, reply, &DmiRpcArgs::outGroups);
}

uint32_t listAttributes(DmiHandle th, uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma,
                        DmiBoolean getDescription, DmiId compId, DmiId groupId, DmiId attribId,
                        DmiAttributeList** reply) {
  DmiRpcArgs a;
  listRequest(&a, requestMode, maxCount, getPragma, getDescription, compId);
  a.groupId = groupId;
  a.attribId = attribId;
  return oneResultCall(th, dmirpc::kOpListAttributes, &a, reply, &DmiRpcArgs::outAttributes);
}

uint32_t addComponent(DmiHandle th, DmiFileDataList* fileData, DmiId* compId, DmiStringList** errors) {
  // compId is a plain out value rather than a result pointer, so it is checked on its own and
  // zeroed before the call.
  if (compId == nullptr || !outsGiven(errors)) return RPCERR_BAD_BINDING;
  *compId = 0;
  DmiRpcArgs a;
  a.fileData = fileData;
  const uint32_t st = managementCall(th, dmirpc::kOpAddComponent, &a);
  *compId = a.outCompId, *errors = a.outStrings;
  return st;
}

uint32_t addLanguage(DmiHandle th, DmiFileDataList* fileData, DmiId compId, DmiStringList** errors) {
  DmiRpcArgs a;
  a.fileData = fileData;
  a.compId = compId;
  return oneResultCall(th, dmirpc::kOpAddLanguage, &a, errors, &DmiRpcArgs::outStrings);
}

uint32_t addGroup(DmiHandle th, DmiFileDataList* fileData, DmiId compId, DmiId* groupId,
                  DmiStringList** errors) {
  // Same shape as addComponent: the group id out is checked separately and zeroed before the call.
  if (groupId == nullptr || !outsGiven(errors)) return RPCERR_BAD_BINDING;
  *groupId = 0;
  DmiRpcArgs a;
  a.fileData = fileData;
  a.compId = compId;
  const uint32_t st = managementCall(th, dmirpc::kOpAddGroup, &a);
  *groupId = a.outGroupId, *errors = a.outStrings;
  return st;
}

uint32_t deleteComponent(DmiHandle th, DmiId compId) {
  DmiRpcArgs a;
  a.compId = compId;
  return managementCall(th, dmirpc::kOpDeleteComponent, &a);
}

uint32_t deleteLanguage(DmiHandle th, DmiString* language, DmiId compId) {
  DmiRpcArgs a;
  a.language = language;
  a.compId = compId;
  return managementCall(th, dmirpc::kOpDeleteLanguage, &a);
}

uint32_t deleteGroup(DmiHandle th, DmiId compId, DmiId groupId) {
  DmiRpcArgs a;
  a.compId = compId;
  a.groupId = groupId;
  return managementCall(th, dmirpc::kOpDeleteGroup, &a);
}

// addRow and deleteRow differ only in the procedure number; the row record goes over unchanged.
uint32_t rowCall(DmiHandle th, uint16_t opnum, DmiRowData* rowData) {
  DmiRpcArgs a;
  a.rowData = rowData;
  return managementCall(th, opnum, &a);
}
uint32_t addRow(DmiHandle th, DmiRowData* rowData) { return rowCall(th, dmirpc::kOpAddRow, rowData); }
uint32_t deleteRow(DmiHandle th, DmiRowData* rowData) { return rowCall(th, dmirpc::kOpDeleteRow, rowData); }

uint32_t getAttribute(DmiHandle th, DmiId compId, DmiId groupId, DmiId attribId, DmiAttributeValues* keyList,
                      DmiDataUnion** value) {
  DmiRpcArgs a;
  a.compId = compId;
  a.groupId = groupId;
  a.attribId = attribId;
  a.keyList = keyList;
  // The value returned is allocated through the caller's descriptor, so the caller frees it
  // through the same one.
  return oneResultCall(th, dmirpc::kOpGetAttribute, &a, value, &DmiRpcArgs::outValue);
}

uint32_t getMultiple(DmiHandle th, DmiMultiRowRequest* request, DmiMultiRowData** rowData) {
  DmiRpcArgs a;
  a.rowRequests = request;
  return oneResultCall(th, dmirpc::kOpGetMultiple, &a, rowData, &DmiRpcArgs::outRows);
}

uint32_t setAttribute(DmiHandle th, DmiId compId, DmiId groupId, DmiId attribId, DmiAttributeValues* keyList,
                      DmiSetMode setMode, DmiDataUnion* value) {
  DmiRpcArgs a;
  a.compId = compId;
  a.groupId = groupId;
  a.attribId = attribId;
  a.keyList = keyList;
  // The enum goes over the wire as its integer value.
  a.setMode = static_cast<uint32_t>(setMode);
  a.value = value;
  return managementCall(th, dmirpc::kOpSetAttribute, &a);
}

uint32_t setMultiple(DmiHandle th, DmiSetMode setMode, DmiMultiRowData* rowData) {
  DmiRpcArgs a;
  a.setMode = static_cast<uint32_t>(setMode);
  // rows, not rowData: the multi-row set uses its own field of the arguments.
  a.rows = rowData;
  return managementCall(th, dmirpc::kOpSetMultiple, &a);
}

// The management slots by ordinal, each checked against its function type.
#define DUNHOLT_SLOT(ordinal, fnType, fn)                      \
  static_assert(std::is_same_v<decltype(&fn), fnType>, #fn); \
  table->slot[MipSlotOfOrdinal(ordinal)] = MipSlotEntry(&fn)
// Each entry's static_assert stops the build when a function's signature differs from its slot
// type; MipSlotOfOrdinal turns the ordinal into the table index.
void fillManagementSlots(MipEntryTable* table) {
  DUNHOLT_SLOT(202, DmiGetVersionFn, getVersion);
  DUNHOLT_SLOT(203, DmiGetConfigFn, getConfig);
  DUNHOLT_SLOT(204, DmiSetConfigFn, setConfig);
  DUNHOLT_SLOT(205, DmiListComponentsFn, listComponents);
  DUNHOLT_SLOT(206, DmiListComponentsByClassFn, listComponentsByClass);
  DUNHOLT_SLOT(207, DmiListLanguagesFn, listLanguages);
  DUNHOLT_SLOT(208, DmiListClassNamesFn, listClassNames);
  DUNHOLT_SLOT(209, DmiListGroupsFn, listGroups);
  DUNHOLT_SLOT(210, DmiListAttributesFn, listAttributes);
  DUNHOLT_SLOT(211, DmiAddComponentFn, addComponent);
  DUNHOLT_SLOT(212, DmiAddLanguageFn, addLanguage);
  DUNHOLT_SLOT(213, DmiAddGroupFn, addGroup);
  DUNHOLT_SLOT(214, DmiDeleteComponentFn, deleteComponent);
  DUNHOLT_SLOT(215, DmiDeleteLanguageFn, deleteLanguage);
  DUNHOLT_SLOT(216, DmiDeleteGroupFn, deleteGroup);
  DUNHOLT_SLOT(217, DmiAddRowFn, addRow);
  DUNHOLT_SLOT(218, DmiDeleteRowFn, deleteRow);
  DUNHOLT_SLOT(219, DmiGetAttributeFn, getAttribute);
  DUNHOLT_SLOT(220, DmiGetMultipleFn, getMultiple);
  DUNHOLT_SLOT(221, DmiSetAttributeFn, setAttribute);
  DUNHOLT_SLOT(222, DmiSetMultipleFn, setMultiple);
}
#undef DUNHOLT_SLOT

}  // namespace
}  // namespace dunholt

// transportName is not used, so one table serves any transport name.
DMI_EXPORT uint32_t MipGetInfo(const char* /*transportName*/, uint16_t* major, uint16_t* minor,
                               MipEntryTable* table) {
  // Null outs are refused before anything is written to the caller's version or table.
  if (major == nullptr || minor == nullptr || table == nullptr) return dmirpc::RPCERR_BAD_BINDING;
  *major = dunholt::kMajor;
  *minor = dunholt::kMinor;
  table->slot[kMipListTransportTypes] = MipSlotEntry(&dunholt::listTransportTypes);
  // The static_cast selects the overload matching the slot type and fails to compile when none
  // matches.
  table->slot[kMipRemoteRegister] = MipSlotEntry(static_cast<MipRemoteRegisterFn>(&dunholt::RemoteRegister));
  table->slot[kMipUnregister] = MipSlotEntry(&dunholt::unregister);
  // The management slots are filled between the registration slots and the secure ones; each
  // assignment touches a distinct slot, so the order does not matter.
  dunholt::fillManagementSlots(table);
  table->slot[kMipRemoteRegisterSecure] =
      MipSlotEntry(static_cast<MipRemoteRegisterSecureFn>(&dunholt::RemoteRegisterSecure));
  table->slot[kMipGetSecurityInfo] = MipSlotEntry(static_cast<MipGetSecurityInfoFn>(&dunholt::GetSecurityInfo));
  table->slot[kMipGetSubscriptionAddress] = MipSlotEntry(&dunholt::GetSubscriptionAddress);
  table->slot[kMipIndicationListen] = MipSlotEntry(&dunholt::IndicationListen);
  table->slot[kMipStopIndicationListening] = MipSlotEntry(&dunholt::StopIndicationListening);
  table->slot[kMipListSubscriptionAddresses] = MipSlotEntry(&dunholt::ListSubscriptionAddresses);
  // Slots not assigned here keep whatever the caller's table already held.
  return 0;
}

// The data library's attach, which every result of this library needs.
DMI_EXPORT uint32_t DmiAttachStatus() {
  // Returns only the status of fetching the slot-0 descriptor; the descriptor itself is discarded.
  uint32_t st = 0;
  (void)DmiGetMemDsc(0, &st);
  return st;
}
