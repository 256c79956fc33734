// CSarnowMA's handlers of a group's instance events: rows added, completed,
// re-keyed and removed as WMI instances of the group's source classes come,
// change and go. They run on the event thread, which holds the
// instrumentation callback lock meanwhile; the key values are rebuilt by
// the worker (a synchronous request).
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/thread_command.h"
#include "mapper/core/toolbox.h"
#include "mapper/wmi/sarnow_ma.h"
#include "mapper/wmi/wmi_text.h"

using platform::ComPtr;
using platform::IWbemClassObject;
using platform::IWbemServices;
using platform::VARIANT;

namespace {

// The first DmiAid of a source class entry, 0 when it has none.
uint32_t FirstAid(const SourceClassEntry* entry) {
  // Each aid is stored as the list item's pointer value itself, so the pointer is narrowed back to
  // a number. First sets the key to 0 on an empty list, which gives 0 here.
  if (entry == nullptr || entry->aids == nullptr) return 0;
  uint32_t key = 0;
  void* d = entry->aids->First(&key);
  return key != 0 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)) : 0;
}

// A group with a missing or empty key id list takes the unkeyed paths below: no counter rows, no
// re-keying and no whole-row removal.
bool HasKeys(const GroupInfo* info) { return info->keyIds != nullptr && info->keyIds->size > 0; }

// The rows of `rows` whose cell names `path` exactly.
std::vector<uint32_t> RowsOfPath(CKeyedList* rows, std::u16string_view path) {
  // The row ids are collected before any caller acts on them, so the modification and deletion
  // handlers can re-key or remove rows while walking this vector rather than the list. A key of 0
  // ends the walk.
  std::vector<uint32_t> out;
  if (rows == nullptr) return out;
  uint32_t key = 0;
  for (auto* cell = static_cast<CellInfo*>(rows->First(&key)); key != 0;
       cell = static_cast<CellInfo*>(rows->Next(&key))) {
    if (cell != nullptr && cell->relativePath.View() == path) out.push_back(key);
  }
  return out;
}

// The row id under which `rows` holds `cell` (0: not there).
uint32_t RowOfCell(CKeyedList* rows, const CellInfo* cell) {
  // Matches by cell pointer rather than by path, so a cell can be found again after ReKeyRow has
  // moved it to another row id.
  if (rows == nullptr || cell == nullptr) return 0;
  uint32_t key = 0;
  for (void* d = rows->First(&key); key != 0; d = rows->Next(&key)) {
    if (d == cell) return key;
  }
  return 0;
}

DmiMemDsc* DefaultDsc() {
  uint32_t status = 0;
  return DmiGetDefaultMemDsc(&status);
}

}  // namespace

IWbemClassObject* CSarnowMA::targetInstance(QueuedEvent* event) {
  // Each event empties the object cache first, so later reads fetch instances afresh instead of
  // objects cached before this change.
  EmptyObjectCache();
  if (event == nullptr || event->eventObject == nullptr) return nullptr;
  VARIANT v;
  platform::VariantInit(&v);
  IWbemClassObject* target = nullptr;
  // TargetInstance holds the changed instance as an embedded object. QueryInterface gives the
  // caller its own reference and VariantClear drops the variant's, so the result is null when the
  // property is missing or not an object.
  if (platform::SUCCEEDED(event->eventObject->Get(u"TargetInstance", 0, &v, nullptr, nullptr)) &&
      (v.vt == platform::VT_UNKNOWN || v.vt == platform::VT_DISPATCH) && v.punkVal != nullptr) {
    (void)v.punkVal->QueryInterface(IWbemClassObject::kIid, reinterpret_cast<void**>(&target));
  }
  (void)platform::VariantClear(&v);
  return target;
}

void CSarnowMA::releaseEvent(QueuedEvent* event) {
  // Releases the clone the sink queued and clears the pointer, so a second call does nothing; each
  // handler ends with it on every path.
  if (event != nullptr && event->eventObject != nullptr) {
    event->eventObject->Release();
    event->eventObject = nullptr;
  }
}

bool CSarnowMA::requestWorker(uint32_t command, uint32_t component, uint32_t group,
                              IWbemClassObject* object) {
  return links_.core->RequestWorker(command, component, group, object);
}

