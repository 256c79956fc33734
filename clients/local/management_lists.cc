// The lists (205 to 210): components, groups and attributes over the Ex
// list commands, languages, class names over the group list.
#include "clients/local/management.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "clients/local/command_block.h"
#include "clients/local/management_internal.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"

namespace lunmark {
namespace {

constexpr uint32_t kTextDescriptions = 1;
constexpr uint32_t kTextPragmas = 2;

// Entry layouts of the confirms read here.
constexpr uint32_t kComponentEntry = 28;
constexpr uint32_t kGroupEntry = 36;
constexpr uint32_t kAttributeEntry = 44;
constexpr uint32_t kEnumItem = 8;
constexpr uint32_t kBasicGroupEntry = 20;

uint32_t textBits(DmiBoolean getPragma, DmiBoolean getDescription) {
  return (getDescription ? kTextDescriptions : 0) | (getPragma ? kTextPragmas : 0);
}


struct ComponentEntry {
  uint32_t id = 0;
  std::string name;
  bool exact = true;
  bool wide = false;
  std::optional<std::string> description, pragma;
};
struct GroupEntry {
  uint32_t id = 0;
  std::string name;
  std::optional<std::string> className, description, pragma;
  std::vector<uint32_t> keys;
  bool wide = false;
};
struct EnumEntry {
  int32_t value = 0;
  std::string name;
};
struct AttributeEntry {
  uint32_t id = 0;
  std::string name;
  uint32_t access = 0, type = 0, maxSize = 0;
  std::optional<std::string> description, pragma;
  std::vector<EnumEntry> items;
  bool wide = false;
};

// The texts every Ex entry has: name at +4 (components +8), default-language
// status, language, description, pragma at the given slots.
struct ExSlots {
  uint32_t name, status, language, description, pragma;
};
template <typename Entry>
bool readExTexts(const ConfirmReader& rd, uint64_t at, const ExSlots& s, Entry* e, bool* exact) {
  std::optional<uint32_t> nameOff = rd.U32(at + s.name);
  std::optional<uint32_t> dl = rd.U32(at + s.status);
  std::optional<std::string> name = nameOff ? rd.Counted(*nameOff) : std::nullopt;
  std::optional<std::string> language;
  if (!name || !dl || !OptionalText(rd, at + s.language, &language) ||
      !OptionalText(rd, at + s.description, &e->description) ||
      !OptionalText(rd, at + s.pragma, &e->pragma)) {
    return false;
  }
  e->name = *name;
  e->wide = language && IsUnicodeLanguage(*language);
  *exact = *dl == 0;
  return true;
}


}  // namespace

namespace {

// 205 and 206: the component list, with a class filter and keys for 206.
uint32_t listComponents(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                        DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                        const std::string* className, const std::vector<WireKey>& keys,
                        DmiComponentList** reply) {
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  std::vector<ComponentEntry> entries;
  Walk w(requestMode, maxCount, compId, kListComponentEx, kListNextComponentEx, kListNextComponentEx);
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = NewBlock(c, code);
    b.Put(kOffRequests, after).Put(kOffTextBits, textBits(getPragma, getDescription));
    if (className != nullptr) b.Put(kOffRequests + 4, b.AddCounted(*className));
    if (!keys.empty()) {
      b.Put(kOffRequests + 8, static_cast<uint32_t>(keys.size()));
      b.Put(kOffRequests + 12, b.AddKeys(keys));
    }
    return b;
  };
  w.entry = [&](const ConfirmReader& rd, uint32_t i) -> std::optional<uint32_t> {
    const uint64_t at = uint64_t{kComponentEntry} * i;
    ComponentEntry e;
    std::optional<uint32_t> id = rd.U32(at);
    if (!id || !readExTexts(rd, at, ExSlots{8, 12, 16, 20, 24}, &e, &e.exact)) return std::nullopt;
    e.id = *id;
    entries.push_back(std::move(e));
    return *id;
  };
  st = RunWalk(c, w);
  if (!Succeeded(st)) return st;
  uint32_t as = 0;
  DmiComponentList* list =
      DmiNewComponentList(static_cast<uint32_t>(entries.size()), c.dsc, &as);
  if (list == nullptr) return as;
  for (size_t i = 0; i < entries.size() && as == 0; ++i) {
    const ComponentEntry& e = entries[i];
    DmiComponentInfo& info = list->list[i];
    info.id = e.id;
    info.exactMatch = e.exact;
    info.name = NewText(e.name, e.wide, c.dsc, &as);
    if (info.name != nullptr && NewOptionalText(e.description, e.wide, c.dsc, &info.description, &as)) {
      (void)NewOptionalText(e.pragma, e.wide, c.dsc, &info.pragma, &as);
    }
  }
  return Finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeComponentList);
}

}  // namespace

uint32_t DmiListComponents(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                           DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                           DmiComponentList** reply) {
  if (reply == nullptr || requestMode > kDmiRequestNext) return kStatusBadArgument;
  *reply = nullptr;
  return listComponents(handle, requestMode, maxCount, getPragma, getDescription, compId, nullptr,
                        {}, reply);
}

