/*
 * Parses Table statements: the Class, Id and Name clauses, and then the rows of values for the
 * group whose class the table names. The class's defining group either becomes the group with this
 * id or, when it already has an id, serves as a template for a new group. A MifTable is appended
 * to the shared list, and RowParser stores each cell in that table's list in the arena. A row
 * error is thrown as RowError, reported once, and the rest of the table is skipped. A table that
 * ends with no cells is dropped again. Readers find a group's table through an index synced with
 * the table list.
 */
#include "servicelayer/mif/mif_table.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "servicelayer/mif/mif_attribute.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/mif/mif_integer.h"
#include "servicelayer/mif/mif_parse_internal.h"
#include "servicelayer/mif/mif_parser.h"
#include "servicelayer/mif/mif_token_match.h"

namespace {

using K = MifKeywordId;

constexpr uint16_t kWarnTableOneClass = 2691;
constexpr uint16_t kErrBadValue = 3653;
constexpr uint16_t kErrNoEquals = 3662;
constexpr uint16_t kErrNoString = 3663;
constexpr uint16_t kErrNoNumber = 3664;
constexpr uint16_t kErrNoBraceOrEnd = 3665;
constexpr uint16_t kErrNoPath = 3668;
constexpr uint16_t kErrNoValue = 3669;
constexpr uint16_t kErrTooLong = 3670;
constexpr uint16_t kErrNoRows = 3671;
constexpr uint16_t kErrTooFew = 3674;
constexpr uint16_t kErrIdExists = 3678;
constexpr uint16_t kErrNoClassGroup = 3684;
constexpr uint16_t kErrTooMany = 3685;
constexpr uint16_t kErrNoComma = 3686;
constexpr uint16_t kErrKindDiffers = 3694;
constexpr uint16_t kErrKeysRepeat = 3695;
constexpr uint16_t kErrNoDefault = 3696;
constexpr uint16_t kFatalClassWide = 4653;
constexpr uint16_t kFatalTableMemory = 4681;
constexpr const char* kComponentIdPrefix = "DMTF|ComponentID|";
constexpr const char* kZeroDate = "00000000000000.000000+000";

MifParseState& state() { return MifCtx().parse; }

// The first table of the group, or null.
const MifTable* tableOf(uint32_t groupId) {
  // Keyed by group id, so for two tables with the same group id only the one Find returns is
  // visible.
  MifListIndex<MifTable, uint32_t>& ix = state().index.tableByGroup;
  ix.Sync(state().firstTable, &MifTable::next,
          [](const MifTable* t) { return std::optional<uint32_t>(t->groupId); });
  return ix.Find(groupId);
}

void reportAt(const MifToken& t, uint16_t code) { MifErrReport(t.line, t.column, code); }
[[noreturn]] void fatalAt(const MifToken& t, uint16_t code) { MifFatal(t.line, t.column, code); }

// A row error: reported, then the rest of the table is skipped.
struct RowError {
  MifToken at;
  uint16_t code;
};

// One column of the row being parsed.
struct Column {
  uint32_t id = 0;
  uint32_t kind = kMifCellValue;
  const MifCell* cell = nullptr;  // the cell of this row's value, if stored
  bool key = false;
};

// Walks the rows of one table for a group, one column for each attribute of the group in
// MifAttrNextId order. Values are stored as cells in the table's list as they are parsed, so the
// rows before an error keep their cells.
class RowParser {
 public:
  RowParser(MifTable* table, MifGroup* group) : table_(table), group_(group) {}

  // false when the group has no attributes to take values.
  bool Init() {
    for (uint32_t id = MifAttrNextId(group_, 0); id != 0; id = MifAttrNextId(group_, id)) {
      Column c;
      c.id = id;
      c.key = MifGroupIsKey(group_, id) != 0;
      columns_.push_back(c);
    }
    hasKeys_ = std::any_of(columns_.begin(), columns_.end(), [](const Column& c) { return c.key; });
    return !columns_.empty();
  }

