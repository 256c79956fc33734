#include "servicelayer/db/db_table.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"

namespace {

struct ScratchColumn {
  uint32_t attribute = 0;
  DbRef column;
  DbRef lastCell;
  uint32_t lastRow = 0;
};

struct TableCursors {
  uint32_t generation = 0;
  uint32_t lastColumnAdded = 0;
  uint32_t highestRowAdded = 0;
  DbTableOwner memo;
  DbTableCursor lastRowAdded;   // the last row linked
  DbTableCursor lastCellAdded;  // the last cell linked
  std::vector<ScratchColumn> scratch;
};

TableCursors& tc() {
  static TableCursors c;
  if (c.generation != DbFileGeneration()) {
    c = TableCursors{};
    c.generation = DbFileGeneration();
  }
  return c;
}

// What one walk of a variant's table chain told: its last table and the
// first table of each group id on it, so that creating tables one after
// another neither walks the chain to its end nor searches it for the
// group. Tables are only ever appended to the chain; the memo is used only
// while its file, variant and last table (still a table with that group,
// still the end) match, and rebuilt otherwise.
struct TableChainMemo {
  bool valid = false;
  uint32_t generation = 0;
  DbRef variant;
  DbRef last;
  uint32_t lastGroup = 0;
  std::unordered_map<uint32_t, DbRef> firstOfGroup;
};

TableChainMemo& chainMemo() {
  static TableChainMemo m;
  return m;
}

DbTableOwner& cursorsOf(DbTableOwner* owner) { return owner != nullptr ? *owner : tc().memo; }

uint32_t get32(DbRef rec, uint32_t offset) {
  uint32_t v = 0;
  return DbGetField32(rec, offset, &v) ? v : 0;
}

DbRef getRef(DbRef rec, uint32_t offset) {
  DbRef r;
  return DbGetFieldRef(rec, offset, &r) ? r : kDbRefNone;
}

bool isTable(DbRef table) {
  uint16_t kind = 0;
  return DbGetField16(table, kDbRecKind, &kind) && kind == kDbKindTable &&
         DbGetRecord(table, kDbTableSize, kPfRead) != nullptr;
}

// Walks from `start` along +nextOffset while the u32 at +keyOffset is below
// `key`. *prev gets the last record below (none when `start` is already
// at or above), *at the first record at or above key (none at the end).
// False when the chain is damaged.
// *atKey (when given) gets the key of *at.
bool seek(DbRef start, uint32_t recSize, uint32_t keyOffset, uint32_t nextOffset, uint32_t key,
          DbRef* prev, DbRef* at, uint32_t* atKey = nullptr) {
  *prev = kDbRefNone;
  *at = kDbRefNone;
  bool readable = true;
  // Every record kind keeps its key inside the record; the fetch of the
  // walk then already holds it.
  bool keyInRecord = keyOffset + 4 <= recSize;
  bool walked = DbWalkChainRecords(start, recSize, nextOffset, [&](DbRef r, const uint8_t* rec) {
    uint32_t k = 0;
    if (keyInRecord)
      k = bytes::Get32(rec + keyOffset);
    else if (!DbGetField32(r, keyOffset, &k))
      return readable = false;
    if (k >= key) {
      *at = r;
      if (atKey != nullptr) *atKey = k;
      return false;
    }
    *prev = r;
    return true;
  });
  return walked && readable;
}

// A cursor is used only when it still names a record holding its keys.
bool cursorValid(const DbTableCursor& c, DbRef table, uint32_t keyOffset, uint32_t key,
                 uint32_t recSize) {
  if (c.table != table || !DbRefIsSet(c.ref) || !DbRefInFile(DbHandle(), c.ref, recSize))
    return false;
  return get32(c.ref, keyOffset) == key;
}

bool cellCursorValid(const DbTableCursor& c, DbRef table) {
  if (!cursorValid(c, table, kDbCellRow, c.row, kDbCellSize)) return false;
  return c.row != 0 && get32(c.ref, kDbCellColumn) == c.column;
}

// Rows and key columns share one layout {u32 key, first cell, next}.
static_assert(kDbRowSize == kDbColumnSize && kDbRowNumber == kDbColumnAttr &&
              kDbRowFirstCell == kDbColumnFirstCell && kDbRowNext == kDbColumnNext);

// A new row or key-column record holding `key` and no cell, linked between
// `prev` (none: at the table's link at +tableLink) and `at`.
DbRef linkKeyedRecord(DbRef table, uint32_t tableLink, uint32_t key, DbRef prev, DbRef at) {
  DbRef rec = PfAlloc(DbHandle(), kDbRowSize);
  uint8_t* p = DbRefIsSet(rec) ? DbGetRecord(rec, kDbRowSize, kPfDirty) : nullptr;
  if (p == nullptr) return kDbRefNone;
  std::memset(p, 0, kDbRowSize);
  bytes::Put32(p + kDbRowNumber, key);
  DbRefPut(p + kDbRowNext, at);
  int ok = DbRefIsSet(prev) ? DbSetFieldRef(prev, kDbRowNext, rec) : DbSetFieldRef(table, tableLink, rec);
  return ok ? rec : kDbRefNone;
}

// Links a new row record in ascending order. *existing is set instead when
// the number is already on the chain.
DbRef linkRow(DbRef table, uint32_t rowNumber, DbRef* existing) {
  *existing = kDbRefNone;
  TableCursors& c = tc();
  DbRef prev;
  DbRef at;
  bool fromMemo = c.lastRowAdded.table == table && c.lastRowAdded.row < rowNumber &&
                  cursorValid(c.lastRowAdded, table, kDbRowNumber, c.lastRowAdded.row, kDbRowSize);
  if (fromMemo) {
    if (!seek(getRef(c.lastRowAdded.ref, kDbRowNext), kDbRowSize, kDbRowNumber, kDbRowNext,
              rowNumber, &prev, &at))
      return kDbRefNone;
    if (!DbRefIsSet(prev)) prev = c.lastRowAdded.ref;
  } else if (!seek(getRef(table, kDbTableFirstRow), kDbRowSize, kDbRowNumber, kDbRowNext, rowNumber,
                   &prev, &at)) {
    return kDbRefNone;
  }
  if (DbRefIsSet(at) && get32(at, kDbRowNumber) == rowNumber) {
    *existing = at;
    return kDbRefNone;
  }
  DbRef rec = linkKeyedRecord(table, kDbTableFirstRow, rowNumber, prev, at);
  if (!DbRefIsSet(rec)) return kDbRefNone;
  c.lastRowAdded = DbTableCursor{table, 0, rowNumber, rec};
  return rec;
}

DbRef walkCellsTo(DbRef start, uint32_t keyOffset, uint32_t nextOffset, uint32_t key) {
  DbRef prev;
  DbRef at;
  uint32_t atKey = 0;
  if (!seek(start, kDbCellSize, keyOffset, nextOffset, key, &prev, &at, &atKey)) return kDbRefNone;
  return DbRefIsSet(at) && atKey == key ? at : kDbRefNone;
}

// Unlinks the cell of `row` from a key column; a column without a cell in
// that row is left alone. False on a read or write failure.
bool unlinkColumnCell(DbRef column, uint32_t row) {
  DbRef prev;
  DbRef at;
  if (!seek(getRef(column, kDbColumnFirstCell), kDbCellSize, kDbCellRow, kDbCellNextInColumn, row,
            &prev, &at))
    return false;
  if (!DbRefIsSet(at) || get32(at, kDbCellRow) != row) return true;
  DbRef next = getRef(at, kDbCellNextInColumn);
  return DbRefIsSet(prev) ? DbSetFieldRef(prev, kDbCellNextInColumn, next) != 0
                          : DbSetFieldRef(column, kDbColumnFirstCell, next) != 0;
}

// Calls visit(column) for each key column of the table while it returns
// true; false on damage or when visit fails.
template <typename Visit>
bool forEachColumn(DbRef table, Visit visit) {
  bool ok = true;
  bool walked = DbWalkChain(getRef(table, kDbTableFirstColumn), kDbColumnSize, kDbColumnNext,
                            [&](DbRef col) { return ok = visit(col); });
  return walked && ok;
}

// Sets the row number of a row and of each of its cells.
bool renumberRow(DbRef row, uint32_t number) {
  if (!DbSetField32(row, kDbRowNumber, number)) return false;
  bool ok = true;
  bool walked = DbWalkChain(getRef(row, kDbRowFirstCell), kDbCellSize, kDbCellNextInRow,
                            [&](DbRef cell) { return ok = DbSetField32(cell, kDbCellRow, number) != 0; });
  return walked && ok;
}

// Walks to the cell (column, row) along its row or along its key column:
// from the cursor when it is valid and lies before the cell on that chain,
// else from the first cell of the record chainOf() gives.
template <typename ChainOf>
DbRef findCell(DbTableCursor& cur, DbRef table, uint32_t column, uint32_t row, bool alongRow,
               ChainOf chainOf) {
  if (row == 0) return kDbRefNone;
  bool before = alongRow ? cur.row == row && cur.column <= column
                         : cur.column == column && cur.row <= row;
  DbRef start;
  if (before && cellCursorValid(cur, table)) {
    start = cur.ref;
  } else {
    DbRef owner = chainOf();
    if (!DbRefIsSet(owner)) return kDbRefNone;
    start = getRef(owner, alongRow ? kDbRowFirstCell : kDbColumnFirstCell);
  }
  DbRef found = alongRow ? walkCellsTo(start, kDbCellColumn, kDbCellNextInRow, column)
                         : walkCellsTo(start, kDbCellRow, kDbCellNextInColumn, row);
  if (DbRefIsSet(found)) cur = DbTableCursor{table, column, row, found};
  return found;
}

// The cursor along `column` of `table`: the slot that column had, else an
// unused one, else the slots in turn.
DbTableCursor& columnCursor(DbTableOwner& owner, DbRef table, uint32_t column) {
  DbTableCursor* unused = nullptr;
  for (DbTableCursor& c : owner.cells) {
    if (c.column == column && c.table == table) return c;
    if (unused == nullptr && c.row == 0) unused = &c;
  }
  if (unused != nullptr) return *unused;
  DbTableCursor& c = owner.cells[owner.nextCellSlot];
  owner.nextCellSlot = (owner.nextCellSlot + 1) % kDbKeyCellCursors;
  return c;
}

bool valueMatches(DbRef value, const DbKeyValue& key) {
  const uint8_t* v = DbGetRecord(value, kDbValueSize, kPfRead);
  if (v == nullptr) return false;
  uint32_t length = bytes::Get32(v + kDbValueLength);
  uint32_t dataSize = bytes::Get32(v + kDbValueDataSize);
  if (length != key.length || length > dataSize) return false;
  if (length == 0) return true;
  const uint8_t* d = DbGetValueData(v, kPfRead);
  return d != nullptr && std::memcmp(d, key.data, length) == 0;
}

}  // namespace

