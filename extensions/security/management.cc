// The secured management functions (ordinals 200 to 222, but 220 in
// get_multiple.cc): each answers 529 until the provider started (and
// for good when its start failed with security on), authorises the call,
// forwards it unchanged to the local API's function of the same ordinal
// and reports the outcome to the monitor.
#include "extensions/security/management.h"

#include "base/export_guard.h"
#include "datatypes/dmi_records.h"
#include "dmi/audit_record.h"
#include "extensions/security/authorisation.h"
#include "extensions/security/class_table.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/policy_cache.h"
#include "extensions/security/provider_state.h"

namespace varnel {

// Both flags of the shared provider state are read on each call. Before initialisation, or once
// failed is set, every secured function here returns DMIERR_SP_INACTIVE without authorising,
// forwarding or logging anything.
bool Serving() { return State().initialised && !State().failed; }

// The monitor's result is discarded, so a failure to log or to raise an indication never changes
// the status the management call returns to its caller.
void Log(DmiHandle handle, uint32_t code, uint32_t status, DmiId compId, DmiId groupId,
         DmiId attrId, DmiString* compName, DmiString* groupName) {
  (void)CallLoggingAndIndication(handle, code, status, compId, groupId, attrId, compName,
                                 groupName);
}

}  // namespace varnel

namespace {

using varnel::AuthorizeCommand;
using varnel::LocalCall;
using varnel::Log;
using varnel::Serving;

// The list functions are decided as one kind with no ids: a rule scoped
// to a component or an attribute cannot be dodged by naming other ids.
uint32_t AuthorizeList(DmiHandle handle) { return AuthorizeCommand(handle, 0, 0, 0, varnel::kKindList); }

// A list reply logged once per element with `ids` of it, or once with
// `none` when the list is empty.
template <typename List, typename Each>
void LogList(const List* list, Each each, auto none) {
  // A null reply, a null array and a zero size are all treated as empty. A refused or failed call
  // therefore still leaves one record, built by `none` from the ids the caller asked for.
  if (list == nullptr || list->list == nullptr || list->size == 0) {
    none();
    return;
  }
  // Each element gets its own record with the same status. A reply of three components yields
  // three records, each carrying one component's id.
  for (uint32_t i = 0; i < list->size; ++i) each(list->list[i]);
}

// The name of a component or group, read before a delete through the
// caller's handle, neither authorised nor logged; null when it fails.
struct NameRead {
  // Replies of the local API are kept here because the names that Component and Group hand out
  // point into them. Those names stay valid only until this NameRead leaves scope.
  DmiComponentList* components = nullptr;
  DmiGroupList* groups = nullptr;
  // Both replies are freed together when the NameRead goes. That is why each delete below calls
  // Log while its NameRead is still in scope.
  ~NameRead() {
    DmiFreeComponentList(components, varnel::ResultDsc());
    DmiFreeGroupList(groups, varnel::ResultDsc());
  }
  DmiString* Component(DmiHandle handle, DmiId compId) {
    if (LocalCall<205, DmiListComponentsFn>(handle, uint32_t{kDmiRequestUnique}, 1u, DmiBoolean{0},
                                            DmiBoolean{0}, compId, &components) > 2 ||
        components == nullptr || components->size == 0 || components->list == nullptr) {
      return nullptr;
    }
    return components->list[0].name;
  }
  // The same read as Component, through ordinal 209, for the one group groupId of compId. It
  // yields that group's name, or null on a status above 2 or an empty reply.
  DmiString* Group(DmiHandle handle, DmiId compId, DmiId groupId) {
    if (LocalCall<209, DmiListGroupsFn>(handle, uint32_t{kDmiRequestUnique}, 1u, DmiBoolean{0},
                                        DmiBoolean{0}, compId, groupId, &groups) > 2 ||
        groups == nullptr || groups->size == 0 || groups->list == nullptr) {
      return nullptr;
    }
    return groups->list[0].name;
  }
};

}  // namespace

