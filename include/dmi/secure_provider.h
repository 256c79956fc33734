// The secure provider "Varnel.dll": what the remote server and the service
// layer call in it. Callers load it by name and bind by ordinal through its
// ordinal table (platform/os/module.h).
//
// Ordinals
//   223 to 232  the entries below.
//   290, 500 to 503  the local API's own (dmi/local_api.h), passed on.
//   "DmiAttachStatus" (by name) 0, or the status of a failed attach.
//
// Until InitilaizeZell has run, every management function answers 529.
// With remote security on (the default), InitilaizeZell fails closed: it
// returns 0 when the library cannot register itself, set its language or
// load the policy group, and the management functions then answer 529.
//
// Thread-safety: every entry may be called from any thread.
#ifndef DMI_SECURE_PROVIDER_H_
#define DMI_SECURE_PROVIDER_H_

#include <cstdint>

#include "dmi/dmi_api.h"
#include "dmi/ma_groups_entry.h"
#include "dmi/policy_row_values.h"

inline constexpr const char kSecureProviderLibrary[] = "Varnel.dll";

inline constexpr uint32_t kOrdinalCallLoggingAndIndication = 223;
inline constexpr uint32_t kOrdinalDeleteMAGroupsFromTable = 224;
inline constexpr uint32_t kOrdinalGetMAGroups = 225;
inline constexpr uint32_t kOrdinalGetRpcInfo = 226;
inline constexpr uint32_t kOrdinalInitilaizeZell = 227;
inline constexpr uint32_t kOrdinalInsertMAGroupsIntoTable = 228;
inline constexpr uint32_t kOrdinalZellMain = 229;
inline constexpr uint32_t kOrdinalUpdateClassTableAfterCommand = 230;
inline constexpr uint32_t kOrdinalUpdatePolicyCacheAfterCommand = 231;
inline constexpr uint32_t kOrdinalVerifyCredentials = 232;

// 223: reports one command outcome to the monitor; 0.
using CallLoggingAndIndicationFn = uint32_t (*)(DmiHandle handle, uint32_t command,
                                                uint32_t status, uint32_t compId,
                                                uint32_t groupId, uint32_t attrId,
                                                DmiString* compName, DmiString* groupName);
// 224: forgets and frees the entry of `handle`; 1, also when it has none.
using DeleteMAGroupsFromTableFn = uint32_t (*)(DmiHandle handle);
// 225: a new copy (system descriptor) of the names recorded for `handle`,
// or null.
using GetMAGroupsFn = DmiStringList* (*)(DmiHandle handle);
// 226: the identity of the caller whose registration has the DMI 1.x
// management handle `key`: copies (system descriptor) of its rpc name,
// transport, address and account, and with `wantSid` its SID. 1 found, 0
// not (outputs null and 0).
using GetRpcInfoFn = uint32_t (*)(uint32_t key, DmiString** rpcName, DmiString** transport,
                                  DmiString** netAddress, DmiString** account, uint32_t wantSid,
                                  uint32_t* sidLength, void** sidBytes);
// 227: starts the provider; 1 success, 0 failure. *policyGroupId gets the
// policy group's id (0 without one).
using InitilaizeZellFn = uint32_t (*)(uint32_t* policyGroupId);
// 228: takes ownership of `entry`; 1.
using InsertMAGroupsIntoTableFn = uint32_t (*)(MAGroupsEntry* entry);
// 229: the library's entry point (module, reason, reserved); it runs from
// the library's constructor and destructor. 1, or 0.
using ZellMainFn = uint32_t (*)(void* module, uint32_t reason, void* reserved);
inline constexpr uint32_t kZellProcessDetach = 0;
inline constexpr uint32_t kZellProcessAttach = 1;
// 230: after a component was added (op 0), deleted (1), or a group of it
// added or deleted (2); 0 or 516.
using UpdateClassTableAfterCommandFn = uint32_t (*)(uint32_t compId, uint32_t op);
inline constexpr uint32_t kClassTableComponentAdded = 0;
inline constexpr uint32_t kClassTableComponentDeleted = 1;
inline constexpr uint32_t kClassTableGroupsChanged = 2;
// 231: PolicyRowUpdateFn (dmi/policy_row_values.h).
// 232: whether `principal` (UCS-2 text when isWide, else single-byte) is the
// one recorded for `handle`.
using VerifyCredentialsFn = uint32_t (*)(DmiHandle handle, const void* principal,
                                         uint32_t isWide);

#endif  // DMI_SECURE_PROVIDER_H_
