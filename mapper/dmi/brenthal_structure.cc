// CBrenthal's structure: the levels, the records attached to them, the
// cursors, the removals and the cell scan.
#include <new>

#include "mapper/dmi/brenthal.h"
#include "mapper/wmi/sarnow_ma.h"

std::unique_ptr<Brenthal> MakeProcessBrenthal(const CoreObjects& objects) {
  // Without a toolbox or a core there is no mapping database and the result is null.
  if (objects.toolbox == nullptr || objects.core == nullptr) return nullptr;
  return std::make_unique<CBrenthal>(ProcessBrenthalLinks(objects));
}

BrenthalLinks ProcessBrenthalLinks(const CoreObjects& objects) {
  BrenthalLinks links;
  links.toolbox = objects.toolbox;
  links.core = objects.core;
  links.wmi = objects.wmi;
  links.translation = objects.translation;
  links.views = objects.views;
  // A removed group takes the views that depended on it along.
  if (CSarnowMA* wmi = objects.wmi) {
    // The callback exists only when a WMI object does, and RemoveGroup checks for it before
    // calling; the lambda holds the WMI pointer itself.
    links.dropGroupsWithMissingDependencies = [wmi](uint32_t component, CStringList* names) {
      wmi->DropGroupsWithMissingDependencies(component, names);
    };
  }
  return links;
}

CBrenthal::CBrenthal(BrenthalLinks links) : links_(std::move(links)) {}

CBrenthal::~CBrenthal() {
  // NextComponent(0) always yields the current head; RemoveComponent unlinks it, so the loop ends
  // when the list is empty.
  for (uint32_t c = NextComponent(0); c != 0; c = NextComponent(0)) RemoveComponent(c);
}

// ---- levels ------------------------------------------------------------------

CKeyedList* CBrenthal::groupList(uint32_t component) {
  // Nesting: each component node's data is its group list, each group node's data its attribute
  // list, each attribute node's data its row list; the aux slots hold the records.
  return static_cast<CKeyedList*>(components_.Find(component));
}

CKeyedList* CBrenthal::attributeList(uint32_t component, uint32_t group) {
  CKeyedList* groups = groupList(component);
  return groups == nullptr ? nullptr : static_cast<CKeyedList*>(groups->Find(group));
}

CKeyedList* CBrenthal::GetRowList(uint32_t component, uint32_t group, uint32_t attribute) {
  CKeyedList* attributes = attributeList(component, group);
  return attributes == nullptr ? nullptr : static_cast<CKeyedList*>(attributes->Find(attribute));
}

namespace {

// The list under `key` in `parent`, made (of `type`) when missing.
CKeyedList* ensureChild(CKeyedList* parent, uint32_t key, uint16_t type) {
  if (parent == nullptr) return nullptr;
  if (auto* child = static_cast<CKeyedList*>(parent->Find(key))) return child;
  // A node whose data is null, as RemoveGroup leaves one during its clean-up, is not given a new
  // list; the caller gets null.
  if (parent->Contains(key)) return nullptr;  // a node without its list
  auto* child = new (std::nothrow) CKeyedList(type);
  if (child == nullptr) return nullptr;
  // Append returns 0 on failure; the unattached list is then freed here.
  if (parent->Append(key, child) == 0) {
    delete child;
    return nullptr;
  }
  return child;
}

}  // namespace

CKeyedList* CBrenthal::ensureGroupList(uint32_t component) {
  return ensureChild(&components_, component, kGroupListType);
}

CKeyedList* CBrenthal::ensureAttributeList(uint32_t component, uint32_t group) {
  return ensureChild(ensureGroupList(component), group, kAttributeListType);
}

// Each level makes its parents on the way down, so one call can create a whole component, group
// and attribute path.
CKeyedList* CBrenthal::ensureRowList(uint32_t component, uint32_t group, uint32_t attribute) {
  return ensureChild(ensureAttributeList(component, group), attribute, kRowListType);
}

void CBrenthal::AddAttribute(uint32_t component, uint32_t group, uint32_t attribute) {
  (void)ensureRowList(component, group, attribute);
}

