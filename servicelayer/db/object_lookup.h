// Lookups of the object store: components through the variant that
// matches the current language, groups, attributes, paths, enumerations
// and strings; the resolution of a command's target; comparisons of group
// definitions; and the small process-wide caches that keep chain walks
// short (a 100-entry attribute ring, a 10-entry group ring, the attribute
// index of the creations).
//
// Ownership: record and string pointers point into the page cache and are
// valid only until the next database access; callers copy what they keep.
// Walks over on-disk links are bounded by the file's record capacity, so a
// damaged chain (a cycle, a link out of the file) ends as "not found".
//
// Failures: lookups return null or none on any failed page access;
// statuses are set only by DbResolve, DbUnlinkComponent and DbUnlinkGroup.
//
// Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_DB_OBJECT_LOOKUP_H_
#define SERVICELAYER_DB_OBJECT_LOOKUP_H_

#include <cstdint>

#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/memory.h"

inline constexpr uint32_t kDbAttrRingSize = 100;
inline constexpr uint32_t kDbGroupRingSize = 10;

// ---- Language variants -----------------------------------------------------------
[[nodiscard]] DbRef DbSelectComponentRef(uint32_t componentId);
[[nodiscard]] const uint8_t* DbFindComponent(uint32_t componentId);
[[nodiscard]] int32_t DbCountLanguages(uint32_t componentId);
[[nodiscard]] DbRef DbGetFirstVariantLanguageRef(uint32_t componentId);
// 1 with *out = the variant whose language equals the given string without
// regard to case (none when none has it); 0 on a read failure.
[[nodiscard]] int DbFindLanguageVariant(uint32_t componentId, DbRef languageRef, DbRef* out);
// 0; 5 none given; 537 the first variant; 6 unreadable; 2 not on the chain
// or a failed write.
uint32_t DbUnlinkComponent(DbRef variant);
// The selected variant of the smallest installed id above `componentId`,
// or null (also for id 0xFFFFFFFF). *foundId, when given, gets its id.
[[nodiscard]] const uint8_t* DbNextComponent(uint32_t componentId, uint32_t* foundId = nullptr);
[[nodiscard]] uint32_t DbGetHighestComponentId();

// ---- Component fields ------------------------------------------------------------
[[nodiscard]] const uint8_t* DbGetComponentDescription(uint32_t componentId);
[[nodiscard]] const uint8_t* DbGetComponentLanguage(uint32_t componentId);
[[nodiscard]] const uint8_t* DbGetComponentPragma(uint32_t componentId);
// For a component record in hand (kDbCompSize bytes, copied by the caller
// if it must survive: these read the database).
[[nodiscard]] const uint8_t* DbGetComponentDescriptionOf(const uint8_t* component);
[[nodiscard]] const uint8_t* DbGetComponentLanguageOf(const uint8_t* component);
// The name string of any named record in hand.
[[nodiscard]] const uint8_t* DbGetName(const uint8_t* record);

// ---- Paths -------------------------------------------------------------------------
[[nodiscard]] DbRef DbFirstPath(uint32_t componentId);
[[nodiscard]] DbRef DbNextPathRef(DbRef path);
[[nodiscard]] int32_t DbCountDistinctPaths(uint32_t componentId);
[[nodiscard]] int32_t DbCountPathEntries(DbRef path);

// ---- Groups --------------------------------------------------------------------------
[[nodiscard]] DbRef DbFirstGroupRef(uint32_t componentId);
[[nodiscard]] DbRef DbNextGroupRef(DbRef group);
[[nodiscard]] int32_t DbCountGroups(uint32_t componentId);
[[nodiscard]] DbRef DbFindGroupRef(uint32_t componentId, uint32_t groupId);
[[nodiscard]] const uint8_t* DbFindGroup(uint32_t componentId, uint32_t groupId);
[[nodiscard]] int DbGroupExists(uint32_t componentId, uint32_t groupId);
// 1 with *out the smallest unused id from 1 on; 0 on a read failure.
int DbLowestFreeGroupId(uint32_t componentId, uint32_t* out);
[[nodiscard]] const uint8_t* DbNextGroup(uint32_t componentId, uint32_t groupId);
[[nodiscard]] const uint8_t* DbScanNextGroup(uint32_t componentId, uint32_t groupId);
[[nodiscard]] const uint8_t* DbGetGroupClass(uint32_t componentId, uint32_t groupId);
[[nodiscard]] const uint8_t* DbGetGroupDescription(uint32_t componentId, uint32_t groupId);
[[nodiscard]] const uint8_t* DbGetGroupPragma(uint32_t componentId, uint32_t groupId);
[[nodiscard]] const uint8_t* DbGetGroupKeys(uint32_t componentId, uint32_t groupId);
// 0; 1 not on the chain; 2 read or write failed; 5 no reference or no
// variant; 6 no component id.
uint32_t DbUnlinkGroup(uint32_t componentId, DbRef group);

