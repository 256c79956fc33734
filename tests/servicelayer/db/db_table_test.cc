// Table storage. Also built against the engine with SLDB_POISON_CACHE.
#include "servicelayer/db/db_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"
#include "servicelayer/platform/os_locks.h"

namespace {

using dbtest::Counted;
using dbtest::EngineTest;

// Component 1: group 1 with attributes 1, 2, 3 and keys {1, 3}; group 2
// with attributes 1, 2 and no keys.
class TableTest : public EngineTest {
 protected:
  // Builds component 1 with group 1 (attributes 1 to 3) and group 2 (attributes 1 and 2). The keys
  // are set before the table is made, and the table made afterwards is the one that reports a key
  // count of 2 with columns for attributes 1 and 3. Its first entry, 2, matches that count. Group
  // 2 gets no table here.
  void SetUp() override {
    OsGlobalLockGuard lock;
    EngineTest::SetUp();
    CreateDb();
    std::vector<uint8_t> name = Counted("Comp");
    ASSERT_TRUE(DbRefIsSet(DbCreateComponent(name.data())));
    for (uint32_t g : {1u, 2u}) {
      std::vector<uint8_t> gn = Counted("Group");
      ASSERT_TRUE(DbRefIsSet(DbCreateGroup(1, g, gn.data())));
      for (uint32_t a = 1; a <= (g == 1 ? 3u : 2u); ++a) {
        std::vector<uint8_t> an = Counted("Attr");
        ASSERT_TRUE(DbRefIsSet(DbCreateAttribute(1, g, a, an.data())));
      }
    }
    // The attributes follow the leading 2. KeyColumnsFollowTheKeyList checks that the table's
    // columns come out as attribute 1, then attribute 3.
    uint32_t keys[] = {2, 3, 1};
    ASSERT_TRUE(DbRefIsSet(DbSetGroupKeys(1, 1, keys)));
    std::vector<uint8_t> tn = Counted("Table");
    table_ = DbCreateTable(1, 1, tn.data());
    ASSERT_TRUE(DbRefIsSet(table_));
  }

  // Encodes a cell's original position in its value. For example, row 3, column 1 gives 301. After
  // rows are renumbered, the value still shows which row the cell came from. No value is 0,
  // because rows and columns start at 1.
  static uint32_t ValueOf(uint32_t row, uint32_t column) { return row * 100 + column; }

  // Wraps the number as a 4-byte integer value, written with bytes::Put32. The four size arguments
  // are passed as they stand.
  DbRef Value(uint32_t v) {
    uint8_t b[4];
    bytes::Put32(b, v);
    return DbCreateValue(kDbTypeInteger, 4, 4, 4, 4, b);
  }

  // Adds a row with a cell for each of `columns`.
  void AddRow(uint32_t row, std::vector<uint32_t> columns = {1, 2, 3}) {
    // Cells must arrive in rising (row, column) order, as RowsAndCellsComeInOrder shows, so
    // `columns` must be ascending. A failed ASSERT only returns from this helper.
    for (uint32_t c : columns)
      ASSERT_TRUE(DbRefIsSet(DbAddTableCell(table_, c, row, Value(ValueOf(row, c)))))
          << row << "." << c;
  }