uint32_t CBrenthal::AddCell(const CellPlace& place) {
  // Once the ids are nonzero and a cell is given, the cell belongs to AddCell: each failure below
  // deletes it.
  if (place.component == 0 || place.group == 0 || place.attribute == 0 || place.cell == nullptr) {
    return 0;
  }
  CKeyedList* rows = ensureRowList(place.component, place.group, place.attribute);
  if (rows == nullptr) {
    links_.toolbox->DeleteCell(place.cell);
    return 0;
  }
  // Row 0 asks for the slot after the last regular row, found by stepping back over trailing
  // non-regular keys; example: keys 1, 2, 3 and a non-regular last key give row 4. Any taken
  // number, explicit or computed, is then bumped up until free.
  uint32_t row = place.row;
  if (row == 0) {
    uint32_t key = 0;
    rows->Last(&key);
    while (key != 0 && !IsRegularRow(key)) rows->Prev(&key);
    row = key + 1;
  }
  while (rows->Contains(row)) ++row;
  if (rows->Append(row, place.cell) == 0) {
    links_.toolbox->DeleteCell(place.cell);
    return 0;
  }
  // The index hears of the row only once it is in the list.
  keyIndexAppended(rows, row, *place.cell);
  return row;
}

// ---- records -------------------------------------------------------------------

void CBrenthal::SetComponentInfo(uint32_t component, ComponentInfo* info) {
  if (ensureGroupList(component) != nullptr) components_.SetAux(component, info);
}

void CBrenthal::SetGroupInfo(uint32_t component, uint32_t group, GroupInfo* info) {
  if (ensureAttributeList(component, group) != nullptr) groupList(component)->SetAux(group, info);
}

void CBrenthal::SetAttributeInfo(uint32_t component, uint32_t group, uint32_t attribute,
                                 AttributeInfo* info) {
  CKeyedList* attributes = attributeList(component, group);
  // An attribute record is set only on an attribute already added; no node is created here.
  if (attributes != nullptr && attributes->Contains(attribute)) attributes->SetAux(attribute, info);
}

ComponentInfo* CBrenthal::GetComponentInfo(uint32_t component) {
  return static_cast<ComponentInfo*>(components_.GetAux(component));
}

GroupInfo* CBrenthal::GetGroupInfo(uint32_t component, uint32_t group) {
  // Component and group both 0 stand for the group the cell scan is on.
  if (component == 0 && group == 0) {
    if (scan_.groups == nullptr || scan_.group == 0) return nullptr;
    return static_cast<GroupInfo*>(scan_.groups->GetAux(scan_.group));
  }
  CKeyedList* groups = groupList(component);
  return groups == nullptr ? nullptr : static_cast<GroupInfo*>(groups->GetAux(group));
}

AttributeInfo* CBrenthal::GetAttributeInfo(uint32_t component, uint32_t group,
                                           uint32_t attribute) {
  CKeyedList* attributes = attributeList(component, group);
  return attributes == nullptr ? nullptr
                               : static_cast<AttributeInfo*>(attributes->GetAux(attribute));
}

void CBrenthal::SetComponentState(uint32_t component, ComponentState state) {
  ComponentInfo* info = GetComponentInfo(component);
  if (info == nullptr) return;
  info->state = state;
  // Pending collisions are logged only when a component becomes activated, for each of its groups
  // whose record is queued.
  if (state != ComponentState::kActivated || collisionsPending_.empty()) return;
  for (uint32_t g = NextGroup(component, 0); g != 0; g = NextGroup(component, g)) {
    if (collisionsPending_.count(GetGroupInfo(component, g)) != 0) logCollidingKeys(component, g);
  }
}

uint32_t CBrenthal::GetGroupCount(uint32_t component) {
  CKeyedList* groups = groupList(component);
  return groups == nullptr ? 0 : groups->Count();
}

// ---- cursors -------------------------------------------------------------------

namespace {

// Key 0 starts at the head; the callers loop until 0 comes back.
uint32_t nextKey(CKeyedList* list, uint32_t key) {
  if (list == nullptr) return 0;
  if (key == 0) {
    list->First(&key);
  } else {
    list->Next(&key);
  }
  return key;
}

}  // namespace

uint32_t CBrenthal::NextComponent(uint32_t component) { return nextKey(&components_, component); }