namespace {

bool memoStillHolds(const TableChainMemo& m, DbRef variant) {
  if (!m.valid || m.generation != DbFileGeneration() || m.variant != variant) return false;
  if (!DbRefIsSet(m.last)) {
    DbRef first;
    return DbGetFieldRef(variant, kDbCompFirstTable, &first) && !DbRefIsSet(first);
  }
  DbRef next;
  uint32_t group = 0;
  return DbRefInFile(DbHandle(), m.last, kDbTableSize) && isTable(m.last) &&
         DbGetFieldRef(m.last, kDbTableNext, &next) && !DbRefIsSet(next) &&
         DbGetField32(m.last, kDbTableGroupId, &group) && group == m.lastGroup;
}

// The memo of the variant's chain, up to date; null when the chain cannot
// be read whole (callers then walk it as before).
TableChainMemo* tableChain(DbRef variant) {
  TableChainMemo& m = chainMemo();
  if (memoStillHolds(m, variant)) return &m;
  m = TableChainMemo{};
  bool readable = true;
  bool walked = DbWalkChain(getRef(variant, kDbCompFirstTable), kDbTableSize, kDbTableNext, [&](DbRef t) {
    uint32_t group = 0;
    if (!DbGetField32(t, kDbTableGroupId, &group)) return readable = false;
    m.firstOfGroup.emplace(group, t);
    m.last = t;
    m.lastGroup = group;
    return true;
  });
  if (!walked || !readable) {
    m = TableChainMemo{};
    return nullptr;
  }
  m.valid = true;
  m.generation = DbFileGeneration();
  m.variant = variant;
  return &m;
}

}  // namespace

