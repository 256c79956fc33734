// Row reads, row additions and deletions through handler 0, on the
// fixture's three-row table keyed by a date.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "servicelayer/db/db_table.h"
#include "servicelayer/platform/os_locks.h"
#include "servicelayer/platform/sl_status.h"
#include "servicelayer/runtime/handlers/cmd_find.h"
#include "tests/servicelayer/runtime/handlers/handler_test_util.h"

namespace {

using namespace handlertest;

// Date keys of the three rows of the stamps table, in row order.
const char *const kStampText[] = {"19990101000000.000000+000", "20000101000000.000000+000",
                                  "20010101000000.000000+000"};

// Rows are counted from 1, so row 1 takes kStampText[0].
std::vector<Key> StampKey(int row) { return {{1, kDate, Date(kStampText[row - 1])}}; }

// The row answer of a completed row command: its label (attribute 2).
struct RowAnswer {
  uint32_t status = 0;
  uint32_t keyCount = 0;
  uint32_t valueCount = 0;
  // Text of the value entry for attribute 2, with trailing NULs dropped.
  std::string label;
  // The 28 bytes of the first key's value.
  std::vector<uint8_t> key;
};

// Reads the answer that follows the block: key count at +4, key list offset at +8, value count at
// +12, then 16-byte value entries from +16, each with its attribute id at +4 and its value offset
// at +12.
RowAnswer Decode(const std::vector<uint8_t> &bytes, uint32_t length) {
  const uint8_t *c = bytes.data() + length;
  RowAnswer a;
  a.status = bytes::Get32(bytes.data() + 44);
  a.keyCount = bytes::Get32(c + 4);
  a.valueCount = bytes::Get32(c + 12);
  if (a.keyCount > 0) {
    uint32_t keys = bytes::Get32(c + 8);
    uint32_t at = bytes::Get32(c + keys + 8);
    a.key.assign(c + at, c + at + 28);
  }
  for (uint32_t i = 0; i < a.valueCount; ++i) {
    // Value entry 2 begins at c + 48.
    const uint8_t *e = c + 16 + 16 * i;
    if (bytes::Get32(e + 4) == 2) {
      uint32_t at = bytes::Get32(e + 12);
      a.label.assign(reinterpret_cast<const char *>(c + at + 4), bytes::Get32(c + at));
      while (!a.label.empty() && a.label.back() == '\0') a.label.pop_back();
    }
  }
  return a;
}

class CmdRowsTest : public HandlerTest {
 protected:
  // Component at 64, group at 68, key count at 72 and the key list's offset at 76, or 0 without
  // keys.
  static Block RowCmd(uint32_t code, const std::vector<Key> &keys, uint32_t handle = 1) {
    Block b(code, handle);
    b.Put(64, kFix).Put(68, kStamps).Put(72, static_cast<uint32_t>(keys.size()));
    b.Put(76, keys.empty() ? 0 : b.AddKeys(keys));
    return b;
  }
  RowAnswer Row(uint32_t code, const std::vector<Key> &keys, uint32_t handle = 1) {
    Completed done = RunAsTask(RowCmd(code, keys, handle), 512, 0);
    EXPECT_EQ(1, done.count);
    if (done.count != 1) {
      RowAnswer none;
      // 0xFFFFFFFF marks a command that did not complete exactly once, so it never matches a real
      // status.
      none.status = 0xFFFFFFFFu;
      return none;
    }
    return Decode(done.bytes, done.length);
  }
  // A change puts 1 at 36, keys at 76 and 80 and values at 84 and 88, each offset 0 when its list
  // is empty.
  static Block RowChange(uint32_t code, uint32_t group, const std::vector<Key> &keys,
                         const std::vector<Key> &values, uint32_t handle = 1) {
    Block b(code, handle);
    b.Put(64, kFix).Put(68, group).Put(36, 1);
    b.Put(76, static_cast<uint32_t>(keys.size())).Put(80, keys.empty() ? 0 : b.AddKeys(keys));
    b.Put(84, static_cast<uint32_t>(values.size()));
    b.Put(88, values.empty() ? 0 : b.AddKeys(values));
    return b;
  }
  uint32_t Change(uint32_t code, uint32_t group, const std::vector<Key> &keys,
                  const std::vector<Key> &values, uint32_t handle = 1) {
    // No confirm buffer: only the status is read back.
    Completed done = RunAsTask(RowChange(code, group, keys, values, handle), 0, 0);
    EXPECT_EQ(1, done.count);
    return done.count == 1 ? bytes::Get32(done.bytes.data() + 44) : 0xFFFFFFFFu;
  }
  static uint32_t RowCount(uint32_t group) {
    DbRef table;
    uint32_t n = 0;
    EXPECT_TRUE(CmdTableRowCount(kFix, group, &table, &n));
    return n;
  }
};

TEST_F(CmdRowsTest, WalkOfTheTable) {
  OsGlobalLockGuard lock;
  // 0x305 takes no key and gives the first row.
  RowAnswer first = Row(0x305, {});
  EXPECT_EQ(0u, first.status);
  EXPECT_EQ(1u, first.keyCount);
  EXPECT_EQ(3u, first.valueCount);
  EXPECT_EQ("one", first.label);
  EXPECT_EQ(Date(kStampText[0]), first.key);

  RowAnswer byKey = Row(0x304, StampKey(2));
  EXPECT_EQ(0u, byKey.status);
  EXPECT_EQ("two", byKey.label);

  // 0x306 with row 1's key gives the row after it; past row 3 it answers DBERR_ROW_NOT_FOUND.
  RowAnswer next = Row(0x306, StampKey(1));
  EXPECT_EQ(0u, next.status);
  EXPECT_EQ("two", next.label);
  EXPECT_EQ(Date(kStampText[1]), next.key);
  EXPECT_EQ("three", Row(0x306, StampKey(2)).label);
  EXPECT_EQ(DBERR_ROW_NOT_FOUND, Row(0x306, StampKey(3)).status);
}

// A row read without keys answers as the first row, and the block comes
// back with its own code and key count.
TEST_F(CmdRowsTest, GetRowWithoutKeysIsTheFirstRow) {
  OsGlobalLockGuard lock;
  Completed done = RunAsTask(RowCmd(0x304, {}), 512, 0);
  ASSERT_EQ(1, done.count);
  EXPECT_EQ(0x304u, bytes::Get32(done.bytes.data() + 4));
  EXPECT_EQ(0u, bytes::Get32(done.bytes.data() + 72));
  RowAnswer a = Decode(done.bytes, done.length);
  EXPECT_EQ(0u, a.status);
  EXPECT_EQ("one", a.label);
  EXPECT_EQ(1u, a.keyCount);
}

// A date key is matched over its 25 characters by the value lookup and
// over all 28 bytes by the row lookup.
TEST_F(CmdRowsTest, DateKeyComparedOver25And28Bytes) {
  OsGlobalLockGuard lock;
  std::vector<Key> odd = StampKey(2);
  // Bytes 25 to 27 are changed, so the date text is unchanged but the 28-byte value is not.
  odd[0].value[25] = 'x';
  odd[0].value[26] = 'y';
  odd[0].value[27] = 'z';
  CmdKey k{1, kDate, odd[0].value.data(), 28};
  uint32_t row = 0;
  DbRef ref;
  EXPECT_TRUE(
      CmdFindValue(nullptr, kFix, kStamps, 2, &k, 1, CmdRowMode::kByKeys, false, &row, &ref));
  EXPECT_EQ(2u, row);
  EXPECT_EQ(0u, CmdFindRow(nullptr, kFix, kStamps, &k, 1));
  std::vector<Key> exact = StampKey(2);
  CmdKey e{1, kDate, exact[0].value.data(), 28};
  EXPECT_EQ(2u, CmdFindRow(nullptr, kFix, kStamps, &e, 1));
  // Through the commands: a get finds the row, a delete does not.
  EXPECT_EQ("two", Row(0x304, odd).label);
  // The failed delete leaves all three rows in place.
  EXPECT_EQ(DBERR_ROW_NOT_FOUND, Change(0x501, kStamps, odd, {}));
  EXPECT_EQ(3u, RowCount(kStamps));
}

TEST_F(CmdRowsTest, AddRowRules) {
  OsGlobalLockGuard lock;
  const std::vector<Key> newKey = StampKey(1);
  struct Case {
    const char *name;
    uint32_t group;
    std::vector<Key> keys, values;
    uint32_t status;
  };
  const std::vector<Key> key2002 = {{1, kDate, Date("20020101000000.000000+000")}};
  const std::vector<Case> cases = {
      {"existing keys", kStamps, StampKey(1), {}, DBERR_ILLEGAL_KEYS},
      {"value of another type", kStamps, key2002, {{2, kInt, Int(4)}}, SLERR_UNABLE_TO_ADD_ROW},
      {"value of no attribute", kStamps, key2002, {{9, kInt, Int(4)}}, SLERR_UNABLE_TO_ADD_ROW},
      {"key repeated with other bytes",
       kStamps,
       key2002,
       {{1, kDate, Date("20030101000000.000000+000")}},
       SLERR_ILL_FORMED_COMMAND},
      {"keys of the wrong type", kStamps, {{1, kInt, Int(1)}}, {}, DBERR_ILLEGAL_KEYS},
      {"bad date key",
       kStamps,
       {{1, kDate, Date("20021301000000.000000+000")}},
       {},
       SLERR_ILL_FORMED_COMMAND},
      {"value over its maximum",
       kStamps,
       key2002,
       {{2, kString, Str(std::string(13, 'l'))}},
       DBERR_VALUE_EXCEEDS_MAXSIZE},
      {"attribute without a default", kNotes, {{1, kInt, Int(2)}}, {}, SLERR_UNABLE_TO_ADD_ROW},
      {"not a table", kScalars, {{1, kInt, Int(2)}}, {}, DBERR_GROUP_NOT_FOUND},
      {"no such group", 42, {{1, kInt, Int(2)}}, {}, SLERR_UNABLE_TO_ADD_ROW},
  };
  for (const Case &t : cases) {
    // Rows are counted only for the two tables; kScalars is not a table and group 42 does not
    // exist.
    uint32_t before = t.group == kStamps || t.group == kNotes ? RowCount(t.group) : 0;
    EXPECT_EQ(t.status, Change(0x500, t.group, t.keys, t.values)) << t.name;
    if (t.group == kStamps || t.group == kNotes) {
      EXPECT_EQ(before, RowCount(t.group)) << t.name;
    }
  }
  // A good row takes the defaults for what is not given.
  EXPECT_EQ(0u, Change(0x500, kStamps, key2002, {{2, kString, Str("four")}}));
  EXPECT_EQ(4u, RowCount(kStamps));
  RowAnswer a = Row(0x304, key2002);
  EXPECT_EQ(0u, a.status);
  EXPECT_EQ("four", a.label);
  // A notes row needs its label given, unlike the case above that gives no value.
  EXPECT_EQ(0u, Change(0x500, kNotes, {{1, kInt, Int(2)}}, {{2, kString, Str("y")}}));
  EXPECT_EQ(2u, RowCount(kNotes));
}

// After a row is deleted by one application another one's walk starts
// again from the table's first rows.
TEST_F(CmdRowsTest, DeleteRowResetsEveryApplicationsCursors) {
  OsGlobalLockGuard lock;
  // Two application handles: one walks the table, the other deletes from it.
  constexpr uint32_t kWalker = 7;
  constexpr uint32_t kDeleter = 8;
  EXPECT_EQ("two", Row(0x306, StampKey(1), kWalker).label);
  // After the read, the walker's row cursor stands at row 2.
  EXPECT_EQ(2u, MaGetRowIterator(kWalker, kFix, kStamps));
  EXPECT_EQ(0u, Change(0x501, kStamps, StampKey(1), {}, kDeleter));
  EXPECT_EQ(2u, RowCount(kStamps));
  // A delete made through the other handle leaves the walker with no row cursor.
  EXPECT_EQ(kMaNoRow, MaGetRowIterator(kWalker, kFix, kStamps));
  EXPECT_EQ("three", Row(0x306, StampKey(2), kWalker).label);
  // Row 1 is already gone, so deleting it a second time finds no row.
  EXPECT_EQ(DBERR_ROW_NOT_FOUND, Change(0x501, kStamps, StampKey(1), {}, kDeleter));
}

// Rows of the policy group only an administrator adds or deletes.
TEST_F(CmdRowsTest, PolicyRowsNeedAnAdministrator) {
  OsGlobalLockGuard lock;
  // Group 4 of kSl, with the rule number as the only key.
  auto change = [](uint32_t code, uint32_t rule) {
    Block b(code);
    b.Put(64, kSl).Put(68, 4).Put(36, 1).Put(76, 1).Put(80, b.AddKeys({{1, kInt, Int(rule)}}));
    return b;
  };
  constexpr uint32_t kUnprivileged = 54321;
  struct Case {
    const char *name;
    uint32_t code, rule, uid;
    // Passed to RunAsTask as its fourth argument; with it set, the unprivileged uid may still add
    // a row.
    bool own;
    uint32_t status;
  };
  const std::vector<Case> cases = {
      {"add, unprivileged", 0x500, 2, kUnprivileged, false, SLERR_INSUFFICIENT_PRIVILEGES},
      {"delete, unprivileged", 0x501, 1, kUnprivileged, false, SLERR_INSUFFICIENT_PRIVILEGES},
      {"add, the service layer", 0x500, 2, kUnprivileged, true, 0},
      {"delete, root", 0x501, 2, 0, false, 0},
  };
  for (const Case &t : cases) {
    // Cases run in order, so root deletes the rule 2 added by the case before it.
    Completed done = RunAsTask(change(t.code, t.rule), 0, t.uid, t.own);
    ASSERT_EQ(1, done.count) << t.name;
    EXPECT_EQ(t.status, bytes::Get32(done.bytes.data() + 44)) << t.name;
  }
}

}  // namespace