void CSarnowMA::OnInstanceCreation(QueuedEvent* event) {
  ComPtr<IWbemClassObject> target(targetInstance(event));
  Brenthal* database = links_.brenthal;
  if (target && database != nullptr) {
    if (tracing(kTraceEventThread)) {
      std::unique_ptr<CDmiStringValue> path(GetRelativePath(target.Get()));
      log(u"Creating: " + std::u16string(path != nullptr ? path->View() : u"") + u"\n");
    }
    GroupInfo* info = database->GetGroupInfo(event->componentId, event->groupId);
    uint32_t key = 0;
    auto* primary = info != nullptr && info->sourceClasses != nullptr
                        ? static_cast<SourceClassEntry*>(info->sourceClasses->First(&key))
                        : nullptr;
    if (primary != nullptr && primary->name != nullptr) {
      // The first source class is the group's primary class. An instance of it, or any instance
      // when the group has one source class, becomes a row and the key values are rebuilt. An
      // instance of another class is taken as an association between the primary class and another
      // source class.
      if (IsOfClass(target.Get(), primary->name->View()) || info->sourceClasses->Count() == 1) {
        database->AddInstance(event->componentId, event->groupId, target.Get(), 0);
        (void)requestWorker(kCmdBuildKeyValues, event->componentId, event->groupId, nullptr);
      } else {
        completeAssociation(event, target.Get(), info);
      }
    }
  }
  releaseEvent(event);
}

void CSarnowMA::completeAssociation(QueuedEvent* event, IWbemClassObject* target, GroupInfo* info) {
  Brenthal* database = links_.brenthal;
  const uint32_t c = event->componentId;
  const uint32_t g = event->groupId;
  // The namespace for resolving the association's ends comes from the group's first attribute;
  // without an attribute or services there, the group is left unchanged.
  const uint32_t firstAttribute = database->NextAttribute(c, g, 0);
  AttributeInfo* attribute = firstAttribute != 0 ? database->GetAttributeInfo(c, g, firstAttribute) : nullptr;
  if (attribute == nullptr) return;
  ComPtr<IWbemServices> services =
      GetThisHmmServices(std::u16string(attribute->sourceNamespace.View()).c_str(), kEventThread);
  if (!services) return;
  // The two ends of the association.
  const auto end = [&](const char16_t* property) {
    ComPtr<IWbemClassObject> object;
    VARIANT v;
    platform::VariantInit(&v);
    // Antecedent and Dependent hold object paths as strings. An end whose property is missing, not
    // a string or not found comes back empty and ends the handling.
    if (platform::SUCCEEDED(target->Get(property, 0, &v, nullptr, nullptr)) && v.vt == platform::VT_BSTR) {
      (void)services->GetObject(v.bstrVal, 0, nullptr, object.Put(), nullptr);
    }
    (void)platform::VariantClear(&v);
    return object;
  };
  ComPtr<IWbemClassObject> antecedent = end(u"Antecedent");
  if (!antecedent) return;
  ComPtr<IWbemClassObject> dependent = end(u"Dependent");
  if (!dependent) return;
  uint32_t key = 0;
  auto* primary = static_cast<SourceClassEntry*>(info->sourceClasses->First(&key));
  std::unique_ptr<CDmiStringValue> antecedentClass(GetObjectClassName(antecedent.Get()));
  std::unique_ptr<CDmiStringValue> dependentClass(GetObjectClassName(dependent.Get()));
  IWbemClassObject* primaryEnd = nullptr;
  IWbemClassObject* otherEnd = nullptr;
  const CDmiStringValue* otherClass = nullptr;
  // Whichever end is of the primary class by name becomes the primary end; if neither is, the
  // association is ignored.
  if (antecedentClass != nullptr && antecedentClass->View() == primary->name->View()) {
    primaryEnd = antecedent.Get();
    otherEnd = dependent.Get();
    otherClass = dependentClass.get();
  } else if (dependentClass != nullptr && dependentClass->View() == primary->name->View()) {
    primaryEnd = dependent.Get();
    otherEnd = antecedent.Get();
    otherClass = antecedentClass.get();
  } else {
    return;
  }
  const uint32_t primaryAid = FirstAid(primary);
  uint32_t otherAid = 0;
  if (otherClass != nullptr) {
    // The walk continues from the entry after the primary, so the primary class is never taken as
    // the other end. It stops at the first entry named like the other end's class.
    for (auto* e = static_cast<SourceClassEntry*>(info->sourceClasses->Next(&key)); key != 0 && otherAid == 0;
         e = static_cast<SourceClassEntry*>(info->sourceClasses->Next(&key))) {
      if (e != nullptr && e->name != nullptr && e->name->View() == otherClass->View()) otherAid = FirstAid(e);
    }
  }
  std::unique_ptr<CDmiStringValue> primaryPath(GetRelativePath(primaryEnd));
  if (primaryAid == 0 || otherAid == 0 || primaryPath == nullptr) return;
  const bool keyed = HasKeys(info);
  uint32_t row = 0;
  bool anyRow = false;
  uint32_t cursor = 0;
  // Keyed groups walk every row holding a primary path. For an unkeyed group the reset with null
  // stops after the first row, so only that row can be joined. The cursor is then used as the
  // row's id.
  for (std::unique_ptr<CDmiStringValue> path(database->NextRowPath(c, g, primaryAid, &cursor));
       path != nullptr; path.reset(keyed ? database->NextRowPath(c, g, primaryAid, &cursor) : nullptr)) {
    anyRow = true;
    if (path->View() != primaryPath->View()) continue;
    // A value already present for the other end's aid means the row has its other end, so the
    // search goes on and no row gets a second one this way.
    std::unique_ptr<ValueInfo, void (*)(ValueInfo*)> has(database->GetValueInfo(c, g, otherAid, cursor),
                                                         CToolBox::DeleteValueInfo);
    if (has != nullptr) continue;
    row = cursor;
    database->AddInstance(c, g, otherEnd, row);
    break;
  }
  // With no free matching row, a keyed group opens a new counter row holding both ends. An unkeyed
  // group uses row 1 only when it had no rows, else adds nothing. E.g. keyed, primary path in rows
  // 3 and 5, row 3 joined: the other end goes into row 5; if both are joined, a new counter row
  // gets both.
  if (row == 0 && (keyed || !anyRow)) {
    row = keyed ? CToolBox::NextCounter(info) : 1;
    database->AddInstance(c, g, primaryEnd, row);
    database->AddInstance(c, g, otherEnd, row);
  }
  // A keyed row that is now complete is re-keyed with false, the call the modification handler
  // uses to make a row regular, and its key values are rebuilt.
  if (row != 0 && keyed && database->IsRowComplete(c, g, row)) {
    database->ReKeyRow(c, g, row, false);
    (void)requestWorker(kCmdBuildKeyValues, c, g, nullptr);
  }
}