void DbTableChainMemoClear() { chainMemo() = TableChainMemo{}; }

DbRef DbCreateTable(uint32_t componentId, uint32_t groupId, const uint8_t* name) {
  DbRef variant = DbSelectComponentRef(componentId);
  DbRef group = DbFindGroupRef(componentId, groupId);
  if (!DbRefIsSet(variant) || !DbRefIsSet(group)) return kDbRefNone;
  DbRef existing;
  if (!DbGetFieldRef(group, kDbGroupTable, &existing) || DbRefIsSet(existing) ||
      DbRefIsSet(DbFindTableOfGroup(componentId, groupId)))
    return kDbRefNone;
  DbRef table = DbAllocNamedRecord(name, kDbTableSize);
  if (!DbRefIsSet(table) || !DbSetField16(table, kDbRecKind, kDbKindTable) ||
      !DbSetField32(table, kDbTableGroupId, groupId))
    return kDbRefNone;
  DbRef prev;
  TableChainMemo* memo = tableChain(variant);
  if (memo != nullptr) {
    prev = memo->last;
  } else if (!DbWalkChain(getRef(variant, kDbCompFirstTable), kDbTableSize, kDbTableNext, [&](DbRef t) {
               prev = t;
               return true;
             })) {
    return kDbRefNone;
  }
  int ok = DbRefIsSet(prev) ? DbSetFieldRef(prev, kDbTableNext, table)
                            : DbSetFieldRef(variant, kDbCompFirstTable, table);
  if (!ok) {
    DbTableChainMemoClear();
    return kDbRefNone;
  }
  if (memo != nullptr) {
    memo->last = table;
    memo->lastGroup = groupId;
    memo->firstOfGroup.emplace(groupId, table);
  }
  if (!DbSetFieldRef(group, kDbGroupTable, table)) return kDbRefNone;
  return DbBuildTableColumns(group) == kDbOk ? table : kDbRefNone;
}