uint32_t CBrenthal::NextGroup(uint32_t component, uint32_t group) {
  return nextKey(groupList(component), group);
}

uint32_t CBrenthal::NextAttribute(uint32_t component, uint32_t group, uint32_t attribute) {
  return nextKey(attributeList(component, group), attribute);
}

// ---- removals ------------------------------------------------------------------

void CBrenthal::freeRowList(CKeyedList* rows) {
  if (rows == nullptr) return;
  // The key index is dropped first so no entry outlives the list; then the head is unlinked and
  // its cell deleted until the list is empty.
  dropKeyIndex(rows);
  CToolBox* toolbox = links_.toolbox;
  for (void* cell = rows->First(nullptr); cell != nullptr; cell = rows->First(nullptr)) {
    uint32_t key = 0;
    rows->First(&key);
    rows->Remove(key);
    toolbox->DeleteCell(static_cast<CellInfo*>(cell));
  }
  delete rows;
}

void CBrenthal::freeAttributeList(CKeyedList* attributes) {
  if (attributes == nullptr) return;
  uint32_t key = 0;
  // The comma expression fills key with the head's key and then tests the count; each pass removes
  // the head, so the loop ends on an empty list.
  while (attributes->First(&key), attributes->Count() != 0) {
    freeRowList(static_cast<CKeyedList*>(attributes->Find(key)));
    // The attribute record in the aux slot is deleted along with its row list.
    links_.toolbox->DeleteAttributeInfo(static_cast<AttributeInfo*>(attributes->GetAux(key)));
    attributes->Remove(key);
  }
  delete attributes;
}

void CBrenthal::freeGroupList(CKeyedList* groups) {
  if (groups == nullptr) return;
  uint32_t key = 0;
  while (groups->First(&key), groups->Count() != 0) {
    freeAttributeList(static_cast<CKeyedList*>(groups->Find(key)));
    links_.toolbox->DeleteGroupInfo(static_cast<GroupInfo*>(groups->GetAux(key)));
    groups->Remove(key);
  }
  delete groups;
}

void CBrenthal::RemoveComponent(uint32_t component) {
  if (!components_.Contains(component)) return;
  // The scan holds pointers into these lists, so it is reset before they are freed.
  if (scan_.component == component) scan_ = Scan{};
  freeGroupList(groupList(component));
  links_.toolbox->DeleteComponentInfo(GetComponentInfo(component));
  components_.Remove(component);
}

void CBrenthal::RemoveGroup(uint32_t component, uint32_t group) {
  CKeyedList* groups = groupList(component);
  if (groups == nullptr || !groups->Contains(group)) return;
  if (scan_.component == component && scan_.group == group) scan_ = Scan{};
  freeAttributeList(static_cast<CKeyedList*>(groups->Find(group)));
  // The attribute list is freed but the group node and its record stay, with null data, while the
  // dependency clean-up below runs.
  groups->SetData(group, nullptr);
  auto* info = static_cast<GroupInfo*>(groups->GetAux(group));
  ComponentInfo* owner = GetComponentInfo(component);
  // A group with a view class takes it out of the component's list; the callback then drops the
  // groups whose dependencies are now missing, which may include others in this component.
  if (info != nullptr && owner != nullptr && owner->groupViewClasses != nullptr &&
      !info->groupViewClass.IsEmpty()) {
    CToolBox::RemoveString(owner->groupViewClasses, &info->groupViewClass);
    if (links_.dropGroupsWithMissingDependencies) {
      links_.dropGroupsWithMissingDependencies(component, owner->groupViewClasses);
    }
  }
  // The clean-up may have removed groups; this one is looked up again.
  groups = groupList(component);
  if (groups == nullptr || !groups->Contains(group)) return;
  links_.toolbox->DeleteGroupInfo(static_cast<GroupInfo*>(groups->GetAux(group)));
  groups->Remove(group);
}

void CBrenthal::RemoveRow(uint32_t component, uint32_t group, uint32_t row) {
  // The row number is removed from every attribute's row list of the group; the index is told
  // while the cell still exists.
  forEachRowList(component, group, [&](CKeyedList* rows) {
    if (auto* cell = static_cast<CellInfo*>(rows->Find(row))) {
      keyIndexRemoving(rows, row, *cell);
      rows->Remove(row);
      links_.toolbox->DeleteCell(cell);
    }
    return true;
  });
}