void CSarnowMA::OnInstanceModification(QueuedEvent* event) {
  ComPtr<IWbemClassObject> target(targetInstance(event));
  Brenthal* database = links_.brenthal;
  std::unique_ptr<CDmiStringValue> path(target ? GetRelativePath(target.Get()) : nullptr);
  if (path != nullptr && tracing(kTraceEventThread)) {
    log(u"Modifying: " + std::u16string(path->View()) + u"\n");
  }
  GroupInfo* info = database != nullptr && path != nullptr
                        ? database->GetGroupInfo(event->componentId, event->groupId)
                        : nullptr;
  // Only keyed groups are handled; a change to an unkeyed group's instance updates nothing here.
  if (info != nullptr && HasKeys(info)) {
    const uint32_t c = event->componentId;
    const uint32_t g = event->groupId;
    std::vector<uint32_t> provisional;
    // Rows whose key read as null in this event, under their ids after re-keying; a provisional
    // row listed here is not made regular at the end.
    std::set<uint32_t> unreadable;
    // The key ids are copied: a re-key may rebuild nothing, but the walk
    // must not depend on the record while rows move.
    const std::vector<uint32_t> keyIds(info->keyIds->list, info->keyIds->list + info->keyIds->size);
    for (uint32_t k : keyIds) {
      AttributeInfo* attribute = database->GetAttributeInfo(c, g, k);
      if (attribute == nullptr) continue;
      CKeyedList* rows = database->GetRowList(c, g, k);
      for (uint32_t r : RowsOfPath(rows, path->View())) {
        // Keys with manufactureDmiKey or hasMappingSource set are never changed by a modification.
        if (attribute->manufactureDmiKey != 0 || attribute->hasMappingSource != 0) continue;
        VariantInfo* value = database->GetCellValue(c, g, k, r);
        // The cell's value is translated to DMI data and the read copy freed. Null data, whether
        // the value or the translation is missing, counts as an unreadable key.
        DmiAttributeData* data = value != nullptr && links_.translation != nullptr
                                     ? links_.translation->TranslateVariant2DMI(value, attribute)
                                     : nullptr;
        if (value != nullptr && links_.toolbox != nullptr) links_.toolbox->DeleteVariantInfo(value);
        auto* cell = rows != nullptr ? static_cast<CellInfo*>(rows->Find(r)) : nullptr;
        if (data == nullptr) {
          // A row that was regular (or had become provisional this way)
          // is regular again once its keys read again.
          const bool wasRegular = static_cast<int32_t>(r) >= 0 || keyLost_.erase({c, g, r}) != 0;
          database->ReKeyRow(c, g, r, true);
          const uint32_t now = RowOfCell(rows, cell);
          if (now != 0) unreadable.insert(now);
          if (wasRegular && now != 0) keyLost_.insert({c, g, now});
          continue;
        }
        // A row whose keys were never built has no list to change; the
        // database would take the missing list for "any row" and change
        // the first row's key instead. The database's update looks among
        // the regular rows only: a provisional row's own list changes in
        // place (its re-key below tells the database).
        if (cell != nullptr && cell->keyValues != nullptr && static_cast<int32_t>(r) < 0) {
          auto* text = new (std::nothrow) CDmiStringValue;
          if (text != nullptr) {
            text->SetFromDataUnion(&data->data, false);
            // When ReplaceString declines the string it is freed here; otherwise the key list
            // keeps it.
            if (!CToolBox::ReplaceString(cell->keyValues.get(), k, text)) delete text;
          }
        } else if (cell != nullptr && cell->keyValues != nullptr) {
          database->UpdateKeyValue(c, g, k, &data->data, cell->keyValues.get());
        }
        DmiFreeAttributeData(data, DefaultDsc());
        // Only provisional rows whose key did read are candidates for becoming regular below.
        if (static_cast<int32_t>(r) < 0) provisional.push_back(r);
      }
    }
    for (uint32_t r : provisional) {
      if (unreadable.count(r) != 0) continue;  // another key still reads as null
      // A row becomes regular again when it had lost its key earlier (the erase also forgets that)
      // or when all its cells are filled.
      if (keyLost_.erase({c, g, r}) != 0 || database->IsRowComplete(c, g, r)) {
        database->ReKeyRow(c, g, r, false);
      }
    }
  }
  releaseEvent(event);
}

