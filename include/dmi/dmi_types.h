// The DMI 2.0 records, lists, data union and memory descriptor as every
// DMI 2.0 library of the system passes them in memory, with the status
// codes of the data library.
//
// These are native in-process layouts (pointer-sized fields); none of them
// is ever written byte for byte into a file, a message or a wire format.
//
// Ownership: a record owns every string, octet string, timestamp and list
// it points to; a list owns its array and whatever its elements own. All
// of a tree is allocated through one `DmiMemDsc` and is freed through the
// same descriptor with the matching `DmiFree*` (dmi/dmi_records.h).
//
// Plain data, no behaviour: thread-safety is that of the memory holding
// them.
//
// Valid C11 as well as C++20: clients of the library may be written in C.
#ifndef DMI_DMI_TYPES_H_
#define DMI_DMI_TYPES_H_

#include <stdint.h>

#ifdef __cplusplus
#define DMI_STATIC_ASSERT(condition, text) static_assert(condition, text)
#define DMI_U32_ENUM(name) enum name : uint32_t
#else
#define DMI_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#define DMI_U32_ENUM(name) enum name
#endif

// Status codes of the data library (uint32_t). DO NOT CHANGE: the values
// are the system's.
#define DMIERR_NO_ERROR UINT32_C(0)
#define DMIERR_OUT_OF_MEMORY UINT32_C(516)
#define CLERR_BAD_DESCRIPTOR_SLOT UINT32_C(0x805)  // slot index 16 or more
#define CLERR_NO_THREAD_TABLE UINT32_C(0x806)      // no per-thread table storage
#define CLERR_NO_MORE_BLOCKS UINT32_C(0x807)       // end of a pool walk

// The tag of a `DmiDataUnion` value. DO NOT CHANGE.
DMI_U32_ENUM(DmiDataType) {
  kDmiTypeCounter = 1,
  kDmiTypeCounter64 = 2,
  kDmiTypeGauge = 3,
  kDmiTypeInteger = 5,
  kDmiTypeInteger64 = 6,
  kDmiTypeOctetString = 7,
  kDmiTypeDisplayString = 8,
  kDmiTypeDate = 11,
};
typedef enum DmiDataType DmiDataType;

// Access of an attribute. DO NOT CHANGE.
DMI_U32_ENUM(DmiAccessMode) {
  kDmiAccessReadOnly = 1,
  kDmiAccessReadWrite = 2,
  kDmiAccessWriteOnly = 3,
  kDmiAccessUnsupported = 4,
};
typedef enum DmiAccessMode DmiAccessMode;

// How a list, get or row request picks its first item. DO NOT CHANGE.
DMI_U32_ENUM(DmiRequestMode) {
  kDmiRequestUnique = 0,  // exactly the given id
  kDmiRequestFirst = 1,
  kDmiRequestNext = 2,  // the one after the given id
};
typedef enum DmiRequestMode DmiRequestMode;

// Every record by its bare name, in C too.
typedef struct DmiString DmiString;
typedef struct DmiOctetString DmiOctetString;
typedef struct DmiTimestamp DmiTimestamp;
typedef struct DmiDataUnion DmiDataUnion;
typedef struct DmiEnumInfo DmiEnumInfo;
typedef struct DmiAttributeInfo DmiAttributeInfo;
typedef struct DmiAttributeData DmiAttributeData;
typedef struct DmiGroupInfo DmiGroupInfo;
typedef struct DmiComponentInfo DmiComponentInfo;
typedef struct DmiFileDataInfo DmiFileDataInfo;
typedef struct DmiClassNameInfo DmiClassNameInfo;
typedef struct DmiRowRequest DmiRowRequest;
typedef struct DmiRowData DmiRowData;
typedef struct DmiNodeAddress DmiNodeAddress;
typedef struct DmiSecurityInfo DmiSecurityInfo;
typedef struct DmiAttributeIds DmiAttributeIds;
typedef struct DmiFileTypeList DmiFileTypeList;
typedef struct DmiStringList DmiStringList;
typedef struct DmiAttributeValues DmiAttributeValues;
typedef struct DmiEnumList DmiEnumList;
typedef struct DmiAttributeList DmiAttributeList;
typedef struct DmiGroupList DmiGroupList;
typedef struct DmiComponentList DmiComponentList;
typedef struct DmiFileDataList DmiFileDataList;
typedef struct DmiClassNameList DmiClassNameList;
typedef struct DmiMultiRowRequest DmiMultiRowRequest;
typedef struct DmiMultiRowData DmiMultiRowData;
typedef struct DmiMemDsc DmiMemDsc;

// A u32 boolean: 0 false, anything else true.
typedef uint32_t DmiBoolean;

// Counted text. `size` counts the terminator: length + 1 for single-byte
// text, 2 x length in code units + 2 for UCS-2 (char16_t) text. Size 0
// goes with a null body.
struct DmiString {
  uint32_t size;
  char* body;
};

// Counted bytes, no terminator.
struct DmiOctetString {
  uint32_t size;
  char* body;
};

