// CBrenthal's lookups: rows by keys (through the row lists' key indexes),
// the get and get-next of a mapped attribute (with the group's current row
// as the fast path), and a cell's WMI value.
#include "mapper/dmi/brenthal.h"
#include "mapper/wmi/sarnow_ma.h"

namespace {

// The first regular row from the head whose key values equal `keys`; 0
// when none.
uint32_t scanForKeys(CKeyedList* rows, CKeyedList* keys) {
  // Used when the key index is off: a walk in list order in which First and Next write each node's
  // key into `key`, so a match returns its row number; non-regular rows are passed over.
  uint32_t key = 0;
  for (auto* cell = static_cast<CellInfo*>(rows->First(&key)); cell != nullptr;
       cell = static_cast<CellInfo*>(rows->Next(&key))) {
    if (IsRegularRow(key) && CToolBox::ListsEqual(cell->keyValues.get(), keys)) return key;
  }
  return 0;
}

// From the node with `key` (0: before the head) to the next regular row.
uint32_t nextRegular(CKeyedList* rows, uint32_t key) {
  // A key of 0 starts at the head; any other key is stepped past first, so `key` itself is never
  // returned.
  void* cell = key == 0 ? rows->First(&key) : rows->Next(&key);
  while (cell != nullptr && !IsRegularRow(key)) cell = rows->Next(&key);
  return cell == nullptr ? 0 : key;
}

// Whether the cell of the group's current row carries exactly `keys`.
bool currentRowMatches(CKeyedList* rows, GroupInfo* group, CKeyedList* keys) {
  if (group->currentRow == 0) return false;
  auto* cell = static_cast<CellInfo*>(rows->Find(group->currentRow));
  return cell != nullptr && CToolBox::ListsEqual(cell->keyValues.get(), keys);
}

// Whether the head cell carries a key list; the lookups below attempt a key match only when it
// does.
bool firstCellHasKeys(CKeyedList* rows) {
  auto* first = static_cast<CellInfo*>(rows->First(nullptr));
  return first != nullptr && first->keyValues != nullptr;
}

}  // namespace

// ---- the key index -------------------------------------------------------------

uint32_t CBrenthal::firstRegularMatch(CKeyedList* rows, CKeyedList* keys) {
  if (keys == nullptr) return 0;
  platform::CriticalSectionGuard guard(indexLock_);
  if (!indexEnabled_) return scanForKeys(rows, keys);
  // The index is built lazily on a list's first search; try_emplace tells whether the entry is
  // new, and later searches reuse it until an edit drops it.
  auto [it, built] = indexes_.try_emplace(rows);
  if (built) it->second.Build(rows);
  return it->second.Find(RowKeyIndex::KeyText(keys));
}

void CBrenthal::keyIndexAppended(CKeyedList* rows, uint32_t row, const CellInfo& cell) {
  platform::CriticalSectionGuard guard(indexLock_);
  // Only an existing index is updated; a list without one is indexed in full at its next search,
  // this row included.
  if (auto it = indexes_.find(rows); it != indexes_.end()) it->second.Appended(row, cell);
}

void CBrenthal::keyIndexRemoving(CKeyedList* rows, uint32_t row, const CellInfo& cell) {
  platform::CriticalSectionGuard guard(indexLock_);
  // When Removed returns false the index is erased rather than patched, and the next search
  // rebuilds it.
  if (auto it = indexes_.find(rows); it != indexes_.end() && !it->second.Removed(row, cell)) {
    indexes_.erase(it);
  }
}

void CBrenthal::dropKeyIndex(const CKeyedList* rows) {
  platform::CriticalSectionGuard guard(indexLock_);
  // indexes_ is keyed by the list's address, so the entry must go before the list is freed or its
  // cells' keys change.
  indexes_.erase(rows);
}

// Every row list of the group loses its index, because its cells' key values no longer match what
// was indexed.
void CBrenthal::KeyTextsChanged(uint32_t component, uint32_t group) {
  forEachRowList(component, group, [&](CKeyedList* rows) {
    dropKeyIndex(rows);
    return true;
  });
}

void CBrenthal::SetKeyIndexEnabled(bool enabled) {
  platform::CriticalSectionGuard guard(indexLock_);
  indexEnabled_ = enabled;
  indexes_.clear();
}

// ---- lookups -------------------------------------------------------------------

