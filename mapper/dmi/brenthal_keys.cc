// CBrenthal's keys: the key texts of a group's rows (manufactured, taken
// from a MappingSource group, or read from WMI), their updates, the key
// lookups by class and the manufactured-key values.
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <unordered_set>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "mapper/core/event_logger.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/wmi/sarnow_ma.h"

namespace {

// The status DmiGetDefaultMemDsc writes is not checked.
DmiMemDsc* defaultDsc() {
  uint32_t status = 0;
  return DmiGetDefaultMemDsc(&status);
}

// Date keys: the row id padded with '*' to 14 characters, then the rest of
// an unknown timestamp.
constexpr size_t kDateKeyDigits = 14;
constexpr char kDateKeyTail[] = ".******+***";

}  // namespace

// For example, row 5 gives "5" for every numeric or string type. Row 0x80000001 gives
// "-2147483647" as kKeyInteger but "2147483649" as a counter. Type 4, and any type this switch
// lacks, clears the text.
void CBrenthal::manufactureKey(uint32_t type, uint32_t row, CDmiStringValue* out) {
  char buf[40];
  switch (type) {
    case kKeyCounter:
    case kKeyGauge:
      // `buf` has room for the 20 digits of any 64-bit value plus the terminator.
      std::snprintf(buf, sizeof buf, "%" PRIu32, row);
      break;
    case kKeyInteger:
      std::snprintf(buf, sizeof buf, "%" PRId32, static_cast<int32_t>(row));
      break;
    case kKeyCounter64:
    case kKeyInteger64:
      // The row is widened without sign, so the 64-bit types print the same digits as the unsigned
      // 32-bit ones.
      std::snprintf(buf, sizeof buf, "%" PRIu64, static_cast<uint64_t>(row));
      break;
    case kKeyOctetString:
    case kKeyDisplayString:
      std::snprintf(buf, sizeof buf, "%" PRIu32, row);
      break;
    case kKeyDate: {
      // For example, row 42 gives "42" padded with 12 '*' to 14 characters, then the tail, before
      // ToDateBytes converts the text.
      int n = std::snprintf(buf, sizeof buf, "%" PRIu32, row);
      std::string text(buf, static_cast<size_t>(n));
      if (text.size() < kDateKeyDigits) text.append(kDateKeyDigits - text.size(), '*');
      text += kDateKeyTail;
      out->SetAnsi(text.c_str());
      out->ToDateBytes();
      return;
    }
    default:
      out->Clear();
      return;
  }
  out->SetAnsi(buf);
}