uint32_t DbBuildTableColumns(DbRef group) {
  if (!DbRefIsSet(group)) return kDbNoReference;
  DbRef table;
  DbRef keys;
  DbRef attr;
  if (!DbGetFieldRef(group, kDbGroupTable, &table) || !DbGetFieldRef(group, kDbGroupKeys, &keys) ||
      !DbGetFieldRef(group, kDbGroupFirstAttr, &attr))
    return kDbIoError;
  if (!DbRefIsSet(table)) return kDbNoReference;
  DbTableCacheClear();
  if (!DbRefIsSet(keys)) return kDbOk;
  bool added = true;
  bool walked = DbWalkChain(attr, kDbAttrSize, kDbAttrNext, [&](DbRef a) {
    uint32_t id = get32(a, kDbRecId);
    if (!DbKeyListContains(keys, id)) return true;
    DbRef col = DbAddTableColumn(table, id);
    added = DbRefIsSet(col);
    if (added) tc().scratch.push_back(ScratchColumn{id, col, kDbRefNone, 0});
    return added;
  });
  return walked && added ? kDbOk : kDbIoError;
}

DbRef DbAddTableColumn(DbRef table, uint32_t attributeId) {
  TableCursors& c = tc();
  if (!isTable(table) || attributeId <= c.lastColumnAdded) return kDbRefNone;
  DbRef prev;
  DbRef at;
  if (!seek(getRef(table, kDbTableFirstColumn), kDbColumnSize, kDbColumnAttr, kDbColumnNext,
            attributeId, &prev, &at) ||
      (DbRefIsSet(at) && get32(at, kDbColumnAttr) == attributeId))
    return kDbRefNone;
  DbRef rec = linkKeyedRecord(table, kDbTableFirstColumn, attributeId, prev, at);
  if (!DbRefIsSet(rec) || !DbSetField32(table, kDbTableKeyCount, get32(table, kDbTableKeyCount) + 1))
    return kDbRefNone;
  c.lastColumnAdded = attributeId;
  return rec;
}

DbRef DbAddTableRow(DbRef table, uint32_t rowNumber) {
  if (!isTable(table) || rowNumber == 0 || rowNumber <= tc().highestRowAdded) return kDbRefNone;
  DbRef existing;
  DbRef rec = linkRow(table, rowNumber, &existing);
  if (!DbRefIsSet(rec) ||
      !DbSetField32(table, kDbTableRowCount, get32(table, kDbTableRowCount) + 1))
    return kDbRefNone;
  tc().highestRowAdded = rowNumber;
  return rec;
}

