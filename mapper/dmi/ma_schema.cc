// CDmiMAClient: what the mapper's other classes ask about the groups the
// service provider has installed. None takes a lock; each lists what it
// needs and frees the list before it returns. An empty list is "not
// found".
#include <cstring>
#include <new>
#include <vector>

#include "datatypes/dmi_records.h"
#include "mapper/dmi/brenthal.h"
#include "mapper/dmi/ma_client.h"

namespace {

// The class string as the ANSI view the calls take.
DmiString* AnsiClass(const CDmiStringValue& groupClass, CDmiStringValue* holder) {
  (void)holder->Assign(&groupClass);
  // const_cast is needed only because the calls take a non-const pointer. The bytes belong to
  // `holder`, so the pointer is valid only while `holder` lives.
  return const_cast<DmiString*>(holder->MakeDmiString(false));
}

// Byte-for-byte equality of two ANSI strings (size and body).
bool SameBytes(const DmiString* a, const DmiString* b) {
  // A null on either side is never equal. Two empty strings are equal without their bodies being
  // read.
  if (a == nullptr || b == nullptr) return false;
  return a->size == b->size && (a->size == 0 || std::memcmp(a->body, b->body, a->size) == 0);
}

// Copies the ids and appends a 0 end mark, so {4,7} becomes {4,7,0} and an empty list becomes {0}.
// The caller owns the array and frees it with delete[]. It is null if allocation fails.
uint32_t* ZeroTerminated(const std::vector<uint32_t>& ids) {
  auto* out = new (std::nothrow) uint32_t[ids.size() + 1];
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) out[i] = ids[i];
  out[ids.size()] = 0;
  return out;
}

}  // namespace

// Returns null if not registered, if the class is empty, or if the call fails. Otherwise it
// returns a zero-terminated array, possibly just {0}, which the callers below free through
// unique_ptr<uint32_t[]>.
uint32_t* CDmiMAClient::ListComponentIdsByClass(const CDmiStringValue& groupClass) {
  if (!registered_ || groupClass.IsEmpty()) return nullptr;
  CDmiStringValue holder;
  DmiComponentList* list = nullptr;
  const uint32_t status = links_.calls->ListComponentsByClass(
      handle_, kDmiRequestNext, 0, 0, 0, 1, AnsiClass(groupClass, &holder), nullptr, &list);
  uint32_t* out = nullptr;
  if (status == 0 && list != nullptr) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < list->size; ++i) ids.push_back(list->list[i].id);
    out = ZeroTerminated(ids);
  }
  (void)DmiFreeComponentList(list, nullptr);
  return out;
}

// Lists every class name of the component and keeps the ids whose class bytes match. Several
// groups of the same class give several ids, in list order.
uint32_t* CDmiMAClient::ListGroupIdsByClass(uint32_t component, const CDmiStringValue& groupClass) {
  if (!registered_) return nullptr;
  DmiClassNameList* list = nullptr;
  const uint32_t status = links_.calls->ListClassNames(handle_, 0, component, &list);
  uint32_t* out = nullptr;
  if (status == 0 && list != nullptr) {
    CDmiStringValue holder;
    const DmiString* wanted = AnsiClass(groupClass, &holder);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < list->size; ++i) {
      if (SameBytes(list->list[i].className, wanted)) ids.push_back(list->list[i].id);
    }
    out = ZeroTerminated(ids);
  }
  (void)DmiFreeClassNameList(list, nullptr);
  return out;
}

// Reads the type of the first returned attribute. It returns 0 when not registered, when the call
// fails, or when the list is empty.
uint32_t CDmiMAClient::GetSpAttributeType(uint32_t component, uint32_t group, uint32_t attribute) {
  if (!registered_) return 0;
  DmiAttributeList* list = nullptr;
  uint32_t type = 0;
  if (links_.calls->ListAttributes(handle_, kDmiRequestUnique, 1, 0, 0, component, group, attribute,
                                   &list) == 0 &&
      list != nullptr && list->size != 0) {
    type = list->list[0].type;
  }
  (void)DmiFreeAttributeList(list, nullptr);
  return type;
}