  // Uses EXPECT rather than ASSERT, so a failed read is recorded and the helper returns 0 instead
  // of stopping the test.
  uint32_t Get32(DbRef rec, uint32_t offset) {
    uint32_t v = 0;
    EXPECT_EQ(1, DbGetField32(rec, offset, &v));
    return v;
  }
  DbRef GetRef(DbRef rec, uint32_t offset) {
    DbRef r;
    EXPECT_EQ(1, DbGetFieldRef(rec, offset, &r));
    return r;
  }
  // Follows the cell's value reference to the value record, then to its data. If either is missing
  // it returns 0, which no ValueOf result can equal.
  uint32_t CellValue(DbRef cell) {
    const uint8_t* v = DbGetRecord(GetRef(cell, kDbCellValue), kDbValueSize, kPfRead);
    const uint8_t* d = v == nullptr ? nullptr : DbGetValueData(v, kPfRead);
    return d == nullptr ? 0 : bytes::Get32(d);
  }
  // The (row, value) pairs of a key column, in chain order.
  std::vector<std::pair<uint32_t, uint32_t>> Column(uint32_t attr) {
    // Starts at the column's first cell and follows next-in-column links. The 50-entry cap keeps a
    // looping chain from hanging the test.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    DbRef col = DbFindTableColumn(table_, attr, nullptr);
    EXPECT_TRUE(DbRefIsSet(col));
    for (DbRef c = GetRef(col, kDbColumnFirstCell); DbRefIsSet(c) && out.size() < 50;
         c = GetRef(c, kDbCellNextInColumn))
      out.emplace_back(Get32(c, kDbCellRow), CellValue(c));
    return out;
  }
  // Every row as {number: [(column, row of the cell, value)...]}.
  std::vector<std::vector<uint32_t>> Rows() {
    std::vector<std::vector<uint32_t>> out;
    // The first call is given the table's first row. Later calls pass kDbRefNone, so the iterator
    // continues from its own state and exposes the row in it.current.
    DbRowIterator it{};
    for (const uint8_t* r = DbNextRowRecord(&it, GetRef(table_, kDbTableFirstRow));
         r != nullptr && out.size() < 50; r = DbNextRowRecord(&it, kDbRefNone)) {
      DbRef row = it.current;
      // Each entry is the row number followed by (column, cell row, value) triples. For example,
      // row 3 becomes {3, 1,3,301, 2,3,302, 3,3,303}.
      std::vector<uint32_t> cells{Get32(row, kDbRowNumber)};
      for (DbRef c = GetRef(row, kDbRowFirstCell); DbRefIsSet(c); c = GetRef(c, kDbCellNextInRow)) {
        cells.push_back(Get32(c, kDbCellColumn));
        cells.push_back(Get32(c, kDbCellRow));
        cells.push_back(CellValue(c));
      }
      out.push_back(cells);
    }
    return out;
  }
  // Matches attribute 1 against key1 and attribute 3 against key3. It returns the matching row
  // number, or 0 when no row has both.
  uint32_t FindByKeys(uint32_t key1, uint32_t key3) {
    uint8_t a[4], b[4];
    bytes::Put32(a, key1);
    bytes::Put32(b, key3);
    DbKeyValue keys[] = {{1, a, 4}, {3, b, 4}};
    return DbFindTableRowByKeys(table_, keys, 2);
  }

