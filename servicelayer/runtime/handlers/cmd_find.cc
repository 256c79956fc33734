/*
 * Finds attribute values and table rows for the handler-0 commands by comparing stored value
 * records with request keys. searchRows drives every key search. It first notes, for each key,
 * whether the key attribute's own value names a path. It then walks rows 1 to rowCount through
 * rowEquals, which asks valueEquals about each key cell. The first equal row wins, and an
 * unreadable record stops the search with 0. CmdFindValue and CmdFindRow both end in searchRows
 * but compare dates over different lengths, and CmdNextRowOf checks only the single row it is
 * given.
 */
#include "servicelayer/runtime/handlers/cmd_find.h"

#include <cstring>

#include "base/bytes.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/runtime/handlers/cmd_values.h"

namespace {

// The date length used by CmdFindRow and CmdNextRowOf; CmdFindValue compares dates over
// kCmdDateChecked bytes instead.
constexpr uint32_t kDateWhole = 28;

// kUnreadable is kept apart from kUnequal because searchRows stops the whole search on it instead
// of trying the next row.
enum class CellMatch { kEqual, kUnequal, kUnreadable };

// What a search needs of one key attribute besides the given value.
struct KeyInfo {
  // When true, a row that lacks this key's cell does not match.
  bool ownNamesPath = false;  // the attribute's own value names a path
};

// The attribute's access mode (storage bit cleared) and own value record.
bool findAttrValue(uint32_t c, uint32_t g, uint32_t a, uint32_t *access, DbRef *own) {
  // On a missing attribute record, false is returned and *access and *own are left untouched.
  const uint8_t *rec = DbFindAttribute(c, g, a);
  if (rec == nullptr) return false;
  *access = bytes::Get32(rec + kDbAttrAccess) & ~kDbAccessStorageBit;
  *own = DbRefGet(rec + kDbAttrValue);
  return true;
}

// Gives kDbRefNone both for a missing group and for a group without a table field, so callers
// cannot tell the two apart.
DbRef groupTable(uint32_t c, uint32_t g) {
  DbRef group = DbFindGroupRef(c, g);
  DbRef table;
  if (!DbRefIsSet(group) || !DbGetFieldRef(group, kDbGroupTable, &table)) return kDbRefNone;
  return table;
}

// Compares a stored value with a given key: fixed types over their size
// (dates over `dateBytes`), strings over the stored length with its length
// word. A value naming a path is never equal.
CellMatch valueEquals(DbRef valueRef, const CmdKey &key, uint32_t dateBytes) {
  const uint8_t *v = DbGetRecord(valueRef, kDbValueSize, kPfRead);
  if (v == nullptr) return CellMatch::kUnreadable;
  if (bytes::Get32(v + kDbValueType) == kDbTypeInstrumented) return CellMatch::kUnequal;
  uint32_t dataSize = bytes::Get32(v + kDbValueDataSize);
  uint32_t n;
  if (CmdIsStringType(key.type)) {
    n = bytes::Get32(v + kDbValueLength);
    if (n != key.size) return CellMatch::kUnequal;
  } else {
    // For a date with dateBytes 25 and key.size 28, n is 25 and only the first 25 bytes count; a
    // fixed key shorter than n never matches.
    n = key.type == kDbTypeDate ? dateBytes : key.size;
    if (n > key.size) return CellMatch::kUnequal;
  }
  // A stored value with fewer data bytes than the comparison needs is unequal, so nothing is read
  // past its data.
  if (n > dataSize) return CellMatch::kUnequal;
  // A zero-length comparison matches without reading the data.
  if (n == 0) return CellMatch::kEqual;
  const uint8_t *d = DbGetValueData(v, kPfRead);
  if (d == nullptr) return CellMatch::kUnreadable;
  return std::memcmp(d, key.value, n) == 0 ? CellMatch::kEqual : CellMatch::kUnequal;
}

DbRef cellValue(DbRef cell) {
  DbRef value;
  if (!DbRefIsSet(cell) || !DbGetFieldRef(cell, kDbCellValue, &value)) return kDbRefNone;
  return value;
}

// Whether the row's key cells equal the keys (the search rule).
CellMatch rowEquals(DbTableOwner *owner, DbRef table, uint32_t row, const CmdKey *keys,
                    const KeyInfo *info, uint32_t nKeys, uint32_t dateBytes) {
  for (uint32_t i = 0; i < nKeys; ++i) {
    DbRef cell = DbFindTableCell(table, keys[i].attribute, row, owner, kDbRefNone);
    // A row without this key's cell still matches on this key, unless the key attribute's own
    // value names a path.
    if (!DbRefIsSet(cell)) {
      if (info[i].ownNamesPath) return CellMatch::kUnequal;
      continue;
    }
    CellMatch m = valueEquals(cellValue(cell), keys[i], dateBytes);
    if (m != CellMatch::kEqual) return m;
  }
  return CellMatch::kEqual;
}

// The first row from 1 to rowCount whose keys equal, or 0.
uint32_t searchRows(DbTableOwner *owner, uint32_t c, uint32_t g, DbRef table, uint32_t rowCount,
                    const CmdKey *keys, uint32_t nKeys, uint32_t dateBytes) {
  KeyInfo info[kDbMaxKeys];
  // More keys than kDbMaxKeys find no row.
  if (nKeys > kDbMaxKeys) return 0;
  for (uint32_t i = 0; i < nKeys; ++i) {
    uint32_t access = 0;
    DbRef own;
    // ownNamesPath is false when the attribute record is missing or has no own value record.
    info[i].ownNamesPath = findAttrValue(c, g, keys[i].attribute, &access, &own) &&
                           DbRefIsSet(own) && CmdValueNamesPath(own);
  }
  for (uint32_t row = 1; row <= rowCount; ++row) {
    CellMatch m = rowEquals(owner, table, row, keys, info, nKeys, dateBytes);
    if (m == CellMatch::kEqual) return row;
    // An unreadable cell ends the search with 0 instead of moving on to the next row.
    if (m == CellMatch::kUnreadable) return 0;
  }
  return 0;
}

}  // namespace