// Gives every regular row one key-value list, shared by its cells in all attributes. Rows whose
// keys cannot be made become provisional. The group is removed when a key attribute has no record.
void CBrenthal::BuildKeyValues(uint32_t component, uint32_t group) {
  GroupInfo* info = GetGroupInfo(component, group);
  if (info == nullptr) return;
  if (info->keyIds == nullptr || info->keyIds->size == 0) {
    // A group without keys keeps only row 1: every other regular row is removed, with its
    // successor taken before the removal.
    for (uint32_t row = NextRowId(component, group, 0); row != 0;) {
      uint32_t next = NextRowId(component, group, row);
      if (row > 1) RemoveRow(component, group, row);
      row = next;
    }
    return;
  }
  bool removeGroup = false;
  for (uint32_t row = NextRowId(component, group, 0); row != 0;) {
    uint32_t next = NextRowId(component, group, row);
    // Each row gets a fresh list, which SetRowKeyList then hands to the row's cell in every
    // attribute.
    auto keys = std::make_shared<CStringList>(kKeyValueListType);
    bool failed = false;
    for (uint32_t i = 0; i < info->keyIds->size; ++i) {
      uint32_t k = info->keyIds->list[i];
      auto* text = new CDmiStringValue;
      // The text is appended to the list before it is filled, so the list holds one entry per key
      // id in keyIds order.
      if (keys->AppendString(k, text) == 0) {
        failed = true;
        continue;
      }
      AttributeInfo* attribute = GetAttributeInfo(component, group, k);
      // A key attribute without a record marks the group for removal once every row has been
      // through the loop.
      if (attribute == nullptr) {
        removeGroup = true;
        failed = true;
        continue;
      }
      // A key text comes from one of three sources: made from the row id by the attribute's type,
      // read from the MappingSource group's cell with the same instance path, or translated from
      // the cell's WMI value.
      if (attribute->manufactureDmiKey != 0) {
        manufactureKey(attribute->dataType, row, text);
      } else if (attribute->hasMappingSource != 0) {
        CKeyedList* rows = GetRowList(component, group, k);
        auto* cell = rows == nullptr ? nullptr : static_cast<CellInfo*>(rows->Find(row));
        MappingSourceHit hit;
        platform::BSTR value =
            cell == nullptr ? nullptr
                            : GetMappingSourceValue(component, attribute->mappingSource,
                                                    attribute->mappingSourceNumber,
                                                    cell->relativePath, &hit);
        if (value != nullptr) {
          text->SetBstr(value);
          platform::SysFreeString(value);
        }
        delete hit.property;
        // When the source attribute is found, the key attribute takes over its type, access,
        // source and unit details.
        if (AttributeInfo* source = GetAttributeInfo(component, hit.group, hit.attribute)) {
          attribute->access = source->access;
          attribute->dataType = source->dataType;
          attribute->cimType = source->cimType;
          attribute->varType = source->varType;
          attribute->sourceProperty.Assign(&source->sourceProperty);
          attribute->sourceNamespace.Assign(&source->sourceNamespace);
          attribute->locale.Assign(&source->locale);
          attribute->lexicon.Assign(&source->lexicon);
          attribute->unitWrite.Assign(&source->unitWrite);
          attribute->unitRead.Assign(&source->unitRead);
          attribute->keyProperty = source->keyProperty;
        }
      } else if (VariantInfo* value = GetCellValue(component, group, k, row)) {
        DmiAttributeData* data = links_.translation == nullptr
                                     ? nullptr
                                     : links_.translation->TranslateVariant2DMI(value, attribute);
        if (data != nullptr) {
          text->SetFromDataUnion(&data->data, false);
          DmiFreeAttributeData(data, defaultDsc());
        }
        links_.toolbox->DeleteVariantInfo(value);
      }
      // Texts are cut to the declared size before the empty check, so lookups compare the same
      // text the attribute can hold.
      CutKeyText(attribute, text);
      if (text->IsEmpty()) failed = true;
    }
    SetRowKeyList(component, group, row, keys);
    // The list is still stored, but a row with a missing or empty key text is moved to a
    // provisional id, out of reach of gets and key lookups.
    if (failed) ReKeyRow(component, group, row, true);
    row = next;
  }
  // After a removal there is no group left to check for colliding keys.
  if (removeGroup) {
    RemoveGroup(component, group);
    return;
  }
  logCollidingKeys(component, group);
}

// Only the first attribute's row list is examined, since every cell of a row shares the row's key
// list. The first repeated key text logs one line and stops the scan.
void CBrenthal::logCollidingKeys(uint32_t component, uint32_t group) {
  if (collisionsLogged_.count({component, group}) != 0) return;
  // Before its activation a component and its groups have the database's
  // own ids: the line waits for the service provider's (SetComponentState).
  const ComponentInfo* owner = GetComponentInfo(component);
  GroupInfo* info = GetGroupInfo(component, group);
  // A component with no record does not wait; the line is logged under the ids it has now.
  if (owner != nullptr && owner->state != ComponentState::kActivated && info != nullptr) {
    collisionsPending_.insert(info);
    return;
  }
  if (info != nullptr) collisionsPending_.erase(info);
  CKeyedList* rows = GetRowList(component, group, NextAttribute(component, group, 0));
  if (rows == nullptr) return;
  std::unordered_set<std::u16string> seen;
  uint32_t row = 0;
  for (auto* cell = static_cast<CellInfo*>(rows->First(&row)); cell != nullptr;
       cell = static_cast<CellInfo*>(rows->Next(&row))) {
    if (!IsRegularRow(row) || cell->keyValues == nullptr) continue;
    // For example, when rows 1 and 3 have equal key texts, the insert for row 3 fails and the
    // group is logged.
    if (seen.insert(RowKeyIndex::KeyText(cell->keyValues.get())).second) continue;
    collisionsLogged_.insert({component, group});
    if (CEventLogger* logger = CEventLogger::GetInstance()) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "Rows with equal keys in DMI Component %" PRIu32 ", Group %" PRIu32
                    ": only the first is reachable by its keys\n",
                    component, group);
      logger->LogEvent(std::string_view(buf));
    }
    return;
  }
}

