// Every export of the secure provider, for its ordinal table. What each
// does is in dmi/secure_provider.h.
#ifndef EXTENSIONS_SECURITY_EXPORTS_H_
#define EXTENSIONS_SECURITY_EXPORTS_H_

#include <cstdint>

#include "dmi/local_api.h"
#include "dmi/secure_provider.h"

// These are plain C names with default visibility, so each export is found under exactly the name
// written here.
#define VARNEL_EXPORT extern "C" __attribute__((visibility("default")))

// 200 to 222: the secured management functions (dmi/dmi_api.h).
VARNEL_EXPORT uint32_t DmiRegister(DmiHandle* handle);
VARNEL_EXPORT uint32_t DmiUnregister(DmiHandle handle);
// Applied to each entry of DMI_MANAGEMENT_FUNCTIONS. Only `name` and `params` are used, and
// DMI_WITH_HANDLE forms the parameter list from `params`; `ordinal` and `args` are ignored here.
#define VARNEL_DECLARE_MANAGEMENT(ordinal, name, params, args) \
  VARNEL_EXPORT uint32_t name DMI_WITH_HANDLE(params);
DMI_MANAGEMENT_FUNCTIONS(VARNEL_DECLARE_MANAGEMENT)
#undef VARNEL_DECLARE_MANAGEMENT

VARNEL_EXPORT uint32_t CallLoggingAndIndication(DmiHandle handle, uint32_t command,
                                                uint32_t status, uint32_t compId,
                                                uint32_t groupId, uint32_t attrId,
                                                DmiString* compName, DmiString* groupName);
// DeleteMAGroupsFromTable, GetMAGroups, GetRpcInfo, InsertMAGroupsIntoTable and VerifyCredentials
// are the MA table's exports. GetRpcInfo finds its entry by the management handle recorded at
// insert; the other four look entries up by DmiHandle.
VARNEL_EXPORT uint32_t DeleteMAGroupsFromTable(DmiHandle handle);
VARNEL_EXPORT DmiStringList* GetMAGroups(DmiHandle handle);
VARNEL_EXPORT uint32_t GetRpcInfo(uint32_t key, DmiString** rpcName, DmiString** transport,
                                  DmiString** netAddress, DmiString** account, uint32_t wantSid,
                                  uint32_t* sidLength, void** sidBytes);
VARNEL_EXPORT uint32_t InitilaizeZell(uint32_t* policyGroupId);
VARNEL_EXPORT uint32_t InsertMAGroupsIntoTable(MAGroupsEntry* entry);
VARNEL_EXPORT uint32_t ZellMain(void* module, uint32_t reason, void* reserved);
// Both are called after a command, so the class table and the policy cache follow the change it
// made.
VARNEL_EXPORT uint32_t UpdateClassTableAfterCommand(uint32_t compId, uint32_t op);
VARNEL_EXPORT uint32_t UpdatePolicyCacheAfterCommand(PolicyRowValue* pairs, uint32_t op);
VARNEL_EXPORT uint32_t VerifyCredentials(DmiHandle handle, const void* principal,
                                         uint32_t isWide);

VARNEL_EXPORT uint32_t SlExchangeThreadMemDsc(DmiMemDsc** dsc);
VARNEL_EXPORT uint32_t StartUpIndicationForwarder();
VARNEL_EXPORT void ShutDownIndicationForwarder();
VARNEL_EXPORT uint32_t StartForwardingIndication(DmiIndicationCallbacks* senders,
                                                 const char* rpcName, const char* transportName);
VARNEL_EXPORT uint32_t StopForwardingIndication(const char* rpcName);

VARNEL_EXPORT uint32_t DmiAttachStatus();

#endif  // EXTENSIONS_SECURITY_EXPORTS_H_