// ---- Attributes ----------------------------------------------------------------------
[[nodiscard]] DbRef DbFirstAttributeRef(uint32_t componentId, uint32_t groupId);
[[nodiscard]] DbRef DbNextAttributeRef(DbRef attribute);
[[nodiscard]] int32_t DbCountAttributes(uint32_t componentId, uint32_t groupId);
[[nodiscard]] const uint8_t* DbFindAttribute(uint32_t componentId, uint32_t groupId,
                                             uint32_t attributeId);
[[nodiscard]] DbRef DbFindAttributeRef(uint32_t componentId, uint32_t groupId, uint32_t attributeId);
[[nodiscard]] const uint8_t* DbNextAttribute(uint32_t componentId, uint32_t groupId,
                                             uint32_t attributeId);
[[nodiscard]] const uint8_t* DbScanNextAttribute(uint32_t componentId, uint32_t groupId,
                                                 uint32_t attributeId);
[[nodiscard]] const uint8_t* DbGetAttributeName(const uint8_t* attribute);
// The value record (kDbValueSize bytes) of an attribute record in hand.
[[nodiscard]] uint8_t* DbGetAttributeValue(const uint8_t* attribute, int mode);
// The data record (its data size) of a value record in hand.
[[nodiscard]] uint8_t* DbGetValueData(const uint8_t* value, int mode);
[[nodiscard]] const uint8_t* DbGetAttributeDescription(uint32_t componentId, uint32_t groupId,
                                                       uint32_t attributeId);
[[nodiscard]] const uint8_t* DbGetAttributePragma(uint32_t componentId, uint32_t groupId,
                                                  uint32_t attributeId);
[[nodiscard]] int32_t DbGetAttrEnumCount(const uint8_t* attribute);
[[nodiscard]] DbRef DbFirstAttrEnumEntry(const uint8_t* attribute);
[[nodiscard]] DbRef DbNextEnumEntry(DbRef entry);
[[nodiscard]] DbRef DbFindEnum(uint32_t componentId, const uint8_t* name);

// ---- Resolution ------------------------------------------------------------------------
inline constexpr int kDbResolveExact = 0;
inline constexpr int kDbResolveNext = 2;
inline constexpr int kDbLevelComponent = 1;
inline constexpr int kDbLevelGroup = 2;
inline constexpr int kDbLevelAttribute = 3;
// The record at `level`, or null with *status 0x102, 0x104 or 0x100.
[[nodiscard]] const uint8_t* DbResolve(int mode, int level, uint32_t componentId, uint32_t groupId,
                                       uint32_t attributeId, uint32_t* status);

// ---- Comparisons and helpers ---------------------------------------------------------------
// 0 a same-class group of A has another definition; 1 none has G's class;
// 2 same class and definition under another id; 3 same id too.
[[nodiscard]] int DbCompareGroupDefs(uint32_t componentA, uint32_t componentB, DbRef group);
[[nodiscard]] int DbCompareAttributeLists(uint32_t componentA, uint32_t groupA, uint32_t componentB,
                                          uint32_t groupB);
[[nodiscard]] int DbKeyListContains(DbRef keyList, uint32_t attributeId);
[[nodiscard]] int DbPtrArrayContains(const CountedPointerArray* array, const void* value);
// 0 when both have the same size and bytes.
[[nodiscard]] int DbStringsEqual(const uint8_t* a, const uint8_t* b);
// Copies size + 4 bytes. REQUIRES: `destination` holds them.
void DbCopyString(uint8_t* destination, const uint8_t* counted);

// ---- Caches ------------------------------------------------------------------------------
void DbAttrCacheClear();
void DbGroupCacheClear();
void DbAttrIndexFree();
// 1 when the attribute is in the index (created since DbAttrIndexFree).
[[nodiscard]] int DbAttrIndexHas(uint32_t componentId, DbRef variant, uint32_t groupId,
                                 uint32_t attributeId);
void DbAttrIndexAdd(uint32_t componentId, DbRef variant, uint32_t groupId, uint32_t attributeId);
void DbResetCaches();
[[nodiscard]] int DbClearSlot(uint32_t componentId);
// 0 or 525.
uint32_t DbDropComponent(uint32_t componentId);

#endif  // SERVICELAYER_DB_OBJECT_LOOKUP_H_