  // Parses the rows; the cursor stands behind the first "{".
  void Run() {
    // kRowStart: just after "{". kAfterComma: a "," came and no value has come since. kAfterValue:
    // a value was parsed. For three columns, "{1,,3}" takes 1, then a "," moving to column 1, then
    // a second "," that stores column 1's default, then 3, which makes three values at "}".
    enum class Pos { kRowStart, kAfterComma, kAfterValue };
    Pos pos = Pos::kRowStart;
    size_t col = 0;
    size_t values = 0;
    StartRow();
    for (;;) {
      MifToken t = TokCurrent();
      if (mifPunctAt(t, '}')) {
        // "{}" is rejected, even when every column has a default.
        if (pos == Pos::kRowStart) throw RowError{t, kErrNoValue};
        if (pos == Pos::kAfterComma) {
          // A row ending in "," gets the default for its last column; for example, "{1,}" with two
          // columns.
          Default(col, t);
          ++values;
        }
        if (values != columns_.size()) throw RowError{t, kErrTooFew};
        if (!KeysUnique()) throw RowError{t, kErrKeysRepeat};
        TokNext();
        if (TokMatch("KK", {K::kEnd, K::kTable}).matched) return;
        if (!TokMatchOpenBrace().matched) throw RowError{TokCurrent(), kErrNoBraceOrEnd};
        pos = Pos::kRowStart;
        col = 0;
        values = 0;
        StartRow();
      } else if (mifPunctAt(t, ',')) {
        // A "," straight after "{" or after another "," stands for a default in the current
        // column.
        if (pos != Pos::kAfterValue) {
          Default(col, t);
          ++values;
        }
        // A "," at the last column would open one column too many.
        if (col + 1 >= columns_.size()) throw RowError{t, kErrTooMany};
        ++col;
        pos = Pos::kAfterComma;
        TokNext();
      } else {
        if (pos == Pos::kAfterValue) throw RowError{t, kErrNoComma};
        Value(col);
        ++values;
        pos = Pos::kAfterValue;
      }
    }
  }

 private:
  void StartRow() {
    for (Column& c : columns_) {
      c.cell = nullptr;
      c.kind = kMifCellValue;
    }
  }

  // Within one row, every earlier column must have the same cell kind (value or path) as the new
  // one. StartRow resets all kinds to value for each row.
  void CheckKinds(size_t col, uint32_t kind, const MifToken& at) {
    for (size_t i = 0; i < col; ++i) {
      if (columns_[i].kind != kind) throw RowError{at, kErrKindDiffers};
    }
  }

  void Store(size_t col, uint32_t kind, const uint8_t* value, uint32_t size, const MifToken& at) {
    Column& c = columns_[col];
    auto* cell = MifArenaNew<MifCell>();
    // At least one byte is allocated, so a zero-size value still gets a non-null copy.
    auto* copy = static_cast<uint8_t*>(MifArenaZalloc(std::max<uint32_t>(size, 1)));
    if (cell == nullptr || copy == nullptr) fatalAt(at, kFatalTableMemory);
    std::memcpy(copy, value, size);
    cell->attrId = c.id;
    cell->kind = kind;
    cell->value = copy;
    cell->valueSize = size;
    MifListAppend(&table_->first, &table_->last, cell);
    ++table_->cellCount;
    c.kind = kind;
    c.cell = cell;
  }

  // Uses the attribute's own value as the default, stored as a path cell when the attribute's
  // value flag is set. An attribute with no value and unsupported access stores no cell and is
  // still counted as a value. Any other attribute with no value is an error.
  void Default(size_t col, const MifToken& at) {
    Column& c = columns_[col];
    uint32_t size = 0;
    const uint8_t* value = MifAttrGetValue(group_, c.id, &size);
    uint32_t kind = MifAttrGetValueFlag(group_, c.id) != 0 ? kMifCellPath : kMifCellValue;
    CheckKinds(col, kind, at);
    c.kind = kind;
    if (value != nullptr) {
      Store(col, kind, value, size, at);
    } else if (MifAttrGetAccess(group_, c.id) != kMifAccessUnsupported) {
      throw RowError{at, kErrNoDefault};
    }
  }

