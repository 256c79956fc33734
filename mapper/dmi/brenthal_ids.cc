// CBrenthal's ids: free component and group ids, regular and provisional
// row ids, complete rows and the activation cursors.
#include <algorithm>
#include <new>

#include "mapper/dmi/brenthal.h"

// One past the list's tail id; for example, a tail of 0x10000003 gives 0x10000004.
uint32_t CBrenthal::NextFreeComponentId() {
  uint32_t last = 0;
  components_.Last(&last);
  // `last` stays 0 only when the list has no entries.
  if (last == 0) return kFirstFreeId;
  uint32_t id = last + 1;
  while (id == 0 || components_.Contains(id)) ++id;
  return id;
}

uint32_t CBrenthal::NextFreeGroupId(uint32_t component) {
  CKeyedList* groups = groupList(component);
  if (groups == nullptr || groups->Count() == 0) return kFirstFreeId;
  // Re-keying keeps a group's place in the list, so the tail need not
  // hold the highest id: the id goes above every id a group holds, and
  // past any held id should that wrap.
  uint32_t highest = 0;
  uint32_t key = 0;
  // For example, groups held in list order 0x10000005, 0x10000002 give highest 0x10000005 and the
  // result 0x10000006.
  for (groups->First(&key); key != 0; groups->Next(&key)) highest = std::max(highest, key);
  uint32_t id = highest + 1;
  while (id == 0 || groups->Contains(id)) ++id;
  return id;
}

CKeyedList* CBrenthal::firstRowList(uint32_t component, uint32_t group) {
  CKeyedList* attributes = attributeList(component, group);
  // Only the data is wanted, so no key is written back.
  return attributes == nullptr ? nullptr : static_cast<CKeyedList*>(attributes->First(nullptr));
}

// On equal counts the earlier list is kept, so the first of the longest wins.
CKeyedList* CBrenthal::longestRowList(uint32_t component, uint32_t group) {
  CKeyedList* longest = nullptr;
  forEachRowList(component, group, [&](CKeyedList* rows) {
    if (longest == nullptr || rows->Count() > longest->Count()) longest = rows;
    return true;
  });
  return longest;
}

// Only the first attribute's row list is read; it walks back from its tail past provisional ids,
// and gives 0 when no regular row is left.
uint32_t CBrenthal::LastRowId(uint32_t component, uint32_t group) {
  CKeyedList* rows = firstRowList(component, group);
  if (rows == nullptr) return 0;
  uint32_t key = 0;
  rows->Last(&key);
  while (key != 0 && !IsRegularRow(key)) rows->Prev(&key);
  return key;
}

// Rows are walked on the longest row list, so rows missing from other attributes are still
// visited; provisional ids are skipped.
uint32_t CBrenthal::NextRowId(uint32_t component, uint32_t group, uint32_t cursor) {
  CKeyedList* rows = longestRowList(component, group);
  if (rows == nullptr) return 0;
  uint32_t key = cursor;
  if (cursor == 0) {
    rows->First(&key);
  } else if (rows->Contains(cursor)) {
    rows->Next(&key);
  } else {
    return 0;
  }
  while (key != 0 && !IsRegularRow(key)) rows->Next(&key);
  return key;
}

bool CBrenthal::IsRowComplete(uint32_t component, uint32_t group, uint32_t row) {
  CKeyedList* attributes = attributeList(component, group);
  GroupInfo* info = GetGroupInfo(component, group);
  // A row counts as complete only when the group holds as many attributes as its GroupInfo
  // declares and every row list present contains the row.
  if (attributes == nullptr || info == nullptr || attributes->Count() != info->attributeCount) {
    return false;
  }
  bool complete = true;
  forEachRowList(component, group, [&](CKeyedList* rows) {
    complete = rows->Contains(row);
    return complete;
  });
  return complete;
}

