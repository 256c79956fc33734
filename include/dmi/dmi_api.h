// The DMI 2.0 management and instrumentation interface as every DMI 2.0
// library of the system passes it in memory: the handle, the set modes,
// the indication callback table, the instrumentation registration record,
// the statuses the client side adds, and the type of each management
// function (200 to 222), for callers that bind a library's functions by
// ordinal rather than by name.
//
// Records passed in are owned by the caller for the length of the call;
// records passed out are allocated through a memory descriptor of the data
// library (which one is the callee's rule: datatypes/dmi_memory.h,
// dmi/local_api.h) and freed by the receiver with the matching DmiFree*.
//
// Plain declarations, no state.
#ifndef DMI_DMI_API_H_
#define DMI_DMI_API_H_

#include <cstdint>

#include "datatypes/dmi_types.h"

// A DMI 2.0 handle: an opaque nonzero id that the library which issued it
// maps to its own record; 0 is never issued. Never an address.
using DmiHandle = uint32_t;
using DmiId = uint32_t;

// How DmiSetAttribute and DmiSetMultiple treat the values. DO NOT CHANGE.
using DmiSetMode = uint32_t;
inline constexpr DmiSetMode kDmiSet = 0;
inline constexpr DmiSetMode kDmiReserve = 1;
inline constexpr DmiSetMode kDmiRelease = 2;

// DMI statuses the client side and its callers test. DO NOT CHANGE.
inline constexpr uint32_t DMIERR_NO_ERROR_MORE_DATA = 1;
inline constexpr uint32_t DMIERR_DEFAULT_LANGUAGE_RETURNED = 2;
inline constexpr uint32_t DMIERR_ROW_NOT_FOUND = 266;
inline constexpr uint32_t DMIERR_ILLEGAL_HANDLE = 515;
inline constexpr uint32_t DMIERR_SP_INACTIVE = 529;

// Private statuses of the DMI 2.0 client front end and its transports
// (0x804 and 0x80A unused; 0x805 to 0x807 are the data library's).
inline constexpr uint32_t CLERR_NO_TRANSPORT = 0x800;       // no transport is configured
inline constexpr uint32_t CLERR_MODULE_NOT_LOADED = 0x801;  // the module cannot be loaded
inline constexpr uint32_t CLERR_BAD_TRANSPORT = 0x802;      // no MipGetInfo, or a version above 2.2
inline constexpr uint32_t CLERR_BAD_NODE = 0x803;      // node or name missing, or no such transport
inline constexpr uint32_t CLERR_NOT_PROVIDED = 0x808;  // empty slot, or a secure transport needed
inline constexpr uint32_t CLERR_ALREADY_LISTENING = 0x809;  // listening already started there
inline constexpr uint32_t CLERR_NOT_INITIALIZED = 0x80B;    // no transport list or handle table

// The eight indication functions of a management application, in this
// order; a null slot ignores that indication. Record arguments belong to
// the caller for the length of the call.
using DmiDeliverEventFn = uint32_t (*)(DmiHandle handle, DmiNodeAddress* sender,
                                       DmiString* language, DmiId compId, DmiTimestamp* timestamp,
                                       DmiMultiRowData* rowData);
using DmiComponentAddedFn = uint32_t (*)(DmiHandle handle, DmiNodeAddress* sender,
                                         DmiComponentInfo* info);
using DmiComponentDeletedFn = uint32_t (*)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId);
using DmiLanguageAddedFn = uint32_t (*)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                        DmiString* language);
using DmiLanguageDeletedFn = uint32_t (*)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                          DmiString* language);
using DmiGroupAddedFn = uint32_t (*)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                     DmiGroupInfo* info);
using DmiGroupDeletedFn = uint32_t (*)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                       DmiId groupId);
using DmiSubscriptionNoticeFn = uint32_t (*)(DmiHandle handle, DmiNodeAddress* sender,
                                             DmiBoolean expired, DmiRowData* rowData);

struct DmiIndicationCallbacks {
  DmiDeliverEventFn deliverEvent;
  DmiComponentAddedFn componentAdded;
  DmiComponentDeletedFn componentDeleted;
  DmiLanguageAddedFn languageAdded;
  DmiLanguageDeletedFn languageDeleted;
  DmiGroupAddedFn groupAdded;
  DmiGroupDeletedFn groupDeleted;
  DmiSubscriptionNoticeFn subscriptionNotice;
};
inline constexpr uint32_t kDmiIndicationCount = 8;

// Component instrumentation: the seven callbacks the service provider
// calls, and the registration record handed to DmiRegisterCi. A get makes
// a new DmiAttributeData (the caller frees it through the process's default
// memory descriptor); a set reads the value from the record it is given.
using CiGetAttributeFn = uint32_t (*)(DmiId compId, DmiId groupId, DmiId attribId,
                                      DmiString* language, DmiAttributeValues* keyList,
                                      DmiAttributeData** data);
using CiReserveAttributeFn = uint32_t (*)(DmiId compId, DmiId groupId, DmiId attribId,
                                          DmiString* language, DmiAttributeValues* keyList);
using CiSetAttributeFn = uint32_t (*)(DmiId compId, DmiId groupId, DmiId attribId,
                                      DmiString* language, DmiAttributeValues* keyList,
                                      DmiAttributeData* data);
using CiRowFn = uint32_t (*)(DmiRowData* rowData);