DbRef DbAddTableCell(DbRef table, uint32_t column, uint32_t row, DbRef value) {
  TableCursors& c = tc();
  if (!isTable(table) || row == 0) return kDbRefNone;
  const DbTableCursor& last = c.lastCellAdded;
  if (last.table == table && column <= last.column && row <= last.row) return kDbRefNone;

  DbRef cell = PfAlloc(DbHandle(), kDbCellSize);
  if (!DbRefIsSet(cell)) return kDbRefNone;

  DbRef rowRec;
  if (row > c.highestRowAdded) {
    DbRef existing;
    rowRec = linkRow(table, row, &existing);
    if (DbRefIsSet(rowRec)) {
      if (!DbSetField32(table, kDbTableRowCount, get32(table, kDbTableRowCount) + 1))
        return kDbRefNone;
      c.highestRowAdded = row;
    } else {
      rowRec = existing;
    }
  } else {
    rowRec = DbFindTableRow(table, row, nullptr);
    if (!DbRefIsSet(rowRec)) rowRec = DbAddTableRow(table, row);
  }
  if (!DbRefIsSet(rowRec)) return kDbRefNone;

  // Place in the row.
  DbRef rowPrev;
  DbRef rowAt;
  bool fromLast = last.table == table && last.row == row && last.column < column &&
                  cellCursorValid(last, table);
  DbRef start = fromLast ? getRef(last.ref, kDbCellNextInRow) : getRef(rowRec, kDbRowFirstCell);
  if (!seek(start, kDbCellSize, kDbCellColumn, kDbCellNextInRow, column, &rowPrev, &rowAt))
    return kDbRefNone;
  if (fromLast && !DbRefIsSet(rowPrev)) rowPrev = last.ref;
  if (DbRefIsSet(rowAt) && get32(rowAt, kDbCellColumn) == column) return kDbRefNone;

  // Place in the key column, when the column is a key.
  DbRef colRec;
  DbRef colPrev;
  DbRef colAt;
  ScratchColumn* scratch = nullptr;
  if (get32(table, kDbTableKeyCount) != 0) {
    colRec = DbFindTableColumn(table, column, nullptr);
    for (ScratchColumn& s : c.scratch)
      if (s.column == colRec && DbRefIsSet(colRec)) scratch = &s;
  }
  if (DbRefIsSet(colRec)) {
    bool useScratch = scratch != nullptr && DbRefIsSet(scratch->lastCell) &&
                      scratch->lastRow == row - 1 &&
                      !DbRefIsSet(getRef(scratch->lastCell, kDbCellNextInColumn));
    if (useScratch) {
      colPrev = scratch->lastCell;
    } else if (!seek(getRef(colRec, kDbColumnFirstCell), kDbCellSize, kDbCellRow,
                     kDbCellNextInColumn, row, &colPrev, &colAt)) {
      return kDbRefNone;
    }
  }

  uint8_t* p = DbGetRecord(cell, kDbCellSize, kPfDirty);
  if (p == nullptr) return kDbRefNone;
  bytes::Put32(p + kDbCellColumn, column);
  bytes::Put32(p + kDbCellRow, row);
  DbRefPut(p + kDbCellValue, value);
  DbRefPut(p + kDbCellNextInRow, rowAt);
  DbRefPut(p + kDbCellNextInColumn, colAt);

  int ok = DbRefIsSet(rowPrev) ? DbSetFieldRef(rowPrev, kDbCellNextInRow, cell)
                               : DbSetFieldRef(rowRec, kDbRowFirstCell, cell);
  if (!ok) return kDbRefNone;
  if (DbRefIsSet(colRec)) {
    ok = DbRefIsSet(colPrev) ? DbSetFieldRef(colPrev, kDbCellNextInColumn, cell)
                             : DbSetFieldRef(colRec, kDbColumnFirstCell, cell);
    if (!ok) return kDbRefNone;
    if (scratch != nullptr && !DbRefIsSet(colAt)) {
      scratch->lastCell = cell;
      scratch->lastRow = row;
    }
  }
  c.lastCellAdded = DbTableCursor{table, column, row, cell};
  return cell;
}

