// The interface between the mapper and its mapping plug-ins.
//
// A mapping plug-in is a shared library in the mapper's program directory
// whose file name ends in kMappingPluginSuffix and that exports
// kMappingPluginEntry with the type MifExecuteFn. It holds group records
// (MifGroupRecord) and answers the fourteen operations of MifOperationType
// on them; the mapper's mapping-DLL manager (mapper/core/dll_mgr.h) finds
// the plug-ins, keeps a table of their classes and forwards requests.
//
// Ownership: every record, text and id array that a plug-in hands out stays
// the plug-in's for as long as the library is loaded; callers copy what
// they keep and never free or change it (operations 9 and 10 are the
// plug-in's own way of changing an attribute text). A record's address is
// the handle the manager gives its callers.
//
// Layouts are the natural LP64 ones of the structs below (the plug-in and
// the mapper are one process); text is UTF-16, NUL-terminated, its lengths
// in bytes without the terminator. The (length, pointer) pairs that
// operations 2 and 5 write have the layouts of the data library's
// DmiString and DmiAttributeIds, so a caller may pass either.
//
// Thread-safety is the plug-in's: operations other than 9 and 10 only read;
// 9 and 10 must not run on a record while anything else uses it.
#ifndef INCLUDE_MAPPER_MAPPING_PLUGIN_H_
#define INCLUDE_MAPPER_MAPPING_PLUGIN_H_

#include <cstddef>
#include <cstdint>

// The mapper's result codes: success and the one failure every operation
// reports.
inline constexpr int32_t S_OK = 0;
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);

// The plug-in's one export, also ordinal 1 of its ordinal table.
inline constexpr const char kMappingPluginEntry[] = "SarnowProDllMgr_Execute";
inline constexpr uint32_t kMappingPluginEntryOrdinal = 1;
// Only files with this suffix are taken for plug-ins, so that the other
// libraries of the program directory are never loaded by the scan.
inline constexpr const char kMappingPluginSuffix[] = ".mapping.so";

// `op` is a MifOperationType; target, in and out as the table below says.
// Returns S_OK or E_FAIL.
using MifExecuteFn = int32_t (*)(uint32_t op, void* target, void* in, void* out);

// DO NOT CHANGE: the numbers are the interface.
//  op  target              in                   out
//   0  -                   -                    int32_t*: record count
//   1  class (char16_t*)   language or null/""  MifGroupRecord**: match or null
//   2  MifGroupRecord*     -                    MifCountedText*: definition
//   3  int32_t*: index     -                    MifGroupRecord**
//   4  MifGroupRecord*     uint32_t*: id        -
//   5  MifGroupRecord*     -                    MifIdList*: key ids
//   6  MifGroupRecord*     -                    int32_t*: attribute count
//   7  MifGroupRecord*     uint32_t*: id        uint32_t*: DmiDataType
//   8  MifGroupRecord*     uint32_t*: id        uint32_t*: DmiAccessMode
//   9  MifGroupRecord*     uint32_t*: id        -
//  10  MifGroupRecord*     uint32_t*: id        char16_t*: new attribute line
//  11  MifGroupRecord*     -                    -
//  12  -                   int32_t*: index      int32_t*: the index
//  13  -                   int32_t*: text id    const char16_t**: the text
enum MifOperationType : uint32_t {
  MifOpGetGroupCount = 0,
  MifOpKnownClass = 1,
  MifOpGetGroupDefinition = 2,
  MifOpGetGroupByIndex = 3,
  MifOpIsKey = 4,
  MifOpGetKeyIds = 5,
  MifOpGetAttributeCount = 6,
  MifOpGetAttributeDataType = 7,
  MifOpGetAttributeAccess = 8,
  MifOpPromoteAccess = 9,
  MifOpChangeValue = 10,
  MifOpOwnsGroup = 11,
  MifOpCheckIndex = 12,
  MifOpGetStringDefinition = 13,
};
inline constexpr uint32_t kMifOperationCount = 14;

// One attribute of a group record.
struct MifAttributeEntry {
  uint32_t id;
  uint32_t type;        // DmiDataType
  uint32_t access;      // DmiAccessMode: 1 read-only, 2 read-write, 3 write-only, 4 unsupported
  uint32_t textLength;  // bytes of `text` before its terminator
  char16_t* text;       // the attribute's MIF text; operations 9 and 10 rewrite it in place
};

// One group a plug-in answers for.
struct MifGroupRecord {
  const char16_t* language;    // DMI language string, "en|US|iso8859-1"
  uint32_t definitionLength;   // bytes of `definition`; with it a MifCountedText
  const char16_t* definition;  // the group's MIF text
  uint32_t nameLength;         // bytes of `name`
  const char16_t* name;        // the DMI group class string the record answers for
  uint32_t keyCount;           // with `keyIds` a MifIdList
  uint32_t* keyIds;
  uint32_t attributeCount;
  MifAttributeEntry* attributes;
};

// What operation 2 writes: the layout of DmiString.
struct MifCountedText {
  uint32_t length;
  const char16_t* text;
};
// What operation 5 writes: the layout of DmiAttributeIds.
struct MifIdList {
  uint32_t count;
  uint32_t* ids;
};

static_assert(sizeof(void*) == 8, "the plug-in interface is laid out for LP64");
static_assert(sizeof(MifAttributeEntry) == 24 && offsetof(MifAttributeEntry, text) == 16);
static_assert(sizeof(MifGroupRecord) == 72);
static_assert(offsetof(MifGroupRecord, definitionLength) == 8 &&
              offsetof(MifGroupRecord, definition) == 16 &&
              offsetof(MifGroupRecord, nameLength) == 24 && offsetof(MifGroupRecord, name) == 32 &&
              offsetof(MifGroupRecord, keyCount) == 40 && offsetof(MifGroupRecord, keyIds) == 48 &&
              offsetof(MifGroupRecord, attributeCount) == 56 &&
              offsetof(MifGroupRecord, attributes) == 64);
static_assert(sizeof(MifCountedText) == 16 && offsetof(MifCountedText, text) == 8);
static_assert(sizeof(MifIdList) == 16 && offsetof(MifIdList, ids) == 8);
// The record's pairs have the pair structs' layouts.
static_assert(offsetof(MifGroupRecord, definition) - offsetof(MifGroupRecord, definitionLength) ==
              offsetof(MifCountedText, text));
static_assert(offsetof(MifGroupRecord, keyIds) - offsetof(MifGroupRecord, keyCount) ==
              offsetof(MifIdList, ids));

#endif  // INCLUDE_MAPPER_MAPPING_PLUGIN_H_
