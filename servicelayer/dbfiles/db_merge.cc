/*
 * Merges a component that was loaded under a temporary id into an installed one by relinking
 * records rather than copying them. Path, table and enumeration chains are appended to the target
 * variant's, a group is inserted in ascending id order, and a whole variant is hung at the end of
 * the variant chain. Each public merge checks first, relinks last, and then empties the temporary
 * slot and resets caches whatever the result. Every chain walk is bounded by DbChainLimit, so a
 * cyclic chain gives an error instead of a hang.
 */
#include "servicelayer/dbfiles/db_merge.h"

#include <cstring>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_directory.h"
#include "servicelayer/db/db_lang_switch.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/platform/os_file.h"
#include "servicelayer/platform/os_locks.h"

namespace {

// Returns `result` so that a caller can report and set its result code in one assignment.
uint32_t mifError(uint16_t code, uint32_t result) {
  MifErrReport(kMifNoPos, kMifNoPos, code);
  return result;
}

// The last record of the chain starting at `first` (linked through +next),
// or none when the chain is damaged.
DbRef slDbChainEnd(DbRef first, uint32_t nextOffset) {
  // When the limit runs out before a record with an unset next is reached, the chain is treated as
  // damaged.
  uint32_t limit = DbChainLimit(DbHandle());
  DbRef cur = first;
  while (limit-- > 0) {
    DbRef next;
    if (!DbGetFieldRef(cur, nextOffset, &next)) return kDbRefNone;
    if (!DbRefIsSet(next)) return cur;
    cur = next;
  }
  return kDbRefNone;
}

// Appends the temporary variant's chain at `headOffset` to the end of the
// existing variant's.
uint32_t slDbAppendChain(DbRef existing, DbRef temporary, uint32_t headOffset, uint32_t nextOffset) {
  // Reading the record first tells an unreadable variant (0x102) apart from a failed field access
  // (525).
  if (DbGetRecord(existing, kDbCompSize, kPfRead) == nullptr) return kDbErrComponentNotFound;
  DbRef moved;
  DbRef first;
  if (!DbGetFieldRef(temporary, headOffset, &moved) || !DbGetFieldRef(existing, headOffset, &first))
    return kSlErrFileError;
  // An empty temporary chain needs no relinking, and an empty existing chain simply takes the
  // moved chain as its head.
  if (!DbRefIsSet(moved)) return kDbOk;
  if (!DbRefIsSet(first)) return DbSetFieldRef(existing, headOffset, moved) ? kDbOk : kSlErrFileError;
  DbRef last = slDbChainEnd(first, nextOffset);
  if (!DbRefIsSet(last)) return kSlErrFileError;
  return DbSetFieldRef(last, nextOffset, moved) ? kDbOk : kSlErrFileError;
}

// Copies the counted string at `ref` (at most 508 bytes of text).
bool slDbCopyString(DbRef ref, uint8_t* out) {
  const uint8_t* s = DbGetString(ref);
  if (s == nullptr) return false;
  DbCopyString(out, s);
  return true;
}

// Links the temporary variant at the end of the existing component's
// variant chain and gives it the existing id.
uint32_t slDbLinkVariant(uint32_t temporaryId, uint32_t existingId) {
  DbRef moved = DbGetComponentRef(temporaryId);
  DbRef last = slDbChainEnd(DbSelectComponentRef(existingId), kDbCompNextVariant);
  if (!DbRefIsSet(moved) || !DbRefIsSet(last) || !DbSetFieldRef(last, kDbCompNextVariant, moved))
    return kSlErrFileError;
  // When the id cannot be set, the link is cut again so that the existing chain does not end at a
  // variant still carrying the temporary id.
  if (DbSetField32(moved, kDbRecId, existingId)) return kDbOk;
  (void)DbSetFieldRef(last, kDbCompNextVariant, kDbRefNone);
  return kSlErrFileError;
}

}  // namespace

uint32_t DbSetRecordId(DbRef record, uint32_t id) {
  return DbSetField32(record, kDbRecId, id) ? kDbOk : kSlErrFileError;
}

uint32_t DbMovePaths(DbRef existingVariant, DbRef temporaryVariant) {
  return slDbAppendChain(existingVariant, temporaryVariant, kDbCompFirstPath, kDbPathNext);
}