void CBrenthal::RemoveRowByKeys(uint32_t component, uint32_t group, CKeyedList* keys) {
  // The row is found through the first attribute's list and then removed under that number from
  // all of them; null keys find row 1 whenever that list is non-empty.
  uint32_t first = NextAttribute(component, group, 0);
  if (first == 0) return;
  if (uint32_t row = FindRowByKeys(component, group, first, keys); row != 0) {
    RemoveRow(component, group, row);
  }
}

void CBrenthal::SortAttributes() {
  for (uint32_t c = NextComponent(0); c != 0; c = NextComponent(c)) {
    for (uint32_t g = NextGroup(c, 0); g != 0; g = NextGroup(c, g)) {
      // Only attribute lists are sorted; components, groups and rows keep their order.
      if (CKeyedList* attributes = attributeList(c, g)) attributes->SortByKey();
    }
  }
}

// ---- the cell scan ---------------------------------------------------------------

uint32_t CBrenthal::CountCells() {
  uint32_t count = 0;
  for (uint32_t c = NextComponent(0); c != 0; c = NextComponent(c)) {
    for (uint32_t g = NextGroup(c, 0); g != 0; g = NextGroup(c, g)) {
      for (uint32_t a = NextAttribute(c, g, 0); a != 0; a = NextAttribute(c, g, a)) {
        // Every node of each row list counts, regular row or not.
        if (CKeyedList* rows = GetRowList(c, g, a)) count += rows->Count();
      }
    }
  }
  return count;
}

// A resumable walk over all cells: scan_ keeps the list and key at each level between calls, so
// NextCellPath continues where the last call stopped.
CDmiStringValue* CBrenthal::scanFrom(bool restart) {
  Scan& s = scan_;
  if (restart) s = Scan{};
  // After the end every call returns null until a restart.
  if (s.ended) return nullptr;
  // Each level steps to its next key when the level below is exhausted.
  for (;;) {
    if (s.rows != nullptr) {
      // Row 0 means the list has not been entered yet.
      void* cell = s.row == 0 ? s.rows->First(&s.row) : s.rows->Next(&s.row);
      if (cell != nullptr) {
        auto* copy = new (std::nothrow) CDmiStringValue;
        // The caller owns the returned copy of the cell's relative path.
        if (copy != nullptr) copy->Assign(&static_cast<CellInfo*>(cell)->relativePath);
        return copy;
      }
      s.rows = nullptr;
    }
    if (s.attributes != nullptr) {
      s.attribute = nextKey(s.attributes, s.attribute);
      if (s.attribute != 0) {
        // A null row list, as from a node without data, is passed over on the next pass of the
        // loop.
        s.rows = static_cast<CKeyedList*>(s.attributes->Find(s.attribute));
        s.row = 0;
        continue;
      }
      s.attributes = nullptr;
    }
    if (s.groups != nullptr) {
      s.group = nextKey(s.groups, s.group);
      if (s.group != 0) {
        s.attributes = static_cast<CKeyedList*>(s.groups->Find(s.group));
        s.attribute = 0;
        continue;
      }
      s.groups = nullptr;
    }
    s.component = nextKey(&components_, s.component);
    if (s.component == 0) {
      // Reset and mark ended, so the stale level pointers are gone and later calls stop at once.
      s = Scan{};
      s.ended = true;
      return nullptr;
    }
    s.groups = groupList(s.component);
    s.group = 0;
  }
}

CDmiStringValue* CBrenthal::FirstCellPath() { return scanFrom(true); }

bool CBrenthal::ScanPosition(uint32_t* component, uint32_t* group, CellInfo** cell) {
  // Only true while the scan stands on a row that still exists.
  if (scan_.rows == nullptr || scan_.row == 0) return false;
  auto* found = static_cast<CellInfo*>(scan_.rows->Find(scan_.row));
  if (found == nullptr) return false;
  *component = scan_.component;
  *group = scan_.group;
  *cell = found;
  return true;
}

CDmiStringValue* CBrenthal::NextCellPath() { return scanFrom(false); }