  // Group 1's table, created in SetUp. Every test reads or changes it.
  DbRef table_;
};

TEST_F(TableTest, KeyColumnsFollowTheKeyList) {
  OsGlobalLockGuard lock;
  // Only attributes 1 and 3 get columns, chained in that order. Attribute 2 has none.
  EXPECT_EQ(2u, Get32(table_, kDbTableKeyCount));
  DbRef first = GetRef(table_, kDbTableFirstColumn);
  EXPECT_EQ(1u, Get32(first, kDbColumnAttr));
  EXPECT_EQ(3u, Get32(GetRef(first, kDbColumnNext), kDbColumnAttr));
  EXPECT_FALSE(DbRefIsSet(DbFindTableColumn(table_, 2, nullptr))) << "not a key";
  EXPECT_EQ(table_, DbFindTableOfGroup(1, 1));
  const uint8_t* group = DbFindGroup(1, 1);
  ASSERT_NE(nullptr, group);
  // The group record stores the reference to its table.
  EXPECT_EQ(table_, DbRefGet(group + kDbGroupTable));

  std::vector<uint8_t> tn = Counted("Again");
  // A group holds at most one table, and a table cannot be made for a group that does not exist.
  EXPECT_FALSE(DbRefIsSet(DbCreateTable(1, 1, tn.data()))) << "the group has its table";
  EXPECT_FALSE(DbRefIsSet(DbCreateTable(1, 9, tn.data()))) << "no such group";

  // A group without keys: no key columns, cells linked into rows only.
  DbRef plain = DbCreateTable(1, 2, tn.data());
  ASSERT_TRUE(DbRefIsSet(plain));
  EXPECT_EQ(0u, Get32(plain, kDbTableKeyCount));
  EXPECT_FALSE(DbRefIsSet(DbFindTableColumn(plain, 1, nullptr)));
  ASSERT_TRUE(DbRefIsSet(DbAddTableCell(plain, 1, 1, Value(5))));
  ASSERT_TRUE(DbRefIsSet(DbAddTableCell(plain, 2, 1, Value(6))));
  // With no key columns, the two cells are reachable only through row 1's chain.
  EXPECT_EQ(2, DbCountTableCells(plain));
  EXPECT_EQ(5u, CellValue(DbFindRowCell(plain, 1, 1, nullptr, kDbRefNone)));
  // The second table is linked after the first through kDbTableNext.
  EXPECT_EQ(plain, GetRef(table_, kDbTableNext)) << "tables chain in creation order";
}

TEST_F(TableTest, RowsAndCellsComeInOrder) {
  OsGlobalLockGuard lock;
  ASSERT_TRUE(DbRefIsSet(DbAddTableRow(table_, 1)));
  // Row numbers must rise and start above 0, and a group reference is not accepted as a table.
  EXPECT_FALSE(DbRefIsSet(DbAddTableRow(table_, 1))) << "not above the highest added";
  EXPECT_FALSE(DbRefIsSet(DbAddTableRow(table_, 0)));
  EXPECT_FALSE(DbRefIsSet(DbAddTableRow(DbFindGroupRef(1, 1), 2))) << "not a table";
  ASSERT_TRUE(DbRefIsSet(DbAddTableCell(table_, 3, 1, Value(1))));
  // Order is by row first, then column. So (2,1) after (3,1) is refused, but (1,2) is accepted.
  // That cell creates row 2, which makes the row count 2.
  EXPECT_FALSE(DbRefIsSet(DbAddTableCell(table_, 2, 1, Value(2)))) << "(2,1) after (3,1)";
  EXPECT_FALSE(DbRefIsSet(DbAddTableCell(table_, 3, 1, Value(2)))) << "the same position";
  EXPECT_TRUE(DbRefIsSet(DbAddTableCell(table_, 1, 2, Value(3)))) << "(1,2) after (3,1)";
  EXPECT_EQ(2u, Get32(table_, kDbTableRowCount));
  // A reference that is not a table yields -1.
  EXPECT_EQ(-1, DbCountTableCells(DbFindGroupRef(1, 1)));
}

TEST_F(TableTest, EmptyTableHasNoCellCount) {
  OsGlobalLockGuard lock;
  // An empty table also yields -1 rather than 0.
  EXPECT_EQ(-1, DbCountTableCells(table_));
  EXPECT_EQ(0u, FindByKeys(101, 103));
  EXPECT_FALSE(DbRefIsSet(DbFindTableRow(table_, 1, nullptr)));
}

TEST_F(TableTest, RowsAreFoundByNumberByKeysAndWalked) {
  OsGlobalLockGuard lock;
  for (uint32_t r = 1; r <= 4; ++r) AddRow(r);
  // Four rows of three cells each gives 12.
  EXPECT_EQ(12, DbCountTableCells(table_));
  // Rows are looked up out of order, so each lookup must succeed whether the cursors move forward
  // or back.
  for (uint32_t r : {3u, 1u, 4u, 2u}) {
    DbRef row = DbFindTableRow(table_, r, nullptr);
    ASSERT_TRUE(DbRefIsSet(row));
    EXPECT_EQ(r, Get32(row, kDbRowNumber));
    // Row r's own key values find row r. For example, 301 and 303 give 3.
    EXPECT_EQ(r, FindByKeys(ValueOf(r, 1), ValueOf(r, 3)));
    EXPECT_EQ(ValueOf(r, 3), CellValue(DbFindTableCell(table_, 3, r, nullptr, kDbRefNone)));
    EXPECT_EQ(ValueOf(r, 2), CellValue(DbFindRowCell(table_, 2, r, nullptr, kDbRefNone)));
  }
  // Keys taken from two different rows (101 from row 1, 203 from row 2) match no row.
  EXPECT_EQ(0u, FindByKeys(ValueOf(1, 1), ValueOf(2, 3)));
  EXPECT_FALSE(DbRefIsSet(DbFindTableRow(table_, 5, nullptr)));
  // DbFindTableCell reaches only key columns, while DbFindRowCell reaches column 2 through the
  // row.
  EXPECT_FALSE(DbRefIsSet(DbFindTableCell(table_, 2, 1, nullptr, kDbRefNone))) << "not a key column";
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 101}, {2, 201}, {3, 301}, {4, 401}}),
            Column(1));
  std::vector<std::vector<uint32_t>> rows = Rows();
  ASSERT_EQ(4u, rows.size());
  // rows[2] is row 3, with its cells in column order.
  EXPECT_EQ((std::vector<uint32_t>{3, 1, 3, 301, 2, 3, 302, 3, 3, 303}), rows[2]);

  // Owners keep their own cursors.
  DbTableOwner a{};
  DbTableOwner b{};
  for (uint32_t r = 1; r <= 4; ++r) {
    EXPECT_EQ(r, Get32(DbFindTableRow(table_, r, &a), kDbRowNumber));
    EXPECT_EQ(5 - r, Get32(DbFindTableRow(table_, 5 - r, &b), kDbRowNumber));
    EXPECT_EQ(ValueOf(r, 3), CellValue(DbFindRowCell(table_, 3, r, &a, kDbRefNone)));
  }
  EXPECT_EQ(4u, a.row.row);
  EXPECT_EQ(1u, b.row.row);
}