void CBrenthal::ReKeyRow(uint32_t component, uint32_t group, uint32_t row, bool provisional) {
  GroupInfo* info = GetGroupInfo(component, group);
  if (attributeList(component, group) == nullptr) return;
  uint32_t id = 0;
  // The provisional id comes from the group's own row counter through CToolBox::NextCounter.
  if (provisional) {
    if (info == nullptr) return;
    id = CToolBox::NextCounter(info);
  } else {
    // After every regular id: a row re-keyed keeps its place in the lists,
    // so the last regular row in list order need not hold the highest.
    forEachRowList(component, group, [&](CKeyedList* rows) {
      uint32_t key = 0;
      for (rows->First(&key); key != 0; rows->Next(&key)) {
        if (IsRegularRow(key) && key > id) id = key;
      }
      return true;
    });
    // For example, regular ids 1, 2 and 5 in any order give 6; with no regular row the id is 1.
    ++id;
  }
  // A counter that answers 0 leaves the row as it is.
  if (id == 0) return;
  forEachRowList(component, group, [&](CKeyedList* rows) {
    (void)rows->ReKeyKey(row, id);
    return true;
  });
  // Every row list changed keys, so the group's key indexes are dropped.
  KeyTextsChanged(component, group);
}

void CBrenthal::ReKeyIncompleteRows(uint32_t component, uint32_t group) {
  GroupInfo* info = GetGroupInfo(component, group);
  if (info == nullptr || info->keyIds == nullptr || info->keyIds->size == 0) return;
  for (uint32_t row = NextRowId(component, group, 0); row != 0;) {
    // The successor is taken before re-keying: once the row is provisional it is no longer in
    // NextRowId's walk, and a lookup from it would return 0.
    uint32_t next = NextRowId(component, group, row);
    if (!IsRowComplete(component, group, row)) ReKeyRow(component, group, row, true);
    row = next;
  }
}

uint32_t CBrenthal::NextComponentToActivate() {
  for (uint32_t c = NextComponent(0); c != 0; c = NextComponent(c)) {
    // The first component in list order whose record is in state kMapped; 0 when there is none.
    if (ComponentInfo* info = GetComponentInfo(c); info != nullptr && info->state == ComponentState::kMapped) return c;
  }
  return 0;
}

uint32_t CBrenthal::NextUnmatchedGroup(uint32_t component) {
  for (uint32_t g = NextGroup(component, 0); g != 0; g = NextGroup(component, g)) {
    // The first group whose record has aligned == 0; groups without a GroupInfo are passed over.
    if (GroupInfo* info = GetGroupInfo(component, g); info != nullptr && info->aligned == 0) {
      return g;
    }
  }
  return 0;
}

CDmiStringValue* CBrenthal::NextRowPath(uint32_t component, uint32_t group, uint32_t attribute,
                                        uint32_t* cursor) {
  CKeyedList* rows = GetRowList(component, group, attribute);
  GroupInfo* info = GetGroupInfo(component, group);
  if (rows == nullptr || info == nullptr || cursor == nullptr) return nullptr;
  uint32_t key = 0;
  CellInfo* cell = nullptr;
  // Without key ids the answer is always the first row's path, whatever the cursor holds; with key
  // ids the walk goes on from the cursor and skips regular rows, so only provisional rows are
  // returned.
  if (info->keyIds == nullptr || info->keyIds->size == 0) {
    cell = static_cast<CellInfo*>(rows->First(&key));
  } else {
    key = *cursor;
    cell = static_cast<CellInfo*>(key == 0 ? rows->First(&key) : rows->Next(&key));
    while (cell != nullptr && IsRegularRow(key)) cell = static_cast<CellInfo*>(rows->Next(&key));
  }
  if (cell == nullptr) return nullptr;
  *cursor = key;
  auto* copy = new (std::nothrow) CDmiStringValue;
  // The copy belongs to the caller; when the allocation fails, null is returned.
  if (copy != nullptr) copy->Assign(&cell->relativePath);
  return copy;
}