uint32_t CBrenthal::nextReachable(CKeyedList* rows, uint32_t key) {
  // A row whose keys an earlier row holds too cannot be reached by them:
  // a walk that stepped onto it would go on from the earlier row, and the
  // attributes of one row of the walk would come from two instances.
  uint32_t next = nextRegular(rows, key);
  while (next != 0) {
    auto* cell = static_cast<CellInfo*>(rows->Find(next));
    // The walk stops at a cell with no key list or at a row that is the first match for its own
    // keys. Example: rows 1 {A}, 2 {A}, 3 {B}; from row 1, row 2 first matches at row 1 and is
    // skipped, so row 3 is returned.
    if (cell == nullptr || cell->keyValues == nullptr ||
        firstRegularMatch(rows, cell->keyValues.get()) == next) {
      break;
    }
    next = nextRegular(rows, next);
  }
  return next;
}

ValueInfo* CBrenthal::newValueInfo(CellInfo* cell, AttributeInfo* attribute, GroupInfo* group) {
  return links_.toolbox->NewValueInfo(cell, attribute,
                                      group == nullptr ? nullptr : &group->groupClass);
}

uint32_t CBrenthal::FindRowByKeys(uint32_t component, uint32_t group, uint32_t attribute,
                                  CKeyedList* keys) {
  CKeyedList* rows = GetRowList(component, group, attribute);
  if (rows == nullptr) return 0;
  // Without keys the answer is 1 for any non-empty list and 0 for an empty one.
  if (keys == nullptr) return rows->Count() != 0 ? 1 : 0;
  return firstRegularMatch(rows, keys);
}

ValueInfo* CBrenthal::GetValueInfo(uint32_t component, uint32_t group, uint32_t attribute,
                                   uint32_t row) {
  CKeyedList* rows = GetRowList(component, group, attribute);
  GroupInfo* info = GetGroupInfo(component, group);
  if (rows == nullptr) return nullptr;
  auto* cell = static_cast<CellInfo*>(rows->Find(row));
  if (cell == nullptr) return nullptr;
  // Records the row so that a following by-keys lookup on it takes the fast path.
  if (info != nullptr) info->currentRow = row;
  return newValueInfo(cell, GetAttributeInfo(component, group, attribute), info);
}

ValueInfo* CBrenthal::GetValueInfoByKeys(uint32_t component, uint32_t group, uint32_t attribute,
                                         CKeyedList* keys, uint32_t* row) {
  *row = 0;
  CKeyedList* rows = GetRowList(component, group, attribute);
  GroupInfo* info = GetGroupInfo(component, group);
  if (rows == nullptr || info == nullptr) return nullptr;
  uint32_t found = 0;
  if (currentRowMatches(rows, info, keys)) {
    found = info->currentRow;
  } else {
    if (keys == nullptr) {
      found = nextRegular(rows, 0);
    } else if (firstCellHasKeys(rows)) {
      found = firstRegularMatch(rows, keys);
    }
    // currentRow follows the result even when it is 0, so a miss turns the fast path off.
    info->currentRow = found;
  }
  AttributeInfo* attr = GetAttributeInfo(component, group, attribute);
  // A miss still yields a ValueInfo, built from a null cell, with *row left 0.
  auto* cell = found == 0 ? nullptr : static_cast<CellInfo*>(rows->Find(found));
  *row = cell == nullptr ? 0 : found;
  return newValueInfo(cell, attr, info);
}

ValueInfo* CBrenthal::GetNextValueInfo(uint32_t component, uint32_t group, uint32_t attribute,
                                       CKeyedList* keys, uint32_t* row) {
  *row = 0;
  CKeyedList* rows = GetRowList(component, group, attribute);
  GroupInfo* info = GetGroupInfo(component, group);
  if (rows == nullptr || info == nullptr) return nullptr;
  uint32_t next = 0;
  // Current row matching: the walk goes on from it. Known keys with a keyed head: from their first
  // match, and unknown keys end the walk. Otherwise, no keys included: from the head.
  if (currentRowMatches(rows, info, keys)) {
    next = nextReachable(rows, info->currentRow);
  } else if (keys != nullptr && firstCellHasKeys(rows)) {
    uint32_t start = firstRegularMatch(rows, keys);
    next = start == 0 ? 0 : nextReachable(rows, start);
  } else {
    next = nextReachable(rows, 0);
  }
  if (next == 0) return nullptr;
  info->currentRow = next;
  *row = next;
  return newValueInfo(static_cast<CellInfo*>(rows->Find(next)),
                      GetAttributeInfo(component, group, attribute), info);
}

VariantInfo* CBrenthal::GetCellValue(uint32_t component, uint32_t group, uint32_t attribute,
                                     uint32_t row) {
  if (links_.wmi == nullptr) return nullptr;
  // This also moves the group's current row; the name is freed once WMI has produced the value.
  ValueInfo* name = GetValueInfo(component, group, attribute, row);
  if (name == nullptr) return nullptr;
  VariantInfo* value = links_.wmi->GetValue(name, nullptr);
  CToolBox::DeleteValueInfo(name);
  return value;
}