int CmdValueNamesPath(DbRef valueRef) {
  uint32_t type = 0;
  return DbGetField32(valueRef, kDbValueType, &type) && type == kDbTypeInstrumented ? 1 : 0;
}

// *count is 0 on every failure, but *table may stay set when the row count cannot be read;
// CmdFindValue relies on this to tell an unreadable table from no table.
int CmdTableRowCount(uint32_t componentId, uint32_t groupId, DbRef *table, uint32_t *count) {
  *table = groupTable(componentId, groupId);
  *count = 0;
  return DbRefIsSet(*table) && DbGetField32(*table, kDbTableRowCount, count) ? 1 : 0;
}

int CmdCheckKeys(uint32_t componentId, uint32_t groupId, const CmdKey *keys, uint32_t nKeys,
                 uint32_t *status) {
  uint32_t st = 0;
  if (status != nullptr) *status = 0;
  // st gets the missing-component or missing-group status; a key list that cannot be read
  // afterwards gives 0 with *status 0.
  if (DbResolve(kDbResolveExact, kDbLevelGroup, componentId, groupId, 0, &st) == nullptr) {
    if (status != nullptr) *status = st;
    return 0;
  }
  const uint8_t *list = DbGetGroupKeys(componentId, groupId);
  if (list == nullptr) return 0;
  uint32_t count = bytes::Get32(list);
  // The counts must agree exactly; for example, a group with key attributes {1, 2} given only key
  // 1 returns 0.
  if (count != nKeys || count == 0) return 0;
  uint32_t ids[kDbMaxKeys];
  for (uint32_t i = 0; i < count; ++i) ids[i] = bytes::Get32(list + 4 + 4 * i);
  for (uint32_t i = 0; i < count; ++i) {
    // Order matters: the i-th key must name the i-th key attribute and carry that attribute's
    // type.
    if (ids[i] != keys[i].attribute) return 0;
    const uint8_t *a = DbFindAttribute(componentId, groupId, ids[i]);
    if (a == nullptr || bytes::Get32(a + kDbAttrType) != keys[i].type) return 0;
  }
  return 1;
}