uint32_t DbMoveTables(DbRef existingVariant, DbRef temporaryVariant) {
  return slDbAppendChain(existingVariant, temporaryVariant, kDbCompFirstTable, kDbTableNext);
}

uint32_t DbMoveEnums(DbRef existingVariant, DbRef temporaryVariant) {
  return slDbAppendChain(existingVariant, temporaryVariant, kDbCompFirstEnum, kDbEnumNext);
}

uint32_t DbLinkGroup(DbRef variant, DbRef group, uint32_t groupId) {
  if (DbGetRecord(variant, kDbCompSize, kPfRead) == nullptr) return kDbErrComponentNotFound;
  DbRef prev;
  DbRef cur;
  if (!DbGetFieldRef(variant, kDbCompFirstGroup, &cur)) return kSlErrFileError;
  uint32_t limit = DbChainLimit(DbHandle());
  // Stops at the first group with a higher id, so a group with an equal id goes after it. With ids
  // 1, 3 and 5 and groupId 4, the walk ends with prev at 3 and cur at 5.
  while (DbRefIsSet(cur)) {
    uint32_t id = 0;
    if (limit-- == 0 || !DbGetField32(cur, kDbRecId, &id)) return kSlErrFileError;
    if (id > groupId) break;
    prev = cur;
    if (!DbGetFieldRef(cur, kDbGroupNext, &cur)) return kSlErrFileError;
  }
  // The new group's next is set before anything points to it, so the group is never reachable with
  // a stale next.
  if (!DbSetFieldRef(group, kDbGroupNext, cur)) return kSlErrFileError;
  bool linked = DbRefIsSet(prev) ? DbSetFieldRef(prev, kDbGroupNext, group)
                                 : DbSetFieldRef(variant, kDbCompFirstGroup, group);
  return linked ? kDbOk : kSlErrFileError;
}

uint32_t DbAddLanguageVariant(uint32_t temporaryId, uint32_t existingId, uint8_t* languageBuffer) {
  OsAssertGlobalLockHeld();
  uint32_t rc = kDbOk;
  if (DbCountGroups(temporaryId) != DbCountGroups(existingId)) {
    rc = mifError(kMifErrLanguageGroupCount, kSlErrBadMifFile);
  }
  if (rc == kDbOk) {
    uint32_t limit = DbChainLimit(DbHandle());
    // Stops at the first failure. Only a comparison result of 3 counts as a matching group.
    for (DbRef g = DbFirstGroupRef(temporaryId); DbRefIsSet(g) && rc == kDbOk; g = DbNextGroupRef(g)) {
      if (limit-- == 0) rc = kSlErrFileError;
      else if (DbCompareGroupDefs(existingId, temporaryId, g) != 3)
        rc = mifError(kMifErrGroupMismatch, kSlErrBadMifFile);
    }
  }
  uint8_t language[kDbStringHeader + kDbStringMaxSize] = {};
  if (rc == kDbOk && !slDbCopyString(DbGetFirstVariantLanguageRef(temporaryId), language))
    rc = kSlErrFileError;
  if (rc == kDbOk) {
    DbRef found;
    // A false return is a page failure. A set `found` means the language is already installed.
    if (!DbFindLanguageVariant(existingId, DbGetFirstVariantLanguageRef(temporaryId), &found))
      rc = kSlErrFileError;
    else if (DbRefIsSet(found))
      rc = mifError(kMifErrLanguageInstalled, kSlErrBadMifFile);
  }
  if (rc == kDbOk && languageBuffer != nullptr) {
    // The size is clipped to the buffer's text: a 20-byte language gives n = 16. The memset leaves
    // the unused text bytes zero.
    uint32_t n = bytes::Get32(language);
    if (n > kDbLanguageBufferText) n = kDbLanguageBufferText;
    std::memset(languageBuffer, 0, kDbLanguageBufferSize);
    bytes::Put32(languageBuffer, n);
    std::memcpy(languageBuffer + kDbStringHeader, language + kDbStringHeader, n);
  }
  // Linking comes after every check, so a rejected MIF leaves the existing variant chain
  // unchanged.
  if (rc == kDbOk) rc = slDbLinkVariant(temporaryId, existingId);
  (void)DbClearSlot(temporaryId);
  DbResetCaches();
  return rc;
}