DbRef DbFindTableColumn(DbRef table, uint32_t attributeId, DbTableOwner* owner) {
  DbTableCursor& cur = cursorsOf(owner).column;
  if (cursorValid(cur, table, kDbColumnAttr, attributeId, kDbColumnSize) &&
      cur.column == attributeId)
    return cur.ref;
  DbRef prev;
  DbRef found;
  if (!seek(getRef(table, kDbTableFirstColumn), kDbColumnSize, kDbColumnAttr, kDbColumnNext,
            attributeId, &prev, &found) ||
      (DbRefIsSet(found) && get32(found, kDbColumnAttr) != attributeId))
    found = kDbRefNone;
  if (DbRefIsSet(found)) cur = DbTableCursor{table, attributeId, 0, found};
  return found;
}

DbRef DbFindTableRow(DbRef table, uint32_t rowNumber, DbTableOwner* owner) {
  if (rowNumber == 0) return kDbRefNone;
  DbTableCursor& cur = cursorsOf(owner).row;
  DbRef start = getRef(table, kDbTableFirstRow);
  if (cur.row != 0 && cur.row <= rowNumber &&
      cursorValid(cur, table, kDbRowNumber, cur.row, kDbRowSize))
    start = cur.ref;
  DbRef prev;
  DbRef at;
  if (!seek(start, kDbRowSize, kDbRowNumber, kDbRowNext, rowNumber, &prev, &at) ||
      !DbRefIsSet(at) || get32(at, kDbRowNumber) != rowNumber)
    return kDbRefNone;
  cur = DbTableCursor{table, 0, rowNumber, at};
  return at;
}

DbRef DbFindTableCell(DbRef table, uint32_t column, uint32_t row, DbTableOwner* owner,
                      DbRef columnHint) {
  return findCell(columnCursor(cursorsOf(owner), table, column), table, column, row, false, [&] {
    return DbRefIsSet(columnHint) ? columnHint : DbFindTableColumn(table, column, owner);
  });
}

DbRef DbFindRowCell(DbRef table, uint32_t column, uint32_t row, DbTableOwner* owner,
                    DbRef rowHint) {
  return findCell(cursorsOf(owner).nextCell, table, column, row, true, [&] {
    return DbRefIsSet(rowHint) ? rowHint : DbFindTableRow(table, row, owner);
  });
}

uint32_t DbFindTableRowByKeys(DbRef table, const DbKeyValue* keys, uint32_t count) {
  if (!isTable(table)) return 0;
  uint32_t found = 0;
  DbWalkChainRecords(getRef(table, kDbTableFirstRow), kDbRowSize, kDbRowNext,
                     [&](DbRef, const uint8_t* rec) {
    uint32_t number = bytes::Get32(rec + kDbRowNumber);
    DbRef firstCell = DbRefGet(rec + kDbRowFirstCell);
    bool all = true;
    for (uint32_t k = 0; k < count && all; ++k) {
      DbRef cell = walkCellsTo(firstCell, kDbCellColumn, kDbCellNextInRow, keys[k].attribute);
      all = DbRefIsSet(cell) && valueMatches(getRef(cell, kDbCellValue), keys[k]);
    }
    if (all) found = number;
    return !all;
  });
  return found;
}

DbRef DbFindTableOfGroup(uint32_t componentId, uint32_t groupId) {
  DbRef variant = DbSelectComponentRef(componentId);
  if (!DbRefIsSet(variant)) return kDbRefNone;
  if (TableChainMemo* memo = tableChain(variant); memo != nullptr) {
    auto it = memo->firstOfGroup.find(groupId);
    return it == memo->firstOfGroup.end() ? kDbRefNone : it->second;
  }
  DbRef found;
  DbWalkChain(getRef(variant, kDbCompFirstTable), kDbTableSize, kDbTableNext, [&](DbRef t) {
    if (get32(t, kDbTableGroupId) == groupId) found = t;
    return !DbRefIsSet(found);
  });
  return found;
}

int32_t DbCountTableCells(DbRef table) {
  if (!isTable(table)) return -1;
  DbRef first = getRef(table, kDbTableFirstRow);
  if (!DbRefIsSet(first)) return -1;
  int32_t total = 0;
  bool cellsOk = true;
  bool rowsOk = DbWalkChain(first, kDbRowSize, kDbRowNext, [&](DbRef row) {
    cellsOk = DbWalkChain(getRef(row, kDbRowFirstCell), kDbCellSize, kDbCellNextInRow, [&](DbRef) {
      ++total;
      return true;
    });
    return cellsOk;
  });
  return rowsOk && cellsOk ? total : -1;
}