// {count, count pairs}; attribute 0 stands for every attribute of the group.
struct DmiAccessData {
  DmiId groupId;
  DmiId attributeId;
};
struct DmiAccessDataList {
  uint32_t size;
  DmiAccessData* list;
};

struct DmiRegisterInfo {
  DmiId compId;
  CiGetAttributeFn getAttribute;
  CiGetAttributeFn getNextAttribute;
  CiReserveAttributeFn reserveAttribute;
  CiReserveAttributeFn releaseAttribute;
  CiSetAttributeFn setAttribute;
  CiRowFn addRow;
  CiRowFn deleteRow;
  DmiAccessDataList* accessData;
};

// The management functions 202 to 222, in ordinal order, each returning a
// DMI status: X(ordinal, name, (parameters after the handle), (their names)).
#define DMI_MANAGEMENT_FUNCTIONS(X)                                                              \
  X(202, DmiGetVersion,                                                                          \
    (DmiString * *dmiSpecLevel, DmiString * *description, DmiFileTypeList * *fileTypes),         \
    (dmiSpecLevel, description, fileTypes))                                                      \
  X(203, DmiGetConfig, (DmiString * *language), (language))                                      \
  X(204, DmiSetConfig, (DmiString * language), (language))                                       \
  X(205, DmiListComponents,                                                                      \
    (uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma, DmiBoolean getDescription,   \
     DmiId compId, DmiComponentList * *reply),                                                   \
    (requestMode, maxCount, getPragma, getDescription, compId, reply))                           \
  X(206, DmiListComponentsByClass,                                                               \
    (uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma, DmiBoolean getDescription,   \
     DmiId compId, DmiString * className, DmiAttributeValues * keyList,                          \
     DmiComponentList * *reply),                                                                 \
    (requestMode, maxCount, getPragma, getDescription, compId, className, keyList, reply))       \
  X(207, DmiListLanguages, (uint32_t maxCount, DmiId compId, DmiStringList * *reply),            \
    (maxCount, compId, reply))                                                                   \
  X(208, DmiListClassNames, (uint32_t maxCount, DmiId compId, DmiClassNameList * *reply),        \
    (maxCount, compId, reply))                                                                   \
  X(209, DmiListGroups,                                                                          \
    (uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma, DmiBoolean getDescription,   \
     DmiId compId, DmiId groupId, DmiGroupList * *reply),                                        \
    (requestMode, maxCount, getPragma, getDescription, compId, groupId, reply))                  \
  X(210, DmiListAttributes,                                                                      \
    (uint32_t requestMode, uint32_t maxCount, DmiBoolean getPragma, DmiBoolean getDescription,   \
     DmiId compId, DmiId groupId, DmiId attribId, DmiAttributeList * *reply),                    \
    (requestMode, maxCount, getPragma, getDescription, compId, groupId, attribId, reply))        \
  X(211, DmiAddComponent, (DmiFileDataList * fileData, DmiId * compId, DmiStringList * *errors), \
    (fileData, compId, errors))                                                                  \
  X(212, DmiAddLanguage, (DmiFileDataList * fileData, DmiId compId, DmiStringList * *errors),    \
    (fileData, compId, errors))                                                                  \
  X(213, DmiAddGroup,                                                                            \
    (DmiFileDataList * fileData, DmiId compId, DmiId * groupId, DmiStringList * *errors),        \
    (fileData, compId, groupId, errors))                                                         \
  X(214, DmiDeleteComponent, (DmiId compId), (compId))                                           \
  X(215, DmiDeleteLanguage, (DmiString * language, DmiId compId), (language, compId))            \
  X(216, DmiDeleteGroup, (DmiId compId, DmiId groupId), (compId, groupId))                       \
  X(217, DmiAddRow, (DmiRowData * rowData), (rowData))                                           \
  X(218, DmiDeleteRow, (DmiRowData * rowData), (rowData))                                        \
  X(219, DmiGetAttribute,                                                                        \
    (DmiId compId, DmiId groupId, DmiId attribId, DmiAttributeValues * keyList,                  \
     DmiDataUnion * *value),                                                                     \
    (compId, groupId, attribId, keyList, value))                                                 \
  X(220, DmiGetMultiple, (DmiMultiRowRequest * request, DmiMultiRowData * *rowData),             \
    (request, rowData))                                                                          \
  X(221, DmiSetAttribute,                                                                        \
    (DmiId compId, DmiId groupId, DmiId attribId, DmiAttributeValues * keyList,                  \
     DmiSetMode setMode, DmiDataUnion * value),                                                  \
    (compId, groupId, attribId, keyList, setMode, value))                                        \
  X(222, DmiSetMultiple, (DmiSetMode setMode, DmiMultiRowData * rowData), (setMode, rowData))

// The parameter list of a management function, handle first.
#define DMI_WITH_HANDLE_(...) (DmiHandle handle, __VA_ARGS__)
#define DMI_WITH_HANDLE(params) DMI_WITH_HANDLE_ params

// Function types: DmiRegisterFn, DmiUnregisterFn, DmiGetVersionFn, ...
using DmiRegisterFn = uint32_t (*)(DmiHandle* handle);
using DmiUnregisterFn = uint32_t (*)(DmiHandle handle);
#define DMI_DECLARE_FN_TYPE_(ordinal, name, params, args) \
  using name##Fn = uint32_t(*) DMI_WITH_HANDLE(params);
DMI_MANAGEMENT_FUNCTIONS(DMI_DECLARE_FN_TYPE_)
#undef DMI_DECLARE_FN_TYPE_

#endif  // DMI_DMI_API_H_
