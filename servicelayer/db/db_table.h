// Table storage: a DMI group with keys stored as a sparse matrix of cells.
// A table record lists its key columns (ascending attribute ids) and its
// rows (numbered 1 to the row count without gaps); each cell holds one
// attribute's value in one row, linked into its row (ascending attribute
// ids) and, for key attributes, into its key column (ascending rows).
// Layouts: db_records.h and docs/formats.md.
//
// Cursors: process-wide memos of the last row, column and cell found and
// of the last insertion, plus per-column scratch state made when a table's
// columns are built, keep loads and sequential reads free of repeated
// walks. A call that names an owner (a management application's
// registration, which embeds a DbTableOwner) uses the owner's cursors
// instead of the global ones. Every cursor is checked against the record
// it names before use, and rows removed from a table are renumbered 0, so
// a stale cursor is ignored rather than followed.
//
// Ownership: record pointers are valid until the next database access.
// Failures: results are none (or 0) when an argument is refused or a page
// access fails; what was allocated stays in the file unreferenced. Walks
// are bounded, so a damaged table reads as not found.
//
// Thread-safety: none; every caller holds the global lock.
#ifndef SERVICELAYER_DB_DB_TABLE_H_
#define SERVICELAYER_DB_DB_TABLE_H_

#include <cstdint>

#include "servicelayer/db/paged_file.h"

// One cursor: the record `ref` found for (table, column, row).
struct DbTableCursor {
  DbRef table;
  uint32_t column = 0;
  uint32_t row = 0;
  DbRef ref;
};

// How many key columns keep a cursor of their own along the column: a walk
// that checks each key of one row after the other resumes every column
// where it left it, up to this many keys (beyond, the columns take turns).
inline constexpr uint32_t kDbKeyCellCursors = 8;

// An owner's cursors: row (DbFindTableRow), column (DbFindTableColumn),
// cell along its key column, one a column (DbFindTableCell), and next cell
// along its row (DbFindRowCell).
struct DbTableOwner {
  DbTableCursor row;
  DbTableCursor column;
  DbTableCursor cells[kDbKeyCellCursors];
  uint32_t nextCellSlot = 0;  // the slot a column without one takes next
  DbTableCursor nextCell;
};

// A walk over a table's rows that survives changes to the row in hand.
struct DbRowIterator {
  DbRef current;
  DbRef next;
};

// A key value to match: the attribute and the bytes of its value (as the
// value's current length counts them).
struct DbKeyValue {
  uint32_t attribute;
  const uint8_t* data;
  uint32_t length;
};

[[nodiscard]] DbRef DbCreateTable(uint32_t componentId, uint32_t groupId, const uint8_t* name);
// 0; 5 no group or no table; 2 read failure; 516 out of memory.
uint32_t DbBuildTableColumns(DbRef group);
[[nodiscard]] DbRef DbAddTableColumn(DbRef table, uint32_t attributeId);
[[nodiscard]] DbRef DbAddTableRow(DbRef table, uint32_t rowNumber);
// Cells come in order: a cell's column must be above that of the last cell
// added since the cursors were cleared, or its row above that cell's row;
// a position that already holds a cell is refused too.
[[nodiscard]] DbRef DbAddTableCell(DbRef table, uint32_t column, uint32_t row, DbRef value);

[[nodiscard]] DbRef DbFindTableColumn(DbRef table, uint32_t attributeId, DbTableOwner* owner);
[[nodiscard]] DbRef DbFindTableRow(DbRef table, uint32_t rowNumber, DbTableOwner* owner);
// The cell reached along its key column (columnHint: the column record).
[[nodiscard]] DbRef DbFindTableCell(DbRef table, uint32_t column, uint32_t row, DbTableOwner* owner,
                                    DbRef columnHint);
// The cell reached along its row (rowHint: the row record).
[[nodiscard]] DbRef DbFindRowCell(DbRef table, uint32_t column, uint32_t row, DbTableOwner* owner,
                                  DbRef rowHint);
// The row number whose cells of the given key attributes hold the given
// bytes, or 0.
[[nodiscard]] uint32_t DbFindTableRowByKeys(DbRef table, const DbKeyValue* keys, uint32_t count);
[[nodiscard]] DbRef DbFindTableOfGroup(uint32_t componentId, uint32_t groupId);
// Cells over all rows; -1 when the table or a row cannot be read or it has
// no rows.
[[nodiscard]] int32_t DbCountTableCells(DbRef table);
// The row record at `row`, or when none is given at the iterator's saved
// next row; null at the end.
[[nodiscard]] const uint8_t* DbNextRowRecord(DbRowIterator* iterator, DbRef row);

// Keeps the first count - 1 rows. 1 or 0.
[[nodiscard]] int DbTruncateTable(DbRef table, uint32_t count);
// Removes the row at `position` (1 to the row count) and renumbers the rows
// after it. 1 or 0.
[[nodiscard]] int DbDeleteTableRow(DbRef table, uint32_t position);

// Clears the global cursors and the scratch state.
void DbTableCacheClear();
// Forgets what is known of the table chains (DbResetCaches calls it).
void DbTableChainMemoClear();
// Frees the scratch state only.
void DbTableFreeTemp();

#endif  // SERVICELAYER_DB_DB_TABLE_H_