void CSarnowMA::OnInstanceDeletion(QueuedEvent* event) {
  ComPtr<IWbemClassObject> target(targetInstance(event));
  Brenthal* database = links_.brenthal;
  std::unique_ptr<CDmiStringValue> path(target ? GetRelativePath(target.Get()) : nullptr);
  std::unique_ptr<CDmiStringValue> cls(target ? GetObjectClassName(target.Get()) : nullptr);
  if (path != nullptr && tracing(kTraceEventThread)) {
    log(u"Deleting: " + std::u16string(path->View()) + u"\n");
  }
  const uint32_t c = event->componentId;
  const uint32_t g = event->groupId;
  GroupInfo* info = database != nullptr ? database->GetGroupInfo(c, g) : nullptr;
  if (path != nullptr && cls != nullptr && info != nullptr) {
    const bool keyed = HasKeys(info);
    SourceClassEntry* entry = nullptr;
    // For an unkeyed group the instance's own source class entry is found by class name, since
    // only that class's cells are removed; with no matching entry nothing is removed.
    if (!keyed && info->sourceClasses != nullptr) {
      uint32_t key = 0;
      for (auto* e = static_cast<SourceClassEntry*>(info->sourceClasses->First(&key)); key != 0;
           e = static_cast<SourceClassEntry*>(info->sourceClasses->Next(&key))) {
        if (e != nullptr && e->name != nullptr && e->name->View() == cls->View()) {
          entry = e;
          break;
        }
      }
    }
    // The first attribute with any row naming the path decides the rows, and the break after it
    // ends the search. Keyed groups lose those whole rows.
    for (uint32_t a = database->NextAttribute(c, g, 0); a != 0; a = database->NextAttribute(c, g, a)) {
      const std::vector<uint32_t> rows = RowsOfPath(database->GetRowList(c, g, a), path->View());
      if (rows.empty()) continue;
      for (uint32_t r : rows) {
        if (keyed) {
          database->RemoveRow(c, g, r);
        } else if (entry != nullptr && entry->aids != nullptr && links_.toolbox != nullptr) {
          uint32_t k = 0;
          for (void* d = entry->aids->First(&k); k != 0; d = entry->aids->Next(&k)) {
            const auto aid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d));
            CKeyedList* cells = database->GetRowList(c, g, aid);
            auto* cell = cells != nullptr ? static_cast<CellInfo*>(cells->Find(r)) : nullptr;
            if (cell == nullptr) continue;
            (void)cells->Remove(r);
            links_.toolbox->DeleteCell(cell);
          }
        }
      }
      break;
    }
  }
  releaseEvent(event);
}