// The same list reference goes to the row's cell in every attribute; an attribute without that row
// is skipped.
void CBrenthal::SetRowKeyList(uint32_t component, uint32_t group, uint32_t row,
                              const KeyValueListRef& keys) {
  forEachRowList(component, group, [&](CKeyedList* rows) {
    if (auto* cell = static_cast<CellInfo*>(rows->Find(row))) cell->keyValues = keys;
    return true;
  });
  KeyTextsChanged(component, group);
}

void CBrenthal::UpdateKeyValue(uint32_t component, uint32_t group, uint32_t attribute,
                               const DmiDataUnion* value, CKeyedList* keys) {
  // The row is found by its current keys, so the search has to happen before the key text is
  // replaced.
  uint32_t row = FindRowByKeys(component, group, attribute, keys);
  CKeyedList* rows = GetRowList(component, group, attribute);
  if (row == 0 || rows == nullptr || value == nullptr) return;
  auto* cell = static_cast<CellInfo*>(rows->Find(row));
  if (cell == nullptr || cell->keyValues == nullptr) return;
  auto* text = new (std::nothrow) CDmiStringValue;
  if (text == nullptr) return;
  text->SetFromDataUnion(value, false);
  CutKeyText(GetAttributeInfo(component, group, attribute), text);
  // When ReplaceString does not take the text, it is freed here; otherwise the key list owns it.
  if (!CToolBox::ReplaceString(cell->keyValues.get(), attribute, text)) delete text;
  // The list is the row's in every attribute.
  KeyTextsChanged(component, group);
}

// Date texts are never cut, and only octet and display string attributes with a declared size are.
// For example, maxSize 3 cuts "abcdef" to "abc". Six octets with maxSize 4 keep the first four,
// which are turned back into octets.
void CBrenthal::CutKeyText(const AttributeInfo* attribute, CDmiStringValue* text) {
  if (attribute == nullptr || text == nullptr || attribute->maxSize == 0 || text->IsDate()) return;
  if (attribute->dataType != kDmiTypeOctetString && attribute->dataType != kDmiTypeDisplayString) {
    return;
  }
  if (text->IsOctet()) {
    // Each octet is one character of the whole value.
    const std::u16string octets = text->ValueText();
    if (octets.size() <= attribute->maxSize) return;
    if (text->SetText(octets.data(), attribute->maxSize)) (void)text->ToOctets();
    return;
  }
  if (text->Length() <= attribute->maxSize) return;
  const std::u16string kept(text->View().substr(0, attribute->maxSize));
  (void)text->SetText(kept.data(), static_cast<uint32_t>(kept.size()));
}

void CBrenthal::CutKeysToDeclaredSizes(uint32_t component) {
  for (uint32_t g = NextGroup(component, 0); g != 0; g = NextGroup(component, g)) {
    GroupInfo* info = GetGroupInfo(component, g);
    if (info == nullptr || info->keyIds == nullptr) continue;
    for (uint32_t i = 0; i < info->keyIds->size; ++i) {
      const uint32_t k = info->keyIds->list[i];
      const AttributeInfo* attribute = GetAttributeInfo(component, g, k);
      if (attribute == nullptr || attribute->maxSize == 0) continue;
      // A row's key list is shared by its cells in every attribute.
      forEachRowList(component, g, [&](CKeyedList* rows) {
        uint32_t row = 0;
        for (auto* cell = static_cast<CellInfo*>(rows->First(&row)); cell != nullptr;
             cell = static_cast<CellInfo*>(rows->Next(&row))) {
          if (cell->keyValues != nullptr) CutKeyText(attribute, cell->keyValues->FindString(k));
        }
        return true;
      });
    }
    // The indexes are dropped for every group with key ids, whether or not any text was cut.
    KeyTextsChanged(component, g);
  }
}