  void Value(size_t col) {
    Column& c = columns_[col];
    MifToken first = TokCurrent();
    // An attribute with unsupported access takes only defaults; an explicit value is rejected.
    if (MifAttrGetAccess(group_, c.id) == kMifAccessUnsupported) throw RowError{first, kErrBadValue};
    uint32_t type = MifAttrGetType(group_, c.id);
    if (const TokMatchResult& str = TokMatchString(nullptr); str.matched) {
      MifToken tok = str.entries[0];
      CheckKinds(col, kMifCellValue, tok);
      StringValue(col, type, tok);
      return;
    }
    // An optional "-" before a number: count == 2 means the minus sign was present. Negation is
    // two's complement, so -5 as a 32-bit Integer stores the bits of 0xFFFFFFFB. A minus sign is
    // allowed only for Integer and Integer64, and other types reject numbers altogether.
    if (const TokMatchResult& num = TokMatch("cN", {'-', nullptr}); num.matched) {
      bool negative = num.count == 2;
      MifToken tok = num.entries[num.count - 1];
      bool wide = type == kMifTypeCounter64 || type == kMifTypeInteger64;
      bool numeric = wide || type == kMifTypeCounter || type == kMifTypeGauge ||
                     type == kMifTypeInteger;
      bool signedOk = type == kMifTypeInteger || type == kMifTypeInteger64;
      if (!numeric || (negative && !signedOk)) throw RowError{tok, kErrBadValue};
      uint8_t v[8];
      if (wide) {
        uint64_t value;
        if (!MifParseInteger64Checked(mifTokenChars(tok), &value)) throw RowError{tok, kErrBadValue};
        bytes::Put64(v, negative ? ~value + 1 : value);
      } else {
        uint32_t value;
        if (!MifParseIntegerChecked(mifTokenChars(tok), &value)) throw RowError{tok, kErrBadValue};
        bytes::Put32(v, negative ? ~value + 1 : value);
      }
      CheckKinds(col, kMifCellValue, tok);
      Store(col, kMifCellValue, v, wide ? 8 : 4, tok);
      return;
    }
    // "*name" refers to a path, which must already be defined by a Path statement. The whole
    // counted name, header included, is stored as the cell.
    if (const TokMatchResult& path = TokMatch("CL", {'*', nullptr}); path.matched) {
      MifToken tok = path.entries[1];
      uint8_t* name = mifTokenCounted(tok);
      if (name == nullptr) fatalAt(tok, kFatalTableMemory);
      if (!MifPathExists(name)) throw RowError{tok, kErrNoPath};
      CheckKinds(col, kMifCellPath, tok);
      Store(col, kMifCellPath, name, MifCountedLength(name) + kMifCountedHeader, tok);
      return;
    }
    throw RowError{first, kErrNoValue};
  }

  void StringValue(size_t col, uint32_t type, const MifToken& tok) {
    Column& c = columns_[col];
    // The enumeration is looked up on the table class (the template) when there is one, since the
    // attribute's enumeration is defined there.
    const MifGroup* tableClass = group_->tableClass != nullptr ? group_->tableClass : group_;
    if (MifEnum* e = MifAttrGetEnum(tableClass, c.id); e != nullptr) {
      uint8_t* symbol = mifTokenCounted(tok);
      if (symbol == nullptr) fatalAt(tok, kFatalTableMemory);
      int32_t value = 0;
      if (!MifEnumLookupSymbol(e, symbol, &value)) throw RowError{tok, kErrBadValue};
      uint8_t v[4];
      bytes::Put32(v, static_cast<uint32_t>(value));
      Store(col, kMifCellValue, v, 4, tok);
    } else if (type == kMifTypeOctetString || type == kMifTypeDisplayString) {
      // Text longer than kMifMaxStringText is cut to that length before the size check. The
      // attribute's maximum size must hold the counted header plus the text.
      uint32_t cb = std::min(TokStringTextBytes(tok), kMifMaxStringText);
      if (MifAttrGetMaxSize(group_, c.id) < cb + kMifCountedHeader) throw RowError{tok, kErrTooLong};
      uint8_t v[kMifCountedHeader + kMifMaxStringText];
      bytes::Put32(v, cb);
      std::memcpy(v + kMifCountedHeader, TokGetBytes(tok), cb);
      Store(col, kMifCellValue, v, cb + kMifCountedHeader, tok);
    } else if (type == kMifTypeDate) {
      std::string text;
      if (!mifTokenAnsi(tok, &text)) throw RowError{tok, kErrBadValue};
      // An empty date is taken as the all-zero date, which must still pass MifCheckDate.
      if (text.empty()) text = kZeroDate;
      if (!MifCheckDate(text.c_str())) throw RowError{tok, kErrBadValue};
      uint8_t date[kMifDateSize] = {};
      // Only kMifDateChars are copied; the rest of the kMifDateSize buffer stays zero.
      std::memcpy(date, text.data(), kMifDateChars);
      Store(col, kMifCellValue, date, kMifDateSize, tok);
    } else {
      throw RowError{tok, kErrBadValue};
    }
  }