uint32_t DmiListComponentsByClass(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                                  DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                  DmiString* className, DmiAttributeValues* keyList,
                                  DmiComponentList** reply) {
  if (reply == nullptr || requestMode > kDmiRequestNext || className == nullptr) {
    return kStatusBadArgument;
  }
  *reply = nullptr;
  std::vector<WireKey> keys;
  if (!KeysToWire(keyList, &keys)) return kStatusBadArgument;
  const std::string filter = SentText(className);
  return listComponents(handle, requestMode, maxCount, getPragma, getDescription, compId, &filter,
                        keys, reply);
}

uint32_t DmiListLanguages(DmiHandle handle, uint32_t maxCount, DmiId compId,
                          DmiStringList** reply) {
  if (reply == nullptr) return kStatusBadArgument;
  *reply = nullptr;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  Reply r;
  // One answer holds every language: a partial one is asked again with a
  // larger buffer.
  st = SendGrowing(c,
                   [&] {
                     CommandBlock b = NewBlock(c, kListLanguages);
                     b.Put(kOffRequests, compId).Put(kOffRequests + 4, maxCount);
                     return b;
                   },
                   &r, true);
  if (!Succeeded(st)) return st;
  const ConfirmReader rd(r.confirm.data(), r.confirm.size());
  std::optional<uint32_t> count = rd.U32(0);
  if (!count || *count > r.confirm.size() / 4) return kStatusCorrupt;
  std::vector<std::string> languages;
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<uint32_t> off = rd.U32(4 + uint64_t{4} * i);
    std::optional<std::string> text = off ? rd.Counted(*off) : std::nullopt;
    if (!text) return kStatusCorrupt;
    languages.push_back(*text);
  }
  uint32_t as = 0;
  DmiStringList* list = DmiNewStringList(static_cast<uint32_t>(languages.size()), c.dsc, &as);
  if (list == nullptr) return as;
  for (size_t i = 0; i < languages.size() && as == 0; ++i) {
    list->list[i] = NewText(languages[i], false, c.dsc, &as);
  }
  return Finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeStringList);
}

uint32_t DmiListClassNames(DmiHandle handle, uint32_t maxCount, DmiId compId,
                           DmiClassNameList** reply) {
  if (reply == nullptr) return kStatusBadArgument;
  *reply = nullptr;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  struct ClassEntry {
    uint32_t group;
    std::optional<std::string> className;
  };
  std::vector<ClassEntry> entries;
  Walk w(kDmiRequestFirst, maxCount, 0, kListGroup, kListFirstGroup, kListNextGroup);
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = NewBlock(c, code);
    b.Put(kOffRequests, compId).Put(kOffRequests + 4, after);
    return b;
  };
  w.entry = [&](const ConfirmReader& rd, uint32_t i) -> std::optional<uint32_t> {
    const uint64_t at = uint64_t{kBasicGroupEntry} * i;
    ClassEntry e;
    std::optional<uint32_t> id = rd.U32(at);
    if (!id || !OptionalText(rd, at + 8, &e.className)) return std::nullopt;
    e.group = *id;
    entries.push_back(std::move(e));
    return *id;
  };
  st = RunWalk(c, w);
  if (!Succeeded(st)) return st;
  uint32_t as = 0;
  DmiClassNameList* list = DmiNewClassNameList(static_cast<uint32_t>(entries.size()), c.dsc, &as);
  if (list == nullptr) return as;
  for (size_t i = 0; i < entries.size() && as == 0; ++i) {
    list->list[i].id = entries[i].group;
    (void)NewOptionalText(entries[i].className, false, c.dsc, &list->list[i].className, &as);
  }
  return Finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeClassNameList);
}