// Indexes are dropped first; the next lookup builds them again. Only manufactured keys of types
// 1–3 and 5–8 are touched. Each later row whose text equals an earlier one is raised by 1, so "3",
// "3", "3" become "3", "4", "4" on the first row's pass and "3", "4", "5" on the second's.
void CBrenthal::MakeManufacturedKeysUnique(uint32_t component, uint32_t group) {
  KeyTextsChanged(component, group);
  for (uint32_t a = NextAttribute(component, group, 0); a != 0;
       a = NextAttribute(component, group, a)) {
    AttributeInfo* attribute = GetAttributeInfo(component, group, a);
    CKeyedList* rows = GetRowList(component, group, a);
    if (attribute == nullptr || rows == nullptr || attribute->manufactureDmiKey == 0) continue;
    const uint32_t type = attribute->dataType;
    if (type == kKeyUnknown4 || type > kKeyDisplayString) continue;
    const bool wide = type == kKeyCounter64 || type == kKeyInteger64;
    uint32_t row = 0;
    for (auto* cell = static_cast<CellInfo*>(rows->First(&row)); cell != nullptr;
         cell = static_cast<CellInfo*>(rows->Next(&row))) {
      CDmiStringValue* mine = cell->keyValues ? cell->keyValues->FindString(a) : nullptr;
      if (mine == nullptr) continue;
      uint32_t later = row;
      for (auto* other = static_cast<CellInfo*>(rows->Next(&later)); other != nullptr;
           other = static_cast<CellInfo*>(rows->Next(&later))) {
        CDmiStringValue* theirs = other->keyValues ? other->keyValues->FindString(a) : nullptr;
        if (theirs == nullptr || theirs->View() != mine->View()) continue;
        bool ok = false;
        if (wide) {
          theirs->FormatUnsigned64(static_cast<uint64_t>(theirs->ToInt64(&ok)) + 1, false);
        } else {
          theirs->FormatUnsigned(theirs->ToULong(&ok) + 1, false);
        }
      }
    }
  }
}

bool CBrenthal::IsKeyAttribute(uint32_t component, uint32_t group, uint32_t attribute) {
  GroupInfo* info = GetGroupInfo(component, group);
  // Attribute id 0 is never a key, nor is any attribute of a group without key ids.
  if (attribute == 0 || info == nullptr || info->keyIds == nullptr) return false;
  for (uint32_t i = 0; i < info->keyIds->size; ++i) {
    if (info->keyIds->list[i] == attribute) return true;
  }
  return false;
}

// The first group, in component then group order, whose class text equals `groupClass` with case.
// What is returned is that GroupInfo's own list, not a copy.
DmiAttributeIds* CBrenthal::FindKeyIdsByClass(const CDmiStringValue& groupClass) {
  for (uint32_t c = NextComponent(0); c != 0; c = NextComponent(c)) {
    for (uint32_t g = NextGroup(c, 0); g != 0; g = NextGroup(c, g)) {
      GroupInfo* info = GetGroupInfo(c, g);
      if (info != nullptr && info->groupClass.View() == groupClass.View()) return info->keyIds;
    }
  }
  return nullptr;
}

