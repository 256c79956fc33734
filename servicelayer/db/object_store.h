// The object store of the open database: the DMI data model of every
// installed component (one component record per installed language, its
// paths, enumerations, groups with key lists, attributes with values, and
// tables) as records that point at each other with DbRefs, strings in
// records of their own. Nothing is freed in place: an uninstall or a value
// change only relinks, and a shrink rebuilds the file. This module creates
// records and reads and writes their fields; object_lookup.h finds them.
// Layouts: db_records.h and docs/formats.md.
//
// "Component" in a call taking a component id means the variant that
// DbSelectComponentRef chooses for the current language.
//
// Ownership: record pointers point into the page cache and are valid only
// until the next database access (paged_file.h); callers copy what they
// keep. Names and values passed in are counted strings {u32 size, bytes}
// that the caller owns; the store copies them.
//
// Failures: creations return none when an argument is refused or a page
// access fails; whatever was allocated before stays in the file
// unreferenced.
//
// Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_DB_OBJECT_STORE_H_
#define SERVICELAYER_DB_OBJECT_STORE_H_

#include <cstdint>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_damage.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/paged_file.h"

// ---- Record access -----------------------------------------------------------

// True when a record of `size` bytes at `ref` lies inside an allocated page
// (1 up to the allocation page) and inside its page.
[[nodiscard]] inline bool DbRefInFile(OsFile handle, DbRef ref, uint32_t size) {
  if (ref.page == 0 || ref.offset > kPfPageSize || size > kPfPageSize - ref.offset) return false;
  DbRef at = PfGetAllocPointer(handle);
  return DbRefIsSet(at) && ref.page <= at.page;
}

// The record of `size` bytes at `ref` in the open database (mode as in
// PfGetRecord), or null for none, a reference outside the allocated pages
// or its page (noted as damage, db_damage.h), or a failed page access.
[[nodiscard]] inline uint8_t* DbGetRecord(DbRef ref, uint32_t size, int mode) {
  OsFile h = DbHandle();
  if (h == kOsInvalidFile) return nullptr;
  if (!DbRefInFile(h, ref, size)) {
    if (DbRefIsSet(ref)) DbNoteDamage(ref.page, "a reference or a length outside the page or the file");
    return nullptr;
  }
  return PfGetRecord(h, ref, size, mode);
}
// DbGetRecord(ref, size, kPfRead), null for none.
[[nodiscard]] const uint8_t* DbGetRecordIfRef(DbRef ref, uint32_t size);
// One field of a record. 1, or 0 (*out zero/none) when it cannot be read.
[[nodiscard]] int DbGetField16(DbRef record, uint32_t offset, uint16_t* out);
[[nodiscard]] int DbGetField32(DbRef record, uint32_t offset, uint32_t* out);
[[nodiscard]] int DbGetFieldRef(DbRef record, uint32_t offset, DbRef* out);
// Writes one field (the page becomes dirty). 1 or 0.
int DbSetField16(DbRef record, uint32_t offset, uint16_t value);
int DbSetField32(DbRef record, uint32_t offset, uint32_t value);
int DbSetFieldRef(DbRef record, uint32_t offset, DbRef value);
// The counted string at `ref` (its whole size + 4 bytes checked to lie in
// the page), or null.
[[nodiscard]] const uint8_t* DbGetString(DbRef ref);

// ---- Creation -------------------------------------------------------------------

// A counted-string record of size + 4 bytes; a size above 508 is refused.
[[nodiscard]] DbRef DbStoreString(const uint8_t* counted);
// A zero-filled record of `length` bytes (at least 14) with kind 0 and its
// name stored; a missing or empty name is refused.
[[nodiscard]] DbRef DbAllocNamedRecord(const uint8_t* name, uint16_t length);
// A component record with a new id (id 1 in own-component mode) entered
// in the directory.
[[nodiscard]] DbRef DbCreateComponent(const uint8_t* name);
// A path record appended to the component's path chain.
[[nodiscard]] DbRef DbCreatePath(uint32_t componentId, const uint8_t* name);
// An enumeration appended to the component's chain; with id 0 it belongs
// to no component.
[[nodiscard]] DbRef DbCreateEnum(uint32_t componentId, const uint8_t* name);
// An entry appended to the enumeration, with a value record of the
// enumeration's type: `value` holds the fixed-size bytes, or a counted
// string for the string types. Refused for a type without size.
[[nodiscard]] DbRef DbAddEnumEntry(DbRef enumRef, const uint8_t* name, const uint8_t* value);
// A group linked in ascending id order; id 0 and an id the component has
// are refused.
[[nodiscard]] DbRef DbCreateGroup(uint32_t componentId, uint32_t groupId, const uint8_t* name);
// The key list {count, then count ids} stored and referenced from the
// group; more than 127 keys are refused. Returns the key list's reference.
[[nodiscard]] DbRef DbSetGroupKeys(uint32_t componentId, uint32_t groupId, const uint32_t* keyList);
// An attribute linked in ascending id order into the group; zero ids and
// an attribute already created (since DbAttrIndexFree) or already on the
// chain are refused.
[[nodiscard]] DbRef DbCreateAttribute(uint32_t componentId, uint32_t groupId, uint32_t attributeId,
                                      const uint8_t* name);
// A value record, and a data record of dataSize bytes when dataSize is not
// 0 holding min(copyLength, dataSize) bytes of `data`. dataSize above 512 is
// refused.
[[nodiscard]] DbRef DbCreateValue(uint32_t type, uint32_t dataSize, uint32_t maxSize,
                                  uint32_t currentLength, uint32_t copyLength, const uint8_t* data);
// Gives the value a new data record of newDataSize bytes (none for 0) and
// the length newLength; the old data record stays behind unreferenced.
// 1, or 0 (nothing changed) for a size above 512 or a failed access.
[[nodiscard]] int DbUpdateValue(DbRef value, uint32_t newDataSize, uint32_t newLength);

// The fixed storage size of a DmiDataType: 4, 8 or 28; 0 for the strings
// (as long as the value); -1 for 0 and 0xFFFF0001 (no size).
[[nodiscard]] int32_t DbTypeSize(uint32_t type);

// The largest attribute (group) id not above `id` on the chain, 0 when
// there is none.
[[nodiscard]] uint32_t DbPrevAttributeId(uint32_t componentId, uint32_t groupId, uint32_t id);
[[nodiscard]] uint32_t DbPrevGroupId(uint32_t componentId, uint32_t id);

// Forgets the insertion memos (part of the lookup caches).
void DbCreateMemosClear();

#endif  // SERVICELAYER_DB_OBJECT_STORE_H_
