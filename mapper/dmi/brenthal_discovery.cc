// CBrenthal's part of discovery: a group's attributes and the cells of one
// instance, both taken from the group view the parser read last.
#include <memory>

#include "mapper/core/view_info.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/wmi/sarnow_ma.h"
#include "platform/com/utf16.h"

// Each AttributeInfo the view hands out ends either as the attribute's record or deleted here, so
// none of them is left unowned when the loop ends.
void CBrenthal::AddGroupAttributes(uint32_t component, uint32_t group) {
  CViewInfo* views = links_.views;
  if (views == nullptr) return;
  CKeyedList* attributes = ensureAttributeList(component, group);
  if (attributes == nullptr) return;
  // Source classes may repeat in the view's list; each is walked once.
  for (int32_t i = 0; i < views->SourceClassCount(); ++i) {
    const CDmiStringValue& cls = views->SourceClass(i);
    bool seen = false;
    // Source class names are compared without case against every earlier entry, so "Win32_X" after
    // "win32_x" is passed over and its attributes are not offered twice.
    for (int32_t j = 0; j < i && !seen; ++j) seen = platform::U16EqualsNoCase(views->SourceClass(j).View(), cls.View());
    if (seen) continue;
    uint32_t key = 0;
    for (AttributeInfo* info = views->GetFirstAttributeInfo(cls, &key); info != nullptr;
         info = views->GetNextAttributeInfo(cls, &key)) {
      const uint32_t aid = info->dmiAid;
      // An id of 0 or an attribute the group already has does not take this record: the existing
      // AttributeInfo stays and the view's copy is freed.
      if (aid == 0 || attributes->Contains(aid)) {
        links_.toolbox->DeleteAttributeInfo(info);
        continue;
      }
      AddAttribute(component, group, aid);
      (void)views->MarkCellUsed(key);
      SetAttributeInfo(component, group, aid, info);
      // SetAttributeInfo may leave another record in place; when the stored record is not this
      // one, this one is freed instead.
      if (GetAttributeInfo(component, group, aid) != info) links_.toolbox->DeleteAttributeInfo(info);
    }
  }
}

void CBrenthal::AddInstanceCells(uint32_t component, uint32_t group,
                                 platform::IWbemClassObject* instance,
                                 const CDmiStringValue& sourceClass) {
  CViewInfo* views = links_.views;
  if (views == nullptr) return;
  std::unique_ptr<CDmiStringValue> path;
  // The path is freed when the call returns; every cell copies it with Assign, so the cells do not
  // point into it.
  if (instance != nullptr && links_.wmi != nullptr) path.reset(links_.wmi->GetRelativePath(instance));
  uint32_t key = 0;
  for (AttributeInfo* info = views->GetFirstAttributeInfo(sourceClass, &key); info != nullptr;
       info = views->GetNextAttributeInfo(sourceClass, &key)) {
    const uint32_t aid = info->dmiAid;
    // Attribute id 0 gets no cell, and its record goes to the delete branch below.
    CellInfo* cell = aid != 0 ? links_.toolbox->NewCell() : nullptr;
    if (cell != nullptr) {
      if (path != nullptr) (void)cell->relativePath.Assign(path.get());
      (void)cell->sourceNamespace.Assign(&info->sourceNamespace);
      (void)AddCell({component, group, aid, &cell->relativePath, cell, 0});
      (void)views->MarkCellUsed(key);
    }
    // The view's record is kept only when the attribute now exists (it has a row list) and has no
    // record yet; in every other case it is deleted.
    if (aid != 0 && GetRowList(component, group, aid) != nullptr &&
        GetAttributeInfo(component, group, aid) == nullptr) {
      SetAttributeInfo(component, group, aid, info);
    } else {
      links_.toolbox->DeleteAttributeInfo(info);
    }
  }
}