// A walk that checks every key of a row in turn resumes each key column
// where it left it: with column 1's chain cut off at its head, its cells
// after the one in hand are still reached through the owner's cursor (a
// walk from the column's first cell, as each key once cost, finds none).
// Rows deleted under the walk leave the cursors stale, and the cells are
// found anew.
TEST_F(TableTest, AWalkOverSeveralKeysResumesEachKeyColumn) {
  OsGlobalLockGuard lock;
  for (uint32_t r = 1; r <= 6; ++r) AddRow(r);
  DbTableOwner owner{};
  // Leaves the owner's cursors on row 3 in both key columns.
  for (uint32_t r = 1; r <= 3; ++r)
    for (uint32_t column : {1u, 3u})
      EXPECT_EQ(ValueOf(r, column), CellValue(DbFindTableCell(table_, column, r, &owner, kDbRefNone)));

  DbRef column1 = DbFindTableColumn(table_, 1, nullptr);
  DbRef head = GetRef(column1, kDbColumnFirstCell);
  // Cuts column 1 off at its head, so only the owner's cursor can still reach the later cells.
  ASSERT_EQ(1, DbSetFieldRef(column1, kDbColumnFirstCell, kDbRefNone));
  for (uint32_t r = 4; r <= 5; ++r)
    for (uint32_t column : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "row " << r << " column " << column);
      EXPECT_EQ(ValueOf(r, column), CellValue(DbFindTableCell(table_, column, r, &owner, kDbRefNone)));
    }
  // Without an owner, the walk starts from the cut head and finds nothing.
  EXPECT_FALSE(DbRefIsSet(DbFindTableCell(table_, 1, 6, nullptr, kDbRefNone))) << "the head is cut";
  // Restores the head so the deletion below works on an intact chain.
  ASSERT_EQ(1, DbSetFieldRef(column1, kDbColumnFirstCell, head));

  // Row 2 goes: rows 3 to 6 are now 2 to 5.
  ASSERT_EQ(1, DbDeleteTableRow(table_, 2));
  for (uint32_t r = 1; r <= 5; ++r)
    for (uint32_t column : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "row " << r << " column " << column);
      // Maps a new row number to its original one. Row 1 stays 1; for example, new row 2 was row
      // 3, so column 1 reads 301.
      const uint32_t was = r == 1 ? 1 : r + 1;
      EXPECT_EQ(ValueOf(was, column), CellValue(DbFindTableCell(table_, column, r, &owner, kDbRefNone)));
    }
  EXPECT_FALSE(DbRefIsSet(DbFindTableCell(table_, 1, 6, &owner, kDbRefNone)));
}