uint32_t DmiListGroups(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                       DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                       DmiId groupId, DmiGroupList** reply) {
  if (reply == nullptr || requestMode > kDmiRequestNext) return kStatusBadArgument;
  *reply = nullptr;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  std::vector<GroupEntry> entries;
  Walk w(requestMode, maxCount, groupId, kListGroupEx, kListNextGroupEx, kListNextGroupEx);
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = NewBlock(c, code);
    b.Put(kOffRequests, compId).Put(kOffRequests + 4, after);
    b.Put(kOffTextBits, textBits(getPragma, getDescription));
    return b;
  };
  w.entry = [&](const ConfirmReader& rd, uint32_t i) -> std::optional<uint32_t> {
    const uint64_t at = uint64_t{kGroupEntry} * i;
    GroupEntry e;
    bool exact = true;
    std::optional<uint32_t> id = rd.U32(at), keys = rd.U32(at + 12), keyAt = rd.U32(at + 16);
    if (!id || !keys || !keyAt || !readExTexts(rd, at, ExSlots{4, 20, 24, 28, 32}, &e, &exact) ||
        !OptionalText(rd, at + 8, &e.className)) {
      return std::nullopt;
    }
    for (uint32_t k = 0; k < *keys; ++k) {
      std::optional<uint32_t> attr = rd.U32(uint64_t{*keyAt} + uint64_t{kKeyItem} * k);
      if (!attr) return std::nullopt;
      e.keys.push_back(*attr);
    }
    e.id = *id;
    entries.push_back(std::move(e));
    return *id;
  };
  st = RunWalk(c, w);
  if (!Succeeded(st)) return st;
  uint32_t as = 0;
  DmiGroupList* list = DmiNewGroupList(static_cast<uint32_t>(entries.size()), c.dsc, &as);
  if (list == nullptr) return as;
  for (size_t i = 0; i < entries.size() && as == 0; ++i) {
    const GroupEntry& e = entries[i];
    DmiGroupInfo& info = list->list[i];
    info.id = e.id;
    info.name = NewText(e.name, e.wide, c.dsc, &as);
    if (info.name == nullptr ||
        !NewOptionalText(e.className, false, c.dsc, &info.className, &as) ||
        !NewOptionalText(e.description, e.wide, c.dsc, &info.description, &as) ||
        !NewOptionalText(e.pragma, e.wide, c.dsc, &info.pragma, &as) || e.keys.empty()) {
      continue;
    }
    info.keyList = DmiNewAttributeIds(static_cast<uint32_t>(e.keys.size()), c.dsc, &as);
    if (info.keyList == nullptr) break;
    for (size_t k = 0; k < e.keys.size(); ++k) info.keyList->list[k] = e.keys[k];
  }
  return Finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeGroupList);
}

uint32_t DmiListAttributes(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                           DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                           DmiId groupId, DmiId attribId, DmiAttributeList** reply) {
  if (reply == nullptr || requestMode > kDmiRequestNext) return kStatusBadArgument;
  *reply = nullptr;
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  std::vector<AttributeEntry> entries;
  Walk w(requestMode, maxCount, attribId, kListAttributeEx, kListNextAttributeEx, kListNextAttributeEx);
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = NewBlock(c, code);
    b.Put(kOffRequests, compId).Put(kOffRequests + 4, groupId).Put(kOffRequests + 8, after);
    b.Put(kOffTextBits, textBits(getPragma, getDescription));
    return b;
  };
  w.entry = [&](const ConfirmReader& rd, uint32_t i) -> std::optional<uint32_t> {
    const uint64_t at = uint64_t{kAttributeEntry} * i;
    AttributeEntry e;
    bool exact = true;
    std::optional<uint32_t> id = rd.U32(at), access = rd.U32(at + 8), type = rd.U32(at + 12),
                            maxSize = rd.U32(at + 16), items = rd.U32(at + 36),
                            itemAt = rd.U32(at + 40);
    if (!id || !access || !type || !maxSize || !items || !itemAt ||
        !readExTexts(rd, at, ExSlots{4, 20, 24, 28, 32}, &e, &exact)) {
      return std::nullopt;
    }
    for (uint32_t k = 0; k < *items; ++k) {
      const uint64_t item = uint64_t{*itemAt} + uint64_t{kEnumItem} * k;
      std::optional<uint32_t> value = rd.U32(item), nameOff = rd.U32(item + 4);
      std::optional<std::string> name = nameOff ? rd.Counted(*nameOff) : std::nullopt;
      if (!value || !name) return std::nullopt;
      e.items.push_back(EnumEntry{static_cast<int32_t>(*value), *name});
    }
    e.id = *id;
    e.access = *access;
    e.type = *type;
    e.maxSize = *maxSize;
    entries.push_back(std::move(e));
    return *id;
  };
  st = RunWalk(c, w);
  if (!Succeeded(st)) return st;
  uint32_t as = 0;
  DmiAttributeList* list = DmiNewAttributeList(static_cast<uint32_t>(entries.size()), c.dsc, &as);
  if (list == nullptr) return as;
  for (size_t i = 0; i < entries.size() && as == 0; ++i) {
    const AttributeEntry& e = entries[i];
    DmiAttributeInfo& info = list->list[i];
    info.id = e.id;
    info.access = e.access;
    info.type = e.type;
    info.maxSize = e.maxSize;
    info.storage = 0;  // not in the answer
    info.name = NewText(e.name, e.wide, c.dsc, &as);
    if (info.name == nullptr ||
        !NewOptionalText(e.description, e.wide, c.dsc, &info.description, &as) ||
        !NewOptionalText(e.pragma, e.wide, c.dsc, &info.pragma, &as) || e.items.empty()) {
      continue;
    }
    info.enumList = DmiNewEnumList(static_cast<uint32_t>(e.items.size()), c.dsc, &as);
    for (size_t k = 0; info.enumList != nullptr && k < e.items.size() && as == 0; ++k) {
      info.enumList->list[k].value = e.items[k].value;
      info.enumList->list[k].name = NewText(e.items[k].name, e.wide, c.dsc, &as);
    }
  }
  return Finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeAttributeList);
}

}  // namespace lunmark
