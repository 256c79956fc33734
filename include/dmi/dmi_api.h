// The DMI 2.0 management and instrumentation interface as every DMI 2.0
// library of the system passes it in memory: the handle, the set modes,
// the indication callback table, the instrumentation registration record,
// the statuses the client side adds, and the type of each management
// function (200 to 222), for callers that bind a library's functions by
// ordinal rather than by name.
//
// Records passed in are owned by the caller for the length of the call;
// records passed out are allocated through a memory descriptor of the data
// library (which one is the callee's rule: dmi/dmi_memory.h,
// dmi/local_api.h) and freed by the receiver with the matching DmiFree*.
//
// Plain declarations, no state. Valid C11 as well as C++20.
#ifndef DMI_DMI_API_H_
#define DMI_DMI_API_H_

#include <stdint.h>

#include "dmi/dmi_types.h"

// A DMI 2.0 handle: an opaque nonzero id that the library which issued it
// maps to its own record; 0 is never issued. Never an address.
typedef uint32_t DmiHandle;
typedef uint32_t DmiId;

// How DmiSetAttribute and DmiSetMultiple treat the values. DO NOT CHANGE.
typedef uint32_t DmiSetMode;
#ifdef __cplusplus
inline constexpr DmiSetMode kDmiSet = 0;
inline constexpr DmiSetMode kDmiReserve = 1;
inline constexpr DmiSetMode kDmiRelease = 2;
#else
enum { kDmiSet = 0, kDmiReserve = 1, kDmiRelease = 2 };
#endif

// DMI statuses the client side and its callers test (uint32_t). DO NOT
// CHANGE.
#define DMIERR_NO_ERROR_MORE_DATA UINT32_C(1)
#define DMIERR_DEFAULT_LANGUAGE_RETURNED UINT32_C(2)
#define DMIERR_ROW_NOT_FOUND UINT32_C(266)
#define DMIERR_ILL_FORMED_COMMAND UINT32_C(513)  // a required argument missing or malformed
#define DMIERR_ILLEGAL_HANDLE UINT32_C(515)
#define DMIERR_SP_INACTIVE UINT32_C(529)

// Private statuses of the DMI 2.0 client front end and its transports
// (0x804 and 0x80A unused; 0x805 to 0x807 are the data library's).
#define CLERR_NO_TRANSPORT UINT32_C(0x800)       // no transport is configured
#define CLERR_MODULE_NOT_LOADED UINT32_C(0x801)  // the module cannot be loaded
#define CLERR_BAD_TRANSPORT UINT32_C(0x802)      // no MipGetInfo, or a version above 2.2
#define CLERR_BAD_NODE UINT32_C(0x803)      // node or name missing, or no such transport
#define CLERR_NOT_PROVIDED UINT32_C(0x808)  // empty slot, or a secure transport needed
#define CLERR_ALREADY_LISTENING UINT32_C(0x809)  // listening already started there
#define CLERR_NOT_INITIALIZED UINT32_C(0x80B)    // no transport list or handle table

// The eight indication functions of a management application, in this
// order; a null slot ignores that indication. Record arguments belong to
// the caller for the length of the call.
typedef uint32_t (*DmiDeliverEventFn)(DmiHandle handle, DmiNodeAddress* sender,
                                       DmiString* language, DmiId compId, DmiTimestamp* timestamp,
                                       DmiMultiRowData* rowData);
typedef uint32_t (*DmiComponentAddedFn)(DmiHandle handle, DmiNodeAddress* sender,
                                         DmiComponentInfo* info);
typedef uint32_t (*DmiComponentDeletedFn)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId);
typedef uint32_t (*DmiLanguageAddedFn)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                        DmiString* language);
typedef uint32_t (*DmiLanguageDeletedFn)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                          DmiString* language);
typedef uint32_t (*DmiGroupAddedFn)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                     DmiGroupInfo* info);
typedef uint32_t (*DmiGroupDeletedFn)(DmiHandle handle, DmiNodeAddress* sender, DmiId compId,
                                       DmiId groupId);
typedef uint32_t (*DmiSubscriptionNoticeFn)(DmiHandle handle, DmiNodeAddress* sender,
                                             DmiBoolean expired, DmiRowData* rowData);

typedef struct DmiIndicationCallbacks {
  DmiDeliverEventFn deliverEvent;
  DmiComponentAddedFn componentAdded;
  DmiComponentDeletedFn componentDeleted;
  DmiLanguageAddedFn languageAdded;
  DmiLanguageDeletedFn languageDeleted;
  DmiGroupAddedFn groupAdded;
  DmiGroupDeletedFn groupDeleted;
  DmiSubscriptionNoticeFn subscriptionNotice;
} DmiIndicationCallbacks;
#ifdef __cplusplus
inline constexpr uint32_t kDmiIndicationCount = 8;
#else
enum { kDmiIndicationCount = 8 };
#endif

// Component instrumentation: the seven callbacks the service provider
// calls, and the registration record handed to DmiRegisterCi. A get makes
// a new DmiAttributeData (the caller frees it through the process's default
// memory descriptor); a set reads the value from the record it is given.
typedef uint32_t (*CiGetAttributeFn)(DmiId compId, DmiId groupId, DmiId attribId,
                                      DmiString* language, DmiAttributeValues* keyList,
                                      DmiAttributeData** data);
typedef uint32_t (*CiReserveAttributeFn)(DmiId compId, DmiId groupId, DmiId attribId,
                                          DmiString* language, DmiAttributeValues* keyList);
typedef uint32_t (*CiSetAttributeFn)(DmiId compId, DmiId groupId, DmiId attribId,
                                      DmiString* language, DmiAttributeValues* keyList,
                                      DmiAttributeData* data);
typedef uint32_t (*CiRowFn)(DmiRowData* rowData);

// {count, count pairs}; attribute 0 stands for every attribute of the group.
typedef struct DmiAccessData {
  DmiId groupId;
  DmiId attributeId;
} DmiAccessData;
typedef struct DmiAccessDataList {
  uint32_t size;
  DmiAccessData* list;
} DmiAccessDataList;

typedef struct DmiRegisterInfo {
  DmiId compId;
  CiGetAttributeFn getAttribute;
  CiGetAttributeFn getNextAttribute;
  CiReserveAttributeFn reserveAttribute;
  CiReserveAttributeFn releaseAttribute;
  CiSetAttributeFn setAttribute;
  CiRowFn addRow;
  CiRowFn deleteRow;
  DmiAccessDataList* accessData;
} DmiRegisterInfo;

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
typedef uint32_t (*DmiRegisterFn)(DmiHandle* handle);
typedef uint32_t (*DmiUnregisterFn)(DmiHandle handle);
#define DMI_DECLARE_FN_TYPE_(ordinal, name, params, args) \
  typedef uint32_t(*name##Fn) DMI_WITH_HANDLE(params);
DMI_MANAGEMENT_FUNCTIONS(DMI_DECLARE_FN_TYPE_)
#undef DMI_DECLARE_FN_TYPE_

#endif  // DMI_DMI_API_H_