TEST_F(TableTest, TablesSurviveAReopen) {
  OsGlobalLockGuard lock;
  for (uint32_t r = 1; r <= 3; ++r) AddRow(r);
  // The table keeps the same reference after the reopen, so the rows and key links were stored
  // rather than cached.
  Reopen();
  DbRef t = DbFindTableOfGroup(1, 1);
  ASSERT_EQ(table_, t);
  EXPECT_EQ(2u, FindByKeys(ValueOf(2, 1), ValueOf(2, 3)));
  EXPECT_EQ(9, DbCountTableCells(t));
  EXPECT_EQ(0u, dbtest::RawFileSum(db()));
}

TEST_F(TableTest, DeletingAMiddleRowRenumbersTheRest) {
  OsGlobalLockGuard lock;
  for (uint32_t r = 1; r <= 3; ++r) AddRow(r);
  DbTableOwner owner{};
  // Leaves the owner's cursor on the row about to be deleted.
  DbRef oldSecond = DbFindTableRow(table_, 2, &owner);  // the owner's cursor sits on it
  DbRef oldThird = DbFindTableRow(table_, 3, nullptr);
  ASSERT_EQ(1, DbDeleteTableRow(table_, 2));
  EXPECT_EQ(2u, Get32(table_, kDbTableRowCount));
  std::vector<std::vector<uint32_t>> rows = Rows();
  ASSERT_EQ(2u, rows.size());
  // The old row 3 now reports row 2 in its cells, but its values still read 30x.
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 1, 101, 2, 1, 102, 3, 1, 103}), rows[0]);
  EXPECT_EQ((std::vector<uint32_t>{2, 1, 2, 301, 2, 2, 302, 3, 2, 303}), rows[1]);
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 101}, {2, 301}}), Column(1));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 103}, {2, 303}}), Column(3));
  // Found afterwards, through the global cursors and through a stale owner.
  EXPECT_EQ(oldThird, DbFindTableRow(table_, 2, nullptr));
  // The stale owner finds the renumbered record, not the deleted one.
  EXPECT_EQ(oldThird, DbFindTableRow(table_, 2, &owner));
  EXPECT_NE(oldSecond, DbFindTableRow(table_, 2, &owner));
  EXPECT_FALSE(DbRefIsSet(DbFindTableRow(table_, 3, nullptr)));
  // The deleted row's keys match nothing, while old row 3's keys now return 2.
  EXPECT_EQ(0u, FindByKeys(ValueOf(2, 1), ValueOf(2, 3)));
  EXPECT_EQ(2u, FindByKeys(ValueOf(3, 1), ValueOf(3, 3)));
  EXPECT_EQ(ValueOf(3, 3), CellValue(DbFindTableCell(table_, 3, 2, nullptr, kDbRefNone)));
  EXPECT_EQ(6, DbCountTableCells(table_));
  // Row 3 is past the new row count of 2, and row 0 is refused.
  EXPECT_EQ(0, DbDeleteTableRow(table_, 3)) << "beyond the row count";
  EXPECT_EQ(0, DbDeleteTableRow(table_, 0));
}

TEST_F(TableTest, DeletingTheFirstRowMovesEveryColumnsFirstCell) {
  OsGlobalLockGuard lock;
  for (uint32_t r = 1; r <= 3; ++r) AddRow(r);
  // Removing row 1 must repoint every key column's head to old row 2's cell, now numbered 1.
  ASSERT_EQ(1, DbDeleteTableRow(table_, 1));
  for (uint32_t attr : {1u, 3u}) {
    DbRef col = DbFindTableColumn(table_, attr, nullptr);
    DbRef first = GetRef(col, kDbColumnFirstCell);
    EXPECT_EQ(1u, Get32(first, kDbCellRow));
    EXPECT_EQ(ValueOf(2, attr), CellValue(first));
  }
  ASSERT_EQ(1, DbDeleteTableRow(table_, 1));
  ASSERT_EQ(1, DbDeleteTableRow(table_, 1));
  EXPECT_EQ(0u, Get32(table_, kDbTableRowCount));
  // With no rows left, deleting row 1 is refused.
  EXPECT_EQ(0, DbDeleteTableRow(table_, 1)) << "no rows left";
  EXPECT_TRUE(Column(1).empty());
}