VariantInfo* CBrenthal::GetManufacturedKey(uint32_t component, uint32_t group, uint32_t attribute,
                                           const CDmiStringValue& path, uint32_t row) {
  CKeyedList* rows = GetRowList(component, group, attribute);
  AttributeInfo* info = GetAttributeInfo(component, group, attribute);
  if (rows == nullptr) return nullptr;
  CellInfo* cell = nullptr;
  // With an empty path the cell is found by `row`; otherwise the first cell whose instance path
  // matches is used, and `row` is ignored.
  if (path.IsEmpty()) {
    cell = static_cast<CellInfo*>(rows->Find(row));
  } else {
    uint32_t key = 0;
    for (auto* c = static_cast<CellInfo*>(rows->First(&key)); c != nullptr;
         c = static_cast<CellInfo*>(rows->Next(&key))) {
      if (c->relativePath.View() == path.View()) {
        cell = c;
        break;
      }
    }
  }
  if (cell == nullptr || cell->keyValues == nullptr) return nullptr;
  CDmiStringValue* text = cell->keyValues->FindString(attribute);
  if (text == nullptr) return nullptr;
  const bool date = info != nullptr && info->dataType == kKeyDate;
  CDmiStringValue copy;
  copy.Assign(text);
  // For a date attribute the copy is converted with ToDateBytes before it is made a BSTR.
  if (date) copy.ToDateBytes();
  VariantInfo* result = links_.toolbox->NewVariantInfo();
  if (result == nullptr) return nullptr;
  platform::VARIANT v;
  platform::VariantInit(&v);
  v.vt = platform::VT_BSTR;
  // Octets go out one character each, so their translation back to an
  // octet string gives the same bytes.
  if (copy.IsOctet()) {
    const std::u16string text = copy.ValueText();
    v.bstrVal = platform::SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  } else {
    v.bstrVal = copy.ToBstr();
  }
  constexpr uint32_t kCimString = 8;
  constexpr uint32_t kCimDate = 7;
  (void)result->Replace(&v, date ? kCimDate : kCimString);
  // With the trace bit set, the new VariantInfo's address is logged.
  if (links_.core != nullptr && (links_.core->LoggingLevel() & kTraceVariantCreated) != 0) {
    if (CEventLogger* logger = CEventLogger::GetInstance()) {
      char buf[80];
      std::snprintf(buf, sizeof buf, "GetManufacturedKey::VARIANT Created (0x%" PRIXPTR ")\n",
                    reinterpret_cast<uintptr_t>(result));
      logger->LogEvent(std::string_view(buf));
    }
  }
  return result;
}

// Uses only the first group of the component whose class matches and that has a row list for
// `attribute`. If no cell there has `path`, the answer is null, even when a later group could
// match. The BSTR returned is the caller's to free.
platform::BSTR CBrenthal::GetMappingSourceValue(uint32_t component,
                                                const CDmiStringValue& groupClass,
                                                uint32_t attribute, const CDmiStringValue& path,
                                                MappingSourceHit* hit) {
  for (uint32_t g = NextGroup(component, 0); g != 0; g = NextGroup(component, g)) {
    GroupInfo* info = GetGroupInfo(component, g);
    CKeyedList* rows = GetRowList(component, g, attribute);
    if (info == nullptr || rows == nullptr || info->groupClass.View() != groupClass.View()) {
      continue;
    }
    AttributeInfo* attr = GetAttributeInfo(component, g, attribute);
    uint32_t key = 0;
    for (auto* cell = static_cast<CellInfo*>(rows->First(&key)); cell != nullptr;
         cell = static_cast<CellInfo*>(rows->Next(&key))) {
      if (cell->relativePath.View() != path.View()) continue;
      // The value record serves only to fill `hit->property`; if it cannot be made, the next cell
      // with the same path is tried.
      ValueInfo* value = newValueInfo(cell, attr, info);
      if (value == nullptr) continue;
      if (hit != nullptr) {
        hit->group = g;
        hit->attribute = attribute;
        hit->property = new (std::nothrow) CDmiStringValue;
        if (hit->property != nullptr) hit->property->Assign(&value->sourceProperty);
      }
      CToolBox::DeleteValueInfo(value);
      CDmiStringValue* text = cell->keyValues ? cell->keyValues->FindString(attribute) : nullptr;
      // The answer is the row's key text for `attribute`, not the cell's WMI value; it is null
      // when the key list has no such entry.
      return text == nullptr ? nullptr : text->ToBstr();
    }
    return nullptr;
  }
  return nullptr;
}