// Registration is neither authorised nor logged. It is only held back until the provider serves,
// then forwarded to ordinal 200.
VARNEL_EXPORT uint32_t DmiRegister(DmiHandle* handle) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // Zeroed first so that a caller whose registration fails finds 0 rather than the value it
    // passed in, unless the local API writes something else there.
    if (handle != nullptr) *handle = 0;
    return LocalCall<200, DmiRegisterFn>(handle);
  });
}

VARNEL_EXPORT uint32_t DmiUnregister(DmiHandle handle) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // Forwarded without authorisation. The handle's security trace is dropped only when the local
    // API returns 0, so a failed unregister keeps its trace.
    const uint32_t status = LocalCall<201, DmiUnregisterFn>(handle);
    if (status == 0) varnel::ForgetSecurityTrace(handle);
    // Logged whatever the status, with no ids.
    Log(handle, kAuditDmiUnregister, status, 0, 0, 0, nullptr, nullptr);
    return status;
  });
}

// The version and configuration calls (202 to 204) skip authorisation. Each is forwarded as soon
// as the provider serves, then logged with its status and no ids.
VARNEL_EXPORT uint32_t DmiGetVersion(DmiHandle handle, DmiString** dmiSpecLevel,
                                     DmiString** description, DmiFileTypeList** fileTypes) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    const uint32_t status =
        LocalCall<202, DmiGetVersionFn>(handle, dmiSpecLevel, description, fileTypes);
    Log(handle, kAuditDmiGetVersion, status, 0, 0, 0, nullptr, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiGetConfig(DmiHandle handle, DmiString** language) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    const uint32_t status = LocalCall<203, DmiGetConfigFn>(handle, language);
    Log(handle, kAuditDmiGetConfig, status, 0, 0, 0, nullptr, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiSetConfig(DmiHandle handle, DmiString* language) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    const uint32_t status = LocalCall<204, DmiSetConfigFn>(handle, language);
    Log(handle, kAuditDmiSetConfig, status, 0, 0, 0, nullptr, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiListComponents(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                                         DmiBoolean getPragma, DmiBoolean getDescription,
                                         DmiId compId, DmiComponentList** reply) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // All list functions share one decision of kind kKindList with no ids. The local API is called
    // only on 0; otherwise the refusal status is logged and returned, and *reply is left as the
    // caller set it.
    uint32_t status = AuthorizeList(handle);
    if (status == 0) {
      status = LocalCall<205, DmiListComponentsFn>(handle, requestMode, maxCount, getPragma,
                                                   getDescription, compId, reply);
    }
    // The reply is read only when the caller gave a reply pointer and the status is 2 or below.
    // Worked case: a refusal above 2 logs once with the requested compId, while a success
    // returning components 4 and 7 logs twice, with ids 4 and 7.
    LogList(
        reply != nullptr && status <= 2 ? *reply : nullptr,
        [&](const DmiComponentInfo& c) {
          Log(handle, kAuditDmiListComponents, status, c.id, 0, 0, nullptr, nullptr);
        },
        [&] { Log(handle, kAuditDmiListComponents, status, compId, 0, 0, nullptr, nullptr); });
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiListComponentsByClass(DmiHandle handle, uint32_t requestMode,
                                                uint32_t maxCount, DmiBoolean getPragma,
                                                DmiBoolean getDescription, DmiId compId,
                                                DmiString* className, DmiAttributeValues* keyList,
                                                DmiComponentList** reply) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // Authorised as a plain list, like DmiListComponents; className and keyList play no part in
    // the decision.
    uint32_t status = AuthorizeList(handle);
    if (status == 0) {
      status = LocalCall<206, DmiListComponentsByClassFn>(
          handle, requestMode, maxCount, getPragma, getDescription, compId, className, keyList, reply);
    }
    LogList(
        reply != nullptr && status <= 2 ? *reply : nullptr,
        [&](const DmiComponentInfo& c) {
          // Each listed component is logged under this function's own audit code, which keeps the
          // two component lists apart in the log.
          Log(handle, kAuditDmiListComponentsByClass, status, c.id, 0, 0, nullptr, nullptr);
        },
        [&] { Log(handle, kAuditDmiListComponentsByClass, status, compId, 0, 0, nullptr, nullptr); });
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiListLanguages(DmiHandle handle, uint32_t maxCount, DmiId compId,
                                        DmiStringList** reply) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    uint32_t status = AuthorizeList(handle);
    if (status == 0) status = LocalCall<207, DmiListLanguagesFn>(handle, maxCount, compId, reply);
    // Languages are logged once with the requested compId, not once per returned string.
    Log(handle, kAuditDmiListLanguages, status, compId, 0, 0, nullptr, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiListClassNames(DmiHandle handle, uint32_t maxCount, DmiId compId,
                                         DmiClassNameList** reply) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    uint32_t status = AuthorizeList(handle);
    if (status == 0) status = LocalCall<208, DmiListClassNamesFn>(handle, maxCount, compId, reply);
    LogList(
        reply != nullptr && status <= 2 ? *reply : nullptr,
        [&](const DmiClassNameInfo& c) {
          // Each returned class name puts its id in the group slot of the record, beside the
          // requested compId.
          Log(handle, kAuditDmiListClassNames, status, compId, c.id, 0, nullptr, nullptr);
        },
        [&] { Log(handle, kAuditDmiListClassNames, status, compId, 0, 0, nullptr, nullptr); });
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiListGroups(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                                     DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                     DmiId groupId, DmiGroupList** reply) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    uint32_t status = AuthorizeList(handle);
    if (status == 0) {
      status = LocalCall<209, DmiListGroupsFn>(handle, requestMode, maxCount, getPragma,
                                               getDescription, compId, groupId, reply);
    }
    LogList(
        reply != nullptr && status <= 2 ? *reply : nullptr,
        [&](const DmiGroupInfo& g) {
          // Each returned group's id replaces the requested groupId in its record. The requested
          // ids appear only when the reply is empty or unread.
          Log(handle, kAuditDmiListGroups, status, compId, g.id, 0, nullptr, nullptr);
        },
        [&] { Log(handle, kAuditDmiListGroups, status, compId, groupId, 0, nullptr, nullptr); });
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiListAttributes(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                                         DmiBoolean getPragma, DmiBoolean getDescription,
                                         DmiId compId, DmiId groupId, DmiId attribId,
                                         DmiAttributeList** reply) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    uint32_t status = AuthorizeList(handle);
    if (status == 0) {
      status = LocalCall<210, DmiListAttributesFn>(handle, requestMode, maxCount, getPragma,
                                                   getDescription, compId, groupId, attribId, reply);
    }
    LogList(
        reply != nullptr && status <= 2 ? *reply : nullptr,
        [&](const DmiAttributeInfo& a) {
          // Each attribute is logged with the requested component and group and the returned
          // attribute id.
          Log(handle, kAuditDmiListAttributes, status, compId, groupId, a.id, nullptr, nullptr);
        },
        [&] {
          Log(handle, kAuditDmiListAttributes, status, compId, groupId, attribId, nullptr, nullptr);
        });
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiAddComponent(DmiHandle handle, DmiFileDataList* fileData, DmiId* compId,
                                       DmiStringList** errors) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // Authorised with no ids, since the new component's id is not known before the call.
    uint32_t status = AuthorizeCommand(handle, 0, 0, 0, varnel::kKindAddComponent);
    if (status == 0) status = LocalCall<211, DmiAddComponentFn>(handle, fileData, compId, errors);
    // compId is read after the call, so the record carries whatever id the local API left there,
    // or 0 when the caller passed no pointer.
    Log(handle, kAuditDmiAddComponent, status, compId != nullptr ? *compId : 0, 0, 0, nullptr,
        nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiAddLanguage(DmiHandle handle, DmiFileDataList* fileData, DmiId compId,
                                      DmiStringList** errors) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // Scoped to the component the language is added to.
    uint32_t status = AuthorizeCommand(handle, compId, 0, 0, varnel::kKindAddLanguage);
    if (status == 0) status = LocalCall<212, DmiAddLanguageFn>(handle, fileData, compId, errors);
    Log(handle, kAuditDmiAddLanguage, status, compId, 0, 0, nullptr, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiAddGroup(DmiHandle handle, DmiFileDataList* fileData, DmiId compId,
                                   DmiId* groupId, DmiStringList** errors) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    uint32_t status = AuthorizeCommand(handle, compId, 0, 0, varnel::kKindAddGroup);
    if (status == 0) status = LocalCall<213, DmiAddGroupFn>(handle, fileData, compId, groupId, errors);
    // The new group's id is read back after the call; it is 0 when the caller gave no pointer.
    Log(handle, kAuditDmiAddGroup, status, compId, groupId != nullptr ? *groupId : 0, 0, nullptr,
        nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiDeleteComponent(DmiHandle handle, DmiId compId) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // The name is read before authorising and deleting, because once the component is removed it
    // can no longer be looked up to name it in the record. A failed read just logs a null name.
    NameRead names;
    DmiString* compName = names.Component(handle, compId);
    uint32_t status = AuthorizeCommand(handle, compId, 0, 0, varnel::kKindDeleteComponent);
    if (status == 0) status = LocalCall<214, DmiDeleteComponentFn>(handle, compId);
    Log(handle, kAuditDmiDeleteComponent, status, compId, 0, 0, compName, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiDeleteLanguage(DmiHandle handle, DmiString* language, DmiId compId) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    NameRead names;
    // Only the component is named; the language removed is not part of the record.
    DmiString* compName = names.Component(handle, compId);
    uint32_t status = AuthorizeCommand(handle, compId, 0, 0, varnel::kKindDeleteLanguage);
    if (status == 0) status = LocalCall<215, DmiDeleteLanguageFn>(handle, language, compId);
    Log(handle, kAuditDmiDeleteLanguage, status, compId, 0, 0, compName, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiDeleteGroup(DmiHandle handle, DmiId compId, DmiId groupId) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    NameRead names;
    DmiString* compName = names.Component(handle, compId);
    // Both names are read before the delete. Each read may fail on its own, leaving just that name
    // null.
    DmiString* groupName = names.Group(handle, compId, groupId);
    uint32_t status = AuthorizeCommand(handle, compId, groupId, 0, varnel::kKindDeleteGroup);
    if (status == 0) status = LocalCall<216, DmiDeleteGroupFn>(handle, compId, groupId);
    Log(handle, kAuditDmiDeleteGroup, status, compId, groupId, 0, compName, groupName);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiAddRow(DmiHandle handle, DmiRowData* rowData) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // With a null rowData the call is authorised and logged with ids 0, and is still forwarded as
    // null when authorised.
    const DmiId compId = rowData != nullptr ? rowData->compId : 0;
    const DmiId groupId = rowData != nullptr ? rowData->groupId : 0;
    uint32_t status = AuthorizeCommand(handle, compId, groupId, 0, varnel::kKindAddRow);
    if (status == 0) status = LocalCall<217, DmiAddRowFn>(handle, rowData);
    Log(handle, kAuditDmiAddRow, status, compId, groupId, 0, nullptr, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiDeleteRow(DmiHandle handle, DmiRowData* rowData) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    const DmiId compId = rowData != nullptr ? rowData->compId : 0;
    const DmiId groupId = rowData != nullptr ? rowData->groupId : 0;
    uint32_t status = AuthorizeCommand(handle, compId, groupId, 0, varnel::kKindDeleteRow);
    if (status == 0) status = LocalCall<218, DmiDeleteRowFn>(handle, rowData);
    Log(handle, kAuditDmiDeleteRow, status, compId, groupId, 0, nullptr, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiGetAttribute(DmiHandle handle, DmiId compId, DmiId groupId,
                                       DmiId attribId, DmiAttributeValues* keyList,
                                       DmiDataUnion** value) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // Attribute reads are decided with all three ids, so rules scoped to a single attribute apply
    // here.
    uint32_t status = AuthorizeCommand(handle, compId, groupId, attribId, varnel::kKindGetAttribute);
    if (status == 0) {
      status = LocalCall<219, DmiGetAttributeFn>(handle, compId, groupId, attribId, keyList, value);
    }
    Log(handle, kAuditDmiGetAttribute, status, compId, groupId, attribId, nullptr, nullptr);
    return status;
  });
}

VARNEL_EXPORT uint32_t DmiSetAttribute(DmiHandle handle, DmiId compId, DmiId groupId,
                                       DmiId attribId, DmiAttributeValues* keyList,
                                       DmiSetMode setMode, DmiDataUnion* value) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    uint32_t status = AuthorizeCommand(handle, compId, groupId, attribId, varnel::kKindSetAttribute);
    if (status == 0) {
      // Ordinal 221, not 220: 220 is the get-multiple function served elsewhere.
      status = LocalCall<221, DmiSetAttributeFn>(handle, compId, groupId, attribId, keyList, setMode,
                                                 value);
    }
    Log(handle, kAuditDmiSetAttribute, status, compId, groupId, attribId, nullptr, nullptr);
    return status;
  });
}

namespace {

// Every value of every row must be settable by the caller (kind 2); the
// first that is not refuses the whole call, logged once with 526.
uint32_t AuthorizeSetMultiple(DmiHandle handle, const DmiMultiRowData* rowData) {
  // With security off, or no rows, the call is approved without reading roles, writing a trace or
  // logging.
  if (!varnel::State().securityOn || rowData == nullptr) return 0;
  // Roles are looked up once and reused for every value of every row.
  varnel::Roles roles = varnel::CallerRoles(handle);
  uint32_t result = 0;
  DmiId compId = 0, groupId = 0, attrId = 0;
  // The loop ends at the first nonzero result. Rows with no values are skipped and leave the ids
  // of the last checked row in place.
  for (uint32_t r = 0; result == 0 && rowData->list != nullptr && r < rowData->size; ++r) {
    const DmiRowData& row = rowData->list[r];
    if (row.values == nullptr || row.values->size == 0 || row.values->list == nullptr) continue;
    compId = row.compId;
    groupId = row.groupId;
    attrId = 0;
    std::string className;
    // One class lookup per row covers all its values. When the lookup fails, its status refuses
    // the call and the record's attrId stays 0.
    result = varnel::GetGroupClassName(compId, groupId, &className);
    for (uint32_t v = 0; result == 0 && v < row.values->size; ++v) {
      attrId = row.values->list[v].id;
      // Each value is decided as a single SetAttribute on its own id. Example: a row with values 3
      // and 5 where 5 is denied stops at 5 and logs compId, groupId and 5.
      result = varnel::DecideCommand(handle, varnel::kKindSetAttribute, compId, &className, attrId,
                                     &roles);
    }
  }
  if (result != 0) Log(handle, kAuditDmiSetMultiple, result, compId, groupId, attrId, nullptr, nullptr);
  // The trace is written for approvals as well as refusals.
  varnel::WriteSecurityTrace(varnel::kKindSetMultiple, handle, roles, result);
  return result;
}

}  // namespace

VARNEL_EXPORT uint32_t DmiSetMultiple(DmiHandle handle, DmiSetMode setMode,
                                      DmiMultiRowData* rowData) {
  return base::GuardedEntry<uint32_t>(DMIERR_OUT_OF_MEMORY, [&]() -> uint32_t {
    if (!Serving()) return DMIERR_SP_INACTIVE;
    // A refusal has already been logged inside AuthorizeSetMultiple and is returned as it is. An
    // approved call is forwarded to ordinal 222 and not logged here.
    const uint32_t refusal = AuthorizeSetMultiple(handle, rowData);
    if (refusal != 0) return refusal;
    return LocalCall<222, DmiSetMultipleFn>(handle, setMode, rowData);
  });
}
