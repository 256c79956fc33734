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
#include "clients/local/confirm_decoders.h"
#include "clients/local/management_internal.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"

namespace lunmark {
namespace {

constexpr uint32_t kTextDescriptions = 1;
constexpr uint32_t kTextPragmas = 2;

// For example, getPragma true and getDescription false gives 2, both true give 3, and neither
// gives 0, which asks for no optional texts.
uint32_t textBits(DmiBoolean getPragma, DmiBoolean getDescription) {
  return (getDescription ? kTextDescriptions : 0) | (getPragma ? kTextPragmas : 0);
}



// 205 and 206: the component list, with a class filter and keys for 206.
uint32_t listComponents(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                        DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                        const std::string* className, const std::vector<WireKey>& keys,
                        DmiComponentList** reply) {
  // Serves both 205 and 206: with className null and keys empty, the class field at +4 and the key
  // fields at +8 and +12 are never written.
  Call c;
  uint32_t st = Begin(handle, &c);
  if (st != 0) return st;
  std::vector<ComponentEntry> entries;
  // The first and next codes are both kListNextComponentEx, so mode 1 starts as "next after 0".
  // Mode 0 sends kListComponentEx for compId.
  Walk w(requestMode, maxCount, compId, kListComponentEx, kListNextComponentEx, kListNextComponentEx);
  // The walk may call this once per page, and again when a page is retried with a larger buffer.
  // Each block is therefore rebuilt from the captured arguments.
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = NewBlock(c, code);
    b.Put(kOffRequests, after).Put(kOffTextBits, textBits(getPragma, getDescription));
    // AddCounted appends the class text to the block and returns its offset, which is stored at
    // +4.
    if (className != nullptr) b.Put(kOffRequests + 4, b.AddCounted(*className));
    if (!keys.empty()) {
      b.Put(kOffRequests + 8, static_cast<uint32_t>(keys.size()));
      b.Put(kOffRequests + 12, b.AddKeys(keys));
    }
    return b;
  };
  // Decoded entries collect in `entries` in page order. The returned id is where the next page
  // starts, and nullopt marks the page as damaged.
  w.entry = [&](const ConfirmReader& rd, uint32_t i) -> std::optional<uint32_t> {
    auto e = DecodeComponentEntry(rd, i);
    if (!e) return std::nullopt;
    entries.push_back(std::move(*e));
    return entries.back().id;
  };
  st = RunWalk(c, w);
  // A failed walk returns before anything is allocated in the caller's memory, so there is nothing
  // to free.
  if (!Succeeded(st)) return st;
  uint32_t as = 0;
  // `as` takes the status of every allocation below. A walk with no entries still yields an empty
  // list.
  DmiComponentList* list =
      DmiNewComponentList(static_cast<uint32_t>(entries.size()), c.dsc, &as);
  if (list == nullptr) return as;
  // The loop stops at the first allocation that sets `as`, which leaves the remaining entries
  // unfilled.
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
  // After an allocation failure, Finish frees the partly filled list and returns that status.
  // Otherwise the walk's 0 or 2 is returned with the list in *reply.
  return Finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeComponentList);
}

}  // namespace

uint32_t DmiListComponents(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                           DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                           DmiComponentList** reply) {
  // Bad arguments are refused before Begin. *reply is cleared so that every later failure leaves
  // the caller a null list.
  if (reply == nullptr || requestMode > kDmiRequestNext) return kStatusBadArgument;
  *reply = nullptr;
  return listComponents(handle, requestMode, maxCount, getPragma, getDescription, compId, nullptr,
                        {}, reply);
}

uint32_t DmiListComponentsByClass(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                                  DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                  DmiString* className, DmiAttributeValues* keyList,
                                  DmiComponentList** reply) {
  // 206 requires a class name; the key list is optional.
  if (reply == nullptr || requestMode > kDmiRequestNext || className == nullptr) {
    return kStatusBadArgument;
  }
  *reply = nullptr;
  // The keys are matched in every component of the class, whose variants
  // may differ: a text ending as a "unicode" one is taken for one.
  std::vector<WireKey> keys;
  // A key list that does not convert is refused before any session work.
  if (!KeysToWire(keyList, TextsLookWide(keyList), &keys)) return kStatusBadArgument;
  // `filter` outlives listComponents, so the pointer passed into the block builder stays valid for
  // every page.
  const std::string filter = SentText(className);
  return listComponents(handle, requestMode, maxCount, getPragma, getDescription, compId, &filter,
                        keys, reply);
}

