// CBrenthal's re-keying: components and groups moved to the ids that
// activation gives them, and a group's cells copied to another group.
#include <new>

#include "mapper/dmi/brenthal.h"

bool CBrenthal::ReKeyComponent(uint32_t oldId, uint32_t newId) {
  if (oldId == newId) return true;
  if (components_.Contains(newId)) {
    ComponentInfo* holder = GetComponentInfo(newId);
    // A component under discovery (kNew) may change on this very
    // thread's watch; the wait is bounded and ends with the core's stop.
    for (uint32_t waited = 0; holder != nullptr && holder->state == ComponentState::kNew; waited += kReKeyPollMs) {
      CCoreState* core = links_.core;
      if (waited >= kReKeyWaitMs || core == nullptr || core->StopRequested() ||
          core->Terminating() || core->WaitStop(kReKeyPollMs)) {
        return false;
      }
      holder = GetComponentInfo(newId);
    }
    if (holder == nullptr || holder->state != ComponentState::kMapped) return false;
    if (components_.ReKeyKey(newId, NextFreeComponentId()) == 0) return false;
  }
  if (!components_.Contains(oldId)) return false;
  if (scan_.component == oldId) scan_ = Scan{};
  return components_.ReKeyKey(oldId, newId) != 0;
}

bool CBrenthal::ReKeyGroup(uint32_t component, uint32_t oldId, uint32_t newId) {
  if (oldId == newId) return true;
  CKeyedList* groups = groupList(component);
  if (groups == nullptr) return false;
  if (groups->Contains(newId)) {
    GroupInfo* holder = GetGroupInfo(component, newId);
    if (holder == nullptr || holder->aligned != 0) return false;
    if (groups->ReKeyKey(newId, NextFreeGroupId(component)) == 0) return false;
  }
  if (!groups->Contains(oldId)) return false;
  if (scan_.component == component && scan_.group == oldId) scan_ = Scan{};
  return groups->ReKeyKey(oldId, newId) != 0;
}

void CBrenthal::CopyGroupCells(uint32_t component, uint32_t from, uint32_t to) {
  for (uint32_t a = NextAttribute(component, from, 0); a != 0;
       a = NextAttribute(component, from, a)) {
    CKeyedList* rows = GetRowList(component, from, a);
    if (rows == nullptr) continue;
    uint32_t key = 0;
    for (auto* cell = static_cast<CellInfo*>(rows->First(&key)); cell != nullptr;
         cell = static_cast<CellInfo*>(rows->Next(&key))) {
      CellInfo* copy = links_.toolbox->NewCell();
      if (copy == nullptr) continue;
      copy->relativePath.Assign(&cell->relativePath);
      copy->sourceNamespace.Assign(&cell->sourceNamespace);
      copy->keyValues = std::move(cell->keyValues);
      AddCell({component, to, a, &copy->relativePath, copy, 0});
    }
  }
  // The old cells gave their key lists away.
  KeyTextsChanged(component, from);
}