// The 28-character DMI date "yyyymmddhhmmss.uuuuuu+ooo" plus three bytes
// of padding; no terminator.
struct DmiTimestamp {
  char year[4];
  char month[2];
  char day[2];
  char hour[2];
  char minutes[2];
  char seconds[2];
  char dot;
  char microSeconds[6];
  char plusOrMinus;
  char utcOffset[3];
  char padding[3];
};
DMI_STATIC_ASSERT(sizeof(DmiTimestamp) == 28, "a DMI date is 28 bytes");

// A value tagged with its `DmiDataType`, held in an 8-byte slot: a u32 for
// counter, gauge and integer; a 64-bit integer for counter64 and
// integer64; an owned pointer for octet string, display string and date.
// Any other tag carries no value.
struct DmiDataUnion {
  uint32_t type;  // DmiDataType
  union {
    uint32_t counter;
    uint64_t counter64;
    uint32_t gauge;
    int32_t integer;
    int64_t integer64;
    DmiOctetString* octetstring;
    DmiString* str;
    DmiTimestamp* date;
  } value;
};
DMI_STATIC_ASSERT(sizeof(((DmiDataUnion*)0)->value) == 8, "a value slot is 8 bytes");


struct DmiEnumInfo {
  DmiString* name;
  int32_t value;
};

struct DmiAttributeInfo {
  uint32_t id;
  DmiString* name;
  DmiString* pragma;
  DmiString* description;
  uint32_t storage;
  uint32_t access;  // DmiAccessMode
  uint32_t type;    // DmiDataType
  uint32_t maxSize;
  DmiEnumList* enumList;
};

struct DmiAttributeData {
  uint32_t id;
  DmiDataUnion data;
};

struct DmiGroupInfo {
  uint32_t id;
  DmiString* name;
  DmiString* pragma;
  DmiString* className;
  DmiString* description;
  DmiAttributeIds* keyList;
};

struct DmiComponentInfo {
  uint32_t id;
  DmiString* name;
  DmiString* pragma;
  DmiString* description;
  DmiBoolean exactMatch;
};

struct DmiFileDataInfo {
  uint32_t fileType;
  DmiOctetString* fileData;
};

struct DmiClassNameInfo {
  uint32_t id;  // a group id
  DmiString* className;
};

struct DmiRowRequest {
  uint32_t compId;
  uint32_t groupId;
  uint32_t requestMode;  // DmiRequestMode
  DmiAttributeValues* keyList;
  DmiAttributeIds* ids;  // null: every attribute
};

struct DmiRowData {
  uint32_t compId;
  uint32_t groupId;
  DmiString* className;
  DmiAttributeValues* keyList;
  DmiAttributeValues* values;
};

struct DmiNodeAddress {
  DmiString* address;
  DmiString* rpc;
  DmiString* transport;
};

// The security record of the secured interface. Only its two octet
// strings matter to the system; the other fields are carried as they are
// and nothing reads or writes them. 76 bytes when its pointers are 32-bit.
struct DmiSecurityInfo {
  uint32_t first;
  DmiOctetString* octets1;
  DmiOctetString* octets2;
  uint32_t rest[16];
};

// Lists: `size` elements held inline in the array `list`.
struct DmiAttributeIds {
  uint32_t size;
  uint32_t* list;
};
struct DmiFileTypeList {
  uint32_t size;
  uint32_t* list;
};
struct DmiStringList {
  uint32_t size;
  DmiString** list;  // each element owned; may be null
};
struct DmiAttributeValues {
  uint32_t size;
  DmiAttributeData* list;
};
struct DmiEnumList {
  uint32_t size;
  DmiEnumInfo* list;
};
struct DmiAttributeList {
  uint32_t size;
  DmiAttributeInfo* list;
};
struct DmiGroupList {
  uint32_t size;
  DmiGroupInfo* list;
};
struct DmiComponentList {
  uint32_t size;
  DmiComponentInfo* list;
};
struct DmiFileDataList {
  uint32_t size;
  DmiFileDataInfo* list;
};
struct DmiClassNameList {
  uint32_t size;
  DmiClassNameInfo* list;
};
struct DmiMultiRowRequest {
  uint32_t size;
  DmiRowRequest* list;
};
struct DmiMultiRowData {
  uint32_t size;
  DmiRowData* list;
};

// A memory descriptor: whose heap a record lives in.
//  alloc   returns at least `size` bytes or null, and writes its status;
//  free    releases what alloc returned and returns a status;
//  onError called once by DmiAlloc with alloc's status when alloc returned
//          null; may be null;
//  userData handed to alloc and free (a pool-backed descriptor's DmiPool).
typedef void* (*DmiAllocFunc)(uint32_t size, void* userData, uint32_t* status);
typedef uint32_t (*DmiFreeFunc)(void* p, void* userData);
typedef void (*DmiErrorFunc)(uint32_t status);
struct DmiMemDsc {
  DmiAllocFunc alloc;
  DmiFreeFunc free;
  DmiErrorFunc onError;
  void* userData;
};

// A pool of blocks freed as a whole; opaque to callers.
typedef struct DmiPool DmiPool;

#endif  // DMI_DMI_TYPES_H_