  // A row's keys as one text: each key cell's attribute, kind and, for a
  // value, its bytes. Two path names agree whatever they name, so their
  // bytes are left out.
  bool KeysUnique() {
    // seenKeys_ spans all rows of this table, so a duplicate is found against any earlier row. Key
    // columns with no stored cell add nothing to the text.
    if (!hasKeys_) return true;
    std::string keys;
    for (const Column& c : columns_) {
      if (!c.key || c.cell == nullptr) continue;
      uint8_t head[8];
      bytes::Put32(head, c.id);
      bytes::Put32(head + 4, c.kind);
      keys.append(reinterpret_cast<char*>(head), sizeof head);
      if (c.kind == kMifCellValue) {
        uint8_t size[4];
        bytes::Put32(size, c.cell->valueSize);
        keys.append(reinterpret_cast<char*>(size), 4);
        keys.append(reinterpret_cast<const char*>(c.cell->value), c.cell->valueSize);
      }
    }
    return seenKeys_.insert(keys).second;
  }

  MifTable* table_;
  MifGroup* group_;
  std::vector<Column> columns_;
  std::set<std::string> seenKeys_;
  bool hasKeys_ = false;
};

}  // namespace

// The section is set to Table so that clause errors get Table codes. When the clauses do not
// match, MifTableMissingEnd reports which clause is at fault and skips the statement.
void MifParseTable() {
  MifParseState& s = state();
  MifSetSection(MifSection::kTable);
  const TokClauseResult& r = TokMatchClauses("LIL", {K::kClass, K::kId, K::kName});
  if (!r.matched) {
    MifTableMissingEnd(false);
    return;
  }
  MifToken classTok, idTok, nameTok;
  // The clauses may come in any order, so each value is placed by its clause index.
  for (int i = 0; i < r.count; ++i) {
    if (r.index[i] == 0) classTok = r.value[i];
    if (r.index[i] == 1) idTok = r.value[i];
    if (r.index[i] == 2) nameTok = r.value[i];
  }
  std::string klass;
  if (!mifTokenAnsi(classTok, &klass)) fatalAt(classTok, kFatalClassWide);
  uint8_t* classCounted = MifCountedNew(klass.data(), static_cast<uint32_t>(klass.size()));
  if (classCounted == nullptr) fatalAt(classTok, kFatalTableMemory);
  MifGroup* definition = MifGroupFindByClass(classCounted);
  if (definition == nullptr) {
    reportAt(classTok, kErrNoClassGroup);
    TokSkipTo("KK", {K::kEnd, K::kTable});
    return;
  }
  uint8_t* name = mifTokenCounted(nameTok);
  if (name == nullptr) fatalAt(nameTok, kFatalTableMemory);
  uint32_t id = MifParseInteger(mifTokenChars(idTok));
  if (MifGroupExists(id)) {
    reportAt(idTok, kErrIdExists);
    TokSkipTo("KK", {K::kEnd, K::kTable});
    return;
  }
  // Group 1 whose class does not start with the ComponentID prefix gets only a warning; parsing
  // goes on.
  if (id == 1 && klass.compare(0, std::strlen(kComponentIdPrefix), kComponentIdPrefix) != 0) {
    reportAt(idTok, kWarnTableOneClass);
  }
  MifGroup* group = definition;
  // A defining group that already has an id is used as a template for a new group. One with id 0
  // becomes the group with this id.
  if (definition->id != 0) {
    group = MifGroupFromTemplate(id, definition);
  } else {
    MifGroupSetId(definition, id);
  }
  MifGroupSetName(group, name);
  MifGroupSetTable(group, definition);
  auto* table = MifArenaNew<MifTable>();
  if (table == nullptr) fatalAt(idTok, kFatalTableMemory);
  table->groupId = id;
  // The table is appended before its rows are parsed, because MifParseTableRows and
  // MifTableCheckRows work on lastTable.
  MifListAppend(&s.firstTable, &s.lastTable, table);
  if (TokMatchOpenBrace().matched) {
    MifParseTableRows();
    MifTableCheckRows();
  } else {
    MifTableMissingEnd(true);
  }
}