// This is not a page walk: a single answer must hold every language for the component.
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
  std::optional<std::vector<std::string>> languages =
      DecodeLanguages(ConfirmReader(r.confirm.data(), r.confirm.size()));
  // A confirm that does not decode as a language list is reported as corrupt.
  if (!languages) return kStatusCorrupt;
  uint32_t as = 0;
  DmiStringList* list = DmiNewStringList(static_cast<uint32_t>(languages->size()), c.dsc, &as);
  if (list == nullptr) return as;
  for (size_t i = 0; i < languages->size() && as == 0; ++i) {
    // Language texts are always built narrow, whatever the component's variant.
    list->list[i] = NewText((*languages)[i], false, c.dsc, &as);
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
  std::vector<ClassEntry> entries;
  // The mode is always "first": the first page is kListFirstGroup after 0, then kListNextGroup
  // after the last group id. maxCount bounds the walk, and kListGroup is never sent here.
  Walk w(kDmiRequestFirst, maxCount, 0, kListGroup, kListFirstGroup, kListNextGroup);
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = NewBlock(c, code);
    // Only the component and the resume point are sent; class names need no text bits.
    b.Put(kOffRequests, compId).Put(kOffRequests + 4, after);
    return b;
  };
  w.entry = [&](const ConfirmReader& rd, uint32_t i) -> std::optional<uint32_t> {
    auto e = DecodeClassEntry(rd, i);
    if (!e) return std::nullopt;
    entries.push_back(std::move(*e));
    // The walk resumes after the group id, since class entries carry no other id.
    return entries.back().group;
  };
  st = RunWalk(c, w);
  if (!Succeeded(st)) return st;
  uint32_t as = 0;
  DmiClassNameList* list = DmiNewClassNameList(static_cast<uint32_t>(entries.size()), c.dsc, &as);
  if (list == nullptr) return as;
  for (size_t i = 0; i < entries.size() && as == 0; ++i) {
    // A group without a class string gets no className text.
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
  // Mode 0 asks for groupId itself; modes 1 and 2 walk with next after 0, or after groupId.
  Walk w(requestMode, maxCount, groupId, kListGroupEx, kListNextGroupEx, kListNextGroupEx);
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = NewBlock(c, code);
    b.Put(kOffRequests, compId).Put(kOffRequests + 4, after);
    b.Put(kOffTextBits, textBits(getPragma, getDescription));
    return b;
  };
  w.entry = [&](const ConfirmReader& rd, uint32_t i) -> std::optional<uint32_t> {
    auto e = DecodeGroupEntry(rd, i);
    if (!e) return std::nullopt;
    entries.push_back(std::move(*e));
    return entries.back().id;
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
    // The chain stops at the first text allocation that fails, and `as` then ends the loop. A
    // group without keys also skips the key list, leaving keyList as DmiNewGroupList made it.
    if (info.name == nullptr ||
        !NewOptionalText(e.className, false, c.dsc, &info.className, &as) ||
        !NewOptionalText(e.description, e.wide, c.dsc, &info.description, &as) ||
        !NewOptionalText(e.pragma, e.wide, c.dsc, &info.pragma, &as) || e.keys.empty()) {
      continue;
    }
    info.keyList = DmiNewAttributeIds(static_cast<uint32_t>(e.keys.size()), c.dsc, &as);
    // `as` holds the allocation status here, and Finish frees the list.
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
  // The walk's id is the attribute, while the component and group ride in every block.
  Walk w(requestMode, maxCount, attribId, kListAttributeEx, kListNextAttributeEx, kListNextAttributeEx);
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = NewBlock(c, code);
    // The resume point sits at +8, after the component and group.
    b.Put(kOffRequests, compId).Put(kOffRequests + 4, groupId).Put(kOffRequests + 8, after);
    b.Put(kOffTextBits, textBits(getPragma, getDescription));
    return b;
  };
  w.entry = [&](const ConfirmReader& rd, uint32_t i) -> std::optional<uint32_t> {
    auto e = DecodeAttributeEntry(rd, i);
    if (!e) return std::nullopt;
    entries.push_back(std::move(*e));
    return entries.back().id;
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
    // The loop guard covers both a failed list allocation and a failed item name. Either leaves
    // `as` set for Finish.
    for (size_t k = 0; info.enumList != nullptr && k < e.items.size() && as == 0; ++k) {
      info.enumList->list[k].value = e.items[k].value;
      info.enumList->list[k].name = NewText(e.items[k].name, e.wide, c.dsc, &as);
    }
  }
  // On success the list with every attribute's texts and enumerations goes to *reply; on failure
  // it is freed whole by DmiFreeAttributeList.
  return Finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeAttributeList);
}

}  // namespace lunmark