uint32_t DbLinkLanguageVariant(uint32_t temporaryId, uint32_t existingId) {
  OsAssertGlobalLockHeld();
  uint32_t rc = slDbLinkVariant(temporaryId, existingId);
  (void)DbClearSlot(temporaryId);
  DbResetCaches();
  return rc;
}

uint32_t DbAddGroupToComponent(uint32_t temporaryId, uint32_t existingId, uint32_t* groupId) {
  OsAssertGlobalLockHeld();
  uint32_t rc = kDbOk;
  {
    DbLanguageScope scope;
    scope.SetMatchMode(0);
    // Later steps are skipped through rc, but tempVariant and group are still read so that the
    // scope block stays linear.
    if (DbCountGroups(temporaryId) != 1) rc = mifError(kMifErrNotOneGroup, kSlErrBadMifFile);
    DbRef tempVariant = DbSelectComponentRef(temporaryId);
    DbRef group = DbFirstGroupRef(temporaryId);
    uint32_t ownId = 0;
    if (rc == kDbOk && !DbGetField32(group, kDbRecId, &ownId)) rc = kSlErrFileError;
    uint8_t language[kDbStringHeader + kDbStringMaxSize] = {};
    if (rc == kDbOk && !slDbCopyString(DbGetFirstVariantLanguageRef(temporaryId), language))
      rc = kSlErrFileError;
    DbRef target;
    if (rc == kDbOk) {
      if (!DbFindLanguageVariant(existingId, DbGetFirstVariantLanguageRef(temporaryId), &target))
        rc = kSlErrFileError;
      else if (!DbRefIsSet(target))
        rc = mifError(kMifErrGroupNotAdded, kSlErrBadMifFile);
    }
    if (rc == kDbOk) {
      // Switches the scope to the copied language before the id lookups.
      scope.SetMatchMode(1);
      scope.SetCurrentCounted(language);
      uint32_t id = ownId;
      // An asked id must be free. Otherwise own id 2 is kept unless it is taken, in which case the
      // lowest free id that DbLowestFreeGroupId reports is used instead.
      if (*groupId != 0) {
        if (DbGroupExists(existingId, *groupId)) rc = mifError(kMifErrGroupNotAdded, kSlErrIllFormedCommand);
        else id = *groupId;
      } else if (DbGroupExists(existingId, ownId) && !DbLowestFreeGroupId(existingId, &id)) {
        rc = kSlErrFileError;
      }
      // Rewrites the ids only when they change. Group and table stay equal because the table is
      // found by its group's id.
      if (rc == kDbOk && id != ownId) {
        // The table carries its group's id too: DbFindTableOfGroup finds it by that id.
        DbRef table;
        rc = DbSetRecordId(group, id);
        if (rc == kDbOk && !DbGetFieldRef(group, kDbGroupTable, &table)) rc = kSlErrFileError;
        if (rc == kDbOk && DbRefIsSet(table)) rc = DbSetRecordId(table, id);
      }
      // *groupId is set before the moves, so the caller sees the chosen id even when a later step
      // fails.
      if (rc == kDbOk) {
        *groupId = id;
        rc = DbMovePaths(target, tempVariant);
      }
      if (rc == kDbOk) rc = DbLinkGroup(target, group, id);
      if (rc == kDbOk) rc = DbMoveTables(target, tempVariant);
      if (rc == kDbOk) rc = DbMoveEnums(target, tempVariant);
      if (rc == kDbOk) {
        // Caches are reset first so that the comparison sees the relinked records. A result of 0
        // counts as a mismatch.
        DbResetCaches();
        if (DbCompareGroupDefs(existingId, temporaryId, group) == 0)
          rc = mifError(kMifErrGroupMismatch, kSlErrBadMifFile);
      }
    }
  }
  (void)DbClearSlot(temporaryId);
  // Runs after the language scope has closed and the slot has been emptied, so no cached lookup
  // survives the temporary id.
  DbResetCaches();
  return rc;
}