const uint8_t* DbNextRowRecord(DbRowIterator* iterator, DbRef row) {
  DbRef ref = DbRefIsSet(row) ? row : iterator->next;
  iterator->current = ref;
  iterator->next = kDbRefNone;
  if (!DbRefIsSet(ref)) return nullptr;
  DbRef next;
  if (!DbGetFieldRef(ref, kDbRowNext, &next)) return nullptr;
  iterator->next = next;
  return DbGetRecord(ref, kDbRowSize, kPfRead);
}

int DbTruncateTable(DbRef table, uint32_t count) {
  if (!isTable(table) || count == 0) return 0;
  uint32_t keep = count - 1;
  DbRef removed;
  if (keep == 0) {
    removed = getRef(table, kDbTableFirstRow);
    if (!DbSetFieldRef(table, kDbTableFirstRow, kDbRefNone)) return 0;
  } else {
    DbRef prev;
    DbRef at;
    if (!seek(getRef(table, kDbTableFirstRow), kDbRowSize, kDbRowNumber, kDbRowNext, keep + 1,
              &prev, &at) ||
        !DbRefIsSet(prev) || get32(prev, kDbRowNumber) != keep)
      return 0;
    removed = at;
    if (!DbSetFieldRef(prev, kDbRowNext, kDbRefNone)) return 0;
  }
  // Each key column ends at its last cell in a kept row (not every row has
  // a cell in every key column).
  bool ok = forEachColumn(table, [&](DbRef col) {
    DbRef prev;
    DbRef at;
    if (!seek(getRef(col, kDbColumnFirstCell), kDbCellSize, kDbCellRow, kDbCellNextInColumn,
              keep + 1, &prev, &at))
      return false;
    return DbRefIsSet(prev) ? DbSetFieldRef(prev, kDbCellNextInColumn, kDbRefNone) != 0
                            : DbSetFieldRef(col, kDbColumnFirstCell, kDbRefNone) != 0;
  });
  if (!ok || !DbSetField32(table, kDbTableRowCount, keep)) return 0;
  // The removed rows keep no number, so no cursor can still find them.
  DbWalkChain(removed, kDbRowSize, kDbRowNext, [&](DbRef r) { return renumberRow(r, 0); });
  DbTableCacheClear();
  return 1;
}

int DbDeleteTableRow(DbRef table, uint32_t position) {
  if (!isTable(table)) return 0;
  uint32_t rows = get32(table, kDbTableRowCount);
  if (rows == 0 || position == 0 || position > rows) return 0;
  DbRef prev;
  DbRef row;
  if (!seek(getRef(table, kDbTableFirstRow), kDbRowSize, kDbRowNumber, kDbRowNext, position, &prev,
            &row) ||
      !DbRefIsSet(row) || get32(row, kDbRowNumber) != position)
    return 0;
  DbRef next = getRef(row, kDbRowNext);
  int ok = DbRefIsSet(prev) ? DbSetFieldRef(prev, kDbRowNext, next)
                            : DbSetFieldRef(table, kDbTableFirstRow, next);
  if (!ok) return 0;
  if (!forEachColumn(table, [&](DbRef col) { return unlinkColumnCell(col, position); })) return 0;
  if (!DbSetField32(table, kDbTableRowCount, rows - 1)) return 0;
  bool renumbered = true;
  if (!DbWalkChain(next, kDbRowSize, kDbRowNext, [&](DbRef r) {
        return renumbered = renumberRow(r, get32(r, kDbRowNumber) - 1);
      }) ||
      !renumbered)
    return 0;
  // The removed row keeps no number, so no cursor can still find it.
  if (!renumberRow(row, 0)) return 0;
  DbTableCacheClear();
  return 1;
}

void DbTableCacheClear() {
  TableCursors& c = tc();
  uint32_t generation = c.generation;
  c = TableCursors{};
  c.generation = generation;
}

void DbTableFreeTemp() {
  tc().scratch.clear();
  tc().scratch.shrink_to_fit();
}