// Must run right after MifParseTable appends the table, since it takes lastTable. Without a group,
// or with a group that has no attributes, it returns without consuming any rows.
void MifParseTableRows() {
  MifTable* table = state().lastTable;
  MifGroup* group = table == nullptr ? nullptr : MifGroupFind(table->groupId);
  if (group == nullptr) return;
  RowParser rows(table, group);
  if (!rows.Init()) return;
  try {
    rows.Run();
  } catch (const RowError& e) {
    reportAt(e.at, e.code);
    // The rows parsed before the error keep their cells in the table.
    TokSkipTo("KK", {K::kEnd, K::kTable});
  }
}

void MifTableCheckRows() {
  MifTable* table = state().lastTable;
  // A table with no stored cells, because of an error in its first row or because every value was
  // a default without a value, is reported and removed.
  if (table != nullptr && table->cellCount == 0) {
    reportAt(TokCurrent(), kErrNoRows);
    MifTableDropLast();
  }
}

void MifTableMissingEnd(bool madeTable) {
  MifToken cur = TokCurrent();
  uint16_t code = kErrNoBraceOrEnd;
  // A Name, Id or Class keyword at the cursor points at a broken clause. A following "=" means the
  // value is missing, a number for Id and a string otherwise; with no "=", the "=" is missing. For
  // example, "Id = }" gives kErrNoNumber.
  if (cur.type == TokenType::kKeyword &&
      (cur.keyword == K::kName || cur.keyword == K::kId || cur.keyword == K::kClass)) {
    bool equals = mifPunctAt(mifPeekSecond(), '=');
    uint16_t valueCode = cur.keyword == K::kId ? kErrNoNumber : kErrNoString;
    code = equals ? valueCode : kErrNoEquals;
  }
  reportAt(cur, code);
  TokSkipTo("KK", {K::kEnd, K::kTable});
  // Only a table this statement appended is removed.
  if (madeTable) MifTableDropLast();
}

uint32_t MifTableCellCount(uint32_t groupId) {
  const MifTable* t = tableOf(groupId);
  return t == nullptr ? 0 : t->cellCount;
}

// With *cursor null, the n-th cell (from 1) of the group's table is returned, and n == 0 gives
// none. Later calls pass back *cursor and get the next cell, so a whole table is read as n = 1
// followed by repeated calls. It returns 1 while a cell is found and 0 after clearing every
// output.
int MifTableNextValue(uint32_t groupId, uint32_t n, const MifCell** cursor, uint32_t* attrId,
                      uint32_t* kind, const uint8_t** value) {
  const MifCell* cell = nullptr;
  if (*cursor != nullptr) {
    cell = (*cursor)->next;
  } else {
    if (const MifTable* t = tableOf(groupId); t != nullptr) {
      cell = n == 0 ? nullptr : t->first;
      for (uint32_t i = 1; cell != nullptr && i < n; ++i) cell = cell->next;
    }
  }
  *cursor = cell;
  *attrId = cell == nullptr ? 0 : cell->attrId;
  *kind = cell == nullptr ? 0 : cell->kind;
  *value = cell == nullptr ? nullptr : cell->value;
  return cell != nullptr ? 1 : 0;
}

MifTable* MifTableFirst() { return state().firstTable; }

void MifTableDropLast() {
  MifListDropLast(&state().firstTable, &state().lastTable);
  // Invalidated so that tableOf cannot return the removed table through the group-id index.
  state().index.tableByGroup.Invalidate();
}

void MifTableListFree() {
  // Only the list heads are cleared; the tables and cells stay in the arena until it is reset.
  state().firstTable = nullptr;
  state().lastTable = nullptr;
}