int CmdFindValue(DbTableOwner *owner, uint32_t componentId, uint32_t groupId, uint32_t attributeId,
                 const CmdKey *keys, uint32_t nKeys, CmdRowMode mode, bool next, uint32_t *row,
                 DbRef *value) {
  *value = kDbRefNone;
  uint32_t access = 0;
  DbRef own;
  if (!findAttrValue(componentId, groupId, attributeId, &access, &own)) return 0;
  DbRef table;
  uint32_t rowCount = 0;
  // Without a readable row count the group is treated as scalar, unless a table reference exists.
  if (!CmdTableRowCount(componentId, groupId, &table, &rowCount)) {
    if (DbRefIsSet(table)) return 0;  // a table that cannot be read
    if (access == kDbAccessUnsupported || !DbRefIsSet(own)) return 0;
    *value = own;
    return 1;
  }
  uint32_t r = *row;
  // A nonzero *row from the caller is used as is, which skips both the search and the `next` step.
  if (r == 0) {
    if (mode == CmdRowMode::kFirstRow || nKeys == 0) {
      r = 1;
    } else {
      r = searchRows(owner, componentId, groupId, table, rowCount, keys, nKeys, kCmdDateChecked);
      // For example, a match at row 3 of 3 with `next` gives r 4, which finds no cell below.
      if (r != 0 && next) ++r;
    }
  }
  *row = r;
  DbRef cell;
  if (r != 0 && r <= rowCount) cell = DbFindRowCell(table, attributeId, r, owner, kDbRefNone);
  if (DbRefIsSet(cell)) {
    *value = cellValue(cell);
    // A cell without a value field gives 0 and does not fall back to the own value.
    return DbRefIsSet(*value) ? 1 : 0;
  }
  if (DbRefIsSet(own) && CmdValueNamesPath(own)) {
    *value = own;
    return 1;
  }
  return 0;
}

uint32_t CmdFindRow(DbTableOwner *owner, uint32_t componentId, uint32_t groupId, const CmdKey *keys,
                    uint32_t nKeys) {
  // Unlike CmdFindValue, the keys must first pass CmdCheckKeys, and no row mode or `next` applies.
  if (!CmdCheckKeys(componentId, groupId, keys, nKeys, nullptr)) return 0;
  DbRef table;
  uint32_t rowCount = 0;
  if (!CmdTableRowCount(componentId, groupId, &table, &rowCount)) return 0;
  return searchRows(owner, componentId, groupId, table, rowCount, keys, nKeys, kDateWhole);
}

uint32_t CmdNextRowOf(DbTableOwner *owner, uint32_t componentId, uint32_t groupId,
                      const CmdKey *keys, uint32_t nKeys, uint32_t current,
                      bool (*keyServed)(uint32_t, uint32_t, uint32_t, void *), void *context) {
  DbRef table;
  uint32_t rowCount = 0;
  // The last row has no successor: current 5 of 5 gives 0, while current 2 of 5 gives 3 when the
  // keys match.
  if (current == 0 || !CmdTableRowCount(componentId, groupId, &table, &rowCount) ||
      current >= rowCount)
    return 0;
  for (uint32_t i = 0; i < nKeys; ++i) {
    // A key attribute served by an instrumentation gives 0 before any cell of the row is read.
    if (keyServed != nullptr && keyServed(componentId, groupId, keys[i].attribute, context))
      return 0;
    DbRef cell = DbFindTableCell(table, keys[i].attribute, current, owner, kDbRefNone);
    if (!DbRefIsSet(cell) || valueEquals(cellValue(cell), keys[i], kDateWhole) != CellMatch::kEqual)
      return 0;
  }
  return current + 1;
}