// The key list is duplicated so it survives the freeing of the group list. The result is null when
// there are no keys or the duplication fails, and the caller owns it.
DmiAttributeIds* CDmiMAClient::GetSpKeyIds(uint32_t component, uint32_t group) {
  if (!registered_) return nullptr;
  DmiGroupList* list = nullptr;
  DmiAttributeIds* out = nullptr;
  if (links_.calls->ListGroups(handle_, kDmiRequestUnique, 1, 0, 0, component, group, &list) == 0 &&
      list != nullptr && list->size != 0 && list->list[0].keyList != nullptr &&
      list->list[0].keyList->size != 0) {
    if (DmiDupAttributeIds(&out, list->list[0].keyList, nullptr) != 0) out = nullptr;
  }
  (void)DmiFreeGroupList(list, nullptr);
  return out;
}

// Takes the first component of the class, then that component's first group of the class, then the
// attribute's type. An empty step anywhere gives 0.
uint32_t CDmiMAClient::GetAttributeTypeByClass(const CDmiStringValue& groupClass, uint32_t aid) {
  std::unique_ptr<uint32_t[]> components(ListComponentIdsByClass(groupClass));
  if (components == nullptr || components[0] == 0) return 0;
  std::unique_ptr<uint32_t[]> groups(ListGroupIdsByClass(components[0], groupClass));
  if (groups == nullptr || groups[0] == 0) return 0;
  return GetSpAttributeType(components[0], groups[0], aid);
}

// Follows the same chain as GetAttributeTypeByClass, but ends with the group's key ids, or null.
DmiAttributeIds* CDmiMAClient::GetKeyIdsByClass(const CDmiStringValue& groupClass) {
  std::unique_ptr<uint32_t[]> components(ListComponentIdsByClass(groupClass));
  if (components == nullptr || components[0] == 0) return nullptr;
  std::unique_ptr<uint32_t[]> groups(ListGroupIdsByClass(components[0], groupClass));
  if (groups == nullptr || groups[0] == 0) return nullptr;
  return GetSpKeyIds(components[0], groups[0]);
}

// The answer comes from the mapping data in brenthal_, not from the service provider. The key list
// is freed after the search.
bool CDmiMAClient::IsKeyAttributeOfClass(const CDmiStringValue& groupClass, uint32_t aid) {
  if (brenthal_ == nullptr) return false;
  DmiAttributeIds* keys = brenthal_->FindKeyIdsByClass(groupClass);
  bool found = false;
  for (uint32_t i = 0; keys != nullptr && i < keys->size && !found; ++i) found = keys->list[i] == aid;
  (void)DmiFreeAttributeIds(keys, nullptr);
  return found;
}

// Finds the component with a single first-match request instead of ListComponentIdsByClass. It
// then takes the first group of the class and returns that attribute's access. Any miss gives 0.
uint32_t CDmiMAClient::GetAttributeAccessByClass(const CDmiStringValue& groupClass, uint32_t aid) {
  if (!registered_ || groupClass.IsEmpty()) return 0;
  CDmiStringValue holder;
  DmiComponentList* components = nullptr;
  uint32_t component = 0;
  if (links_.calls->ListComponentsByClass(handle_, kDmiRequestFirst, 1, 0, 0, 0,
                                          AnsiClass(groupClass, &holder), nullptr, &components) == 0 &&
      components != nullptr && components->size != 0) {
    component = components->list[0].id;
  }
  (void)DmiFreeComponentList(components, nullptr);
  // A component id of 0 stands for no matching component.
  if (component == 0) return 0;
  std::unique_ptr<uint32_t[]> groups(ListGroupIdsByClass(component, groupClass));
  if (groups == nullptr || groups[0] == 0) return 0;
  DmiAttributeList* list = nullptr;
  uint32_t access = 0;
  if (links_.calls->ListAttributes(handle_, kDmiRequestUnique, 1, 0, 0, component, groups[0], aid,
                                   &list) == 0 &&
      list != nullptr && list->size != 0) {
    access = list->list[0].access;
  }
  (void)DmiFreeAttributeList(list, nullptr);
  return access;
}