// Rows need not have a cell in every key column.
TEST_F(TableTest, DeletingWhereARowLacksAKeyCell) {
  OsGlobalLockGuard lock;
  AddRow(1);
  // Cell count so far: 3 + 2 + 3 + 2 = 10.
  AddRow(2, {2, 3});  // no cell in key column 1
  AddRow(3);
  AddRow(4, {1, 2});  // none in key column 3
  // Row 4's column-1 cell is renumbered to row 3 and keeps the value 401.
  ASSERT_EQ(1, DbDeleteTableRow(table_, 3));  // its column-1 predecessor is row 1's cell
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 101}, {3, 401}}), Column(1));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 103}, {2, 203}}), Column(3));
  // Row 2 is unlinked from column 3 only. That leaves 10 - 3 - 2 = 5 cells.
  ASSERT_EQ(1, DbDeleteTableRow(table_, 2));  // no cell in column 1 to unlink
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 101}, {2, 401}}), Column(1));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 103}}), Column(3));
  EXPECT_EQ(5, DbCountTableCells(table_));
}

TEST_F(TableTest, TruncateKeepsTheFirstRows) {
  OsGlobalLockGuard lock;
  for (uint32_t r = 1; r <= 3; ++r) AddRow(r);
  // The argument is the first row to drop, so rows 3 and up go.
  ASSERT_EQ(1, DbTruncateTable(table_, 3));
  EXPECT_EQ(2u, Get32(table_, kDbTableRowCount));
  EXPECT_EQ(2u, Rows().size());
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 101}, {2, 201}}), Column(1));
  EXPECT_EQ(0u, FindByKeys(ValueOf(3, 1), ValueOf(3, 3)));

  // Down to no row: the columns stay, their cells and the rows go.
  ASSERT_EQ(1, DbTruncateTable(table_, 1));
  EXPECT_EQ(0u, Get32(table_, kDbTableRowCount));
  EXPECT_EQ(2u, Get32(table_, kDbTableKeyCount));
  EXPECT_FALSE(DbRefIsSet(GetRef(table_, kDbTableFirstRow)));
  EXPECT_TRUE(Column(1).empty());
  EXPECT_TRUE(Column(3).empty());

  // The add-row command starts again with cleared cursors; the new row is
  // linked into the key columns.
  DbTableCacheClear();
  AddRow(1);
  EXPECT_EQ(1u, FindByKeys(ValueOf(1, 1), ValueOf(1, 3)));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 101}}), Column(1));
  // Truncating from row 0 is refused.
  EXPECT_EQ(0, DbTruncateTable(table_, 0));
}

TEST_F(TableTest, AddRowAfterCursorResetAppends) {
  OsGlobalLockGuard lock;
  for (uint32_t r = 1; r <= 2; ++r) AddRow(r);
  // With the cursors cleared, row 3 must still be appended after row 2, both in the table and in
  // column 1.
  DbTableCacheClear();
  AddRow(3);
  EXPECT_EQ(3u, Get32(table_, kDbTableRowCount));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{1, 101}, {2, 201}, {3, 301}}), Column(1));
  DbTableCacheClear();
  // The add looks for the existing position even without cursors, so it is refused and no second
  // row 2 appears.
  EXPECT_FALSE(DbRefIsSet(DbAddTableCell(table_, 2, 2, Value(9)))) << "the position is taken";
  EXPECT_EQ(3u, Get32(table_, kDbTableRowCount)) << "no second row 2";
}

TEST_F(TableTest, DamagedRowChainEndsTheWalk) {
  OsGlobalLockGuard lock;
  for (uint32_t r = 1; r <= 3; ++r) AddRow(r);
  DbRef third = DbFindTableRow(table_, 3, nullptr);
  // Points row 3 back at the first row, making the row chain a cycle.
  ASSERT_EQ(1, DbSetFieldRef(third, kDbRowNext, GetRef(table_, kDbTableFirstRow)));
  DbTableCacheClear();
  // Each walk below must end with failure instead of looping: a missing row, a count of -1, no key
  // match, and a refused delete.
  EXPECT_FALSE(DbRefIsSet(DbFindTableRow(table_, 9, nullptr)));
  EXPECT_EQ(-1, DbCountTableCells(table_));
  EXPECT_EQ(0u, FindByKeys(1, 1));
  EXPECT_EQ(0, DbDeleteTableRow(table_, 3)) << "renumbering the cycle fails";
}

}  // namespace
