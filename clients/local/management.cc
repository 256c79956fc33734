// The management functions over DMI 1.x commands.
//
// Lists walk in pages: a page answered with 1 (more data) goes on after
// its last id, a page answered 0x200 (the first entry did not fit) is sent
// again with twice the buffer, up to the message limit (then 516). A page
// that does not get past the last id, more than kMaxWalkEntries entries or
// an entry that does not lie inside its confirm end the walk with 268. A
// walk that found entries ends with 0 (or 2) where the service layer
// reports the end of its objects (256, 258, 260).
#include "clients/local/management.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "clients/local/command_block.h"
#include "clients/local/records.h"
#include "clients/local/session.h"
#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/shm_protocol.h"

namespace lunmark {
namespace {

constexpr uint64_t kMaxBuffer = shm::kShmMaxMessageLength;
constexpr uint32_t kMaxWalkEntries = 1048576;

constexpr uint32_t kStatusMoreData = DMIERR_NO_ERROR_MORE_DATA;
constexpr uint32_t kStatusDefaultLanguage = DMIERR_DEFAULT_LANGUAGE_RETURNED;
constexpr uint32_t kStatusBufferFull = 0x200;
constexpr uint32_t kStatusAttributeNotFound = 256;
constexpr uint32_t kStatusComponentNotFound = 258;
constexpr uint32_t kStatusGroupNotFound = 260;
constexpr uint32_t kStatusIllegalToGet = 264;
constexpr uint32_t kStatusCorrupt = 268;
constexpr uint32_t kStatusNotSupported = 269;

// The version's file types: names (2, 6) and MIF texts (3, 7).
constexpr uint32_t kFileTypes[] = {2, 3, 6, 7};

constexpr uint32_t kTextDescriptions = 1;
constexpr uint32_t kTextPragmas = 2;

// Entry layouts of the confirms read here.
constexpr uint32_t kComponentEntry = 28;
constexpr uint32_t kGroupEntry = 36;
constexpr uint32_t kAttributeEntry = 44;
constexpr uint32_t kKeyItem = 12;
constexpr uint32_t kEnumItem = 8;
constexpr uint32_t kRowHead = 16;
constexpr uint32_t kRowValue = 16;

// A call's context: the session, the handle's registration, the caller's
// descriptor read at the start.
struct Call {
  Session* session = nullptr;
  Registration reg;
  DmiMemDsc* dsc = nullptr;
};

uint32_t begin(DmiHandle handle, Call* c) {
  c->dsc = DmiGetMemDsc(0, nullptr);
  c->session = Session::Get();
  if (c->session == nullptr) return kStatusServiceGone;
  return c->session->Begin(handle, &c->reg);
}

CommandBlock block(const Call& c, uint32_t code) {
  return CommandBlock(code, c.reg.mgmtHandle, c.reg.language);
}

// Sends `b` with a buffer that doubles while the answer is 0x200.
uint32_t sendGrowing(const Call& c, const std::function<CommandBlock()>& make, Reply* r) {
  uint64_t buffer = c.session->bufferBytes();
  for (;;) {
    const uint32_t st = c.session->Send(make(), static_cast<uint32_t>(buffer), r);
    if (st != kStatusBufferFull) return st;
    if (buffer * 2 > kMaxBuffer) return kStatusNoMemory;
    buffer *= 2;
  }
}

// A list walk (205, 209, 210). `make(code, after)` builds the block;
// `entry(reader, index)` takes entry `index` of a page and returns its id
// (nullopt: damaged).
struct Walk {
  uint32_t mode = 0, maxCount = 0, id = 0;
  uint32_t exactCode = 0, nextCode = 0;
  std::function<CommandBlock(uint32_t code, uint32_t after)> make;
  std::function<std::optional<uint32_t>(const ConfirmReader&, uint32_t index)> entry;
};

uint32_t walk(const Call& c, const Walk& w) {
  if (w.mode > kDmiRequestNext) return kStatusBadArgument;
  uint32_t after = w.mode == kDmiRequestFirst ? 0 : w.id;
  const uint32_t code = w.mode == kDmiRequestUnique ? w.exactCode : w.nextCode;
  uint32_t found = 0;
  uint32_t result = 0;
  bool paged = false;
  for (;;) {
    Reply r;
    const uint32_t st = sendGrowing(c, [&] { return w.make(code, after); }, &r);
    if (st != 0 && st != kStatusMoreData && st != kStatusDefaultLanguage) {
      const bool end = st == kStatusAttributeNotFound || st == kStatusComponentNotFound ||
                       st == kStatusGroupNotFound;
      if (found != 0 && end) return result;
      return st;
    }
    if (st == kStatusDefaultLanguage) result = kStatusDefaultLanguage;
    const ConfirmReader rd(r.confirm.data(), r.confirm.size());
    std::optional<uint32_t> last;
    for (uint32_t i = 0; i < r.count; ++i) {
      if (w.maxCount != 0 && found == w.maxCount) return result;
      last = w.entry(rd, i);
      if (!last) return kStatusCorrupt;
      if (++found > kMaxWalkEntries) return kStatusCorrupt;
    }
    if (st != kStatusMoreData || w.mode == kDmiRequestUnique) return result;
    if (w.maxCount != 0 && found >= w.maxCount) return result;
    // The next page must start past this one.
    if (!last || (paged && *last <= after)) return kStatusCorrupt;
    after = *last;
    paged = true;
  }
}

uint32_t textBits(DmiBoolean getPragma, DmiBoolean getDescription) {
  return (getDescription ? kTextDescriptions : 0) | (getPragma ? kTextPragmas : 0);
}

// The optional text at the offset held at `slot` of an entry: absent when
// the offset is 0.
bool optionalText(const ConfirmReader& rd, uint64_t slot, std::optional<std::string>* out) {
  std::optional<uint32_t> off = rd.U32(slot);
  if (!off) return false;
  *out = std::nullopt;
  if (*off == 0) return true;
  *out = rd.Counted(*off);
  return out->has_value();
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
  if (!name || !dl || !optionalText(rd, at + s.language, &language) ||
      !optionalText(rd, at + s.description, &e->description) ||
      !optionalText(rd, at + s.pragma, &e->pragma)) {
    return false;
  }
  e->name = *name;
  e->wide = language && IsUnicodeLanguage(*language);
  *exact = *dl == 0;
  return true;
}

// Ends a function: on success hands `list` to the caller, else frees it.
template <typename T, typename Free>
uint32_t finish(uint32_t status, T* list, T** out, DmiMemDsc* dsc, Free freeFn) {
  if (status == 0 || status == kStatusDefaultLanguage) {
    *out = list;
    return status;
  }
  (void)freeFn(list, dsc);
  return status;
}

// The attribute's list entry (0x208 exact): its type and access.
uint32_t attributeInfo(const Call& c, DmiId comp, DmiId group, DmiId attr, uint32_t* type,
                       uint32_t* access) {
  CommandBlock b = block(c, kListAttribute);
  b.Put(kOffRequests, comp).Put(kOffRequests + 4, group).Put(kOffRequests + 8, attr);
  Reply r;
  const uint32_t st = sendGrowing(c, [&] { return b; }, &r);
  if (st != 0 && st != kStatusDefaultLanguage && st != kStatusMoreData) return st;
  const ConfirmReader rd(r.confirm.data(), r.confirm.size());
  std::optional<uint32_t> t = rd.U32(12), a = rd.U32(8);
  if (r.count == 0 || !t || !a) return kStatusCorrupt;
  *type = *t;
  *access = *a;
  return 0;
}

}  // namespace

uint32_t Register(DmiHandle* handle) {
  Session* s = Session::Get();
  if (s == nullptr) return kStatusServiceGone;
  return s->Register(handle);
}

uint32_t Unregister(DmiHandle handle) {
  Session* s = Session::Get();
  if (s == nullptr) return kStatusIllegalHandle;
  return s->Unregister(handle);
}

uint32_t DmiGetVersion(DmiHandle handle, DmiString** dmiSpecLevel, DmiString** description,
                       DmiFileTypeList** fileTypes) {
  if (dmiSpecLevel == nullptr || description == nullptr || fileTypes == nullptr) {
    return kStatusBadArgument;
  }
  *dmiSpecLevel = nullptr;
  *description = nullptr;
  *fileTypes = nullptr;
  Call c;
  uint32_t st = begin(handle, &c);
  if (st != 0) return st;
  Reply r;
  st = sendGrowing(c, [&] { return block(c, kGetVersion); }, &r);
  if (st != 0) return st;
  const ConfirmReader rd(r.confirm.data(), r.confirm.size());
  std::optional<uint32_t> specOff = rd.U32(0), descOff = rd.U32(4);
  std::optional<std::string> spec = specOff ? rd.Counted(*specOff) : std::nullopt;
  std::optional<std::string> desc = descOff ? rd.Counted(*descOff) : std::nullopt;
  if (!spec || !desc) return kStatusCorrupt;
  DmiString* a = NewText(*spec, false, c.dsc, &st);
  DmiString* b = a != nullptr ? NewText(*desc, false, c.dsc, &st) : nullptr;
  DmiFileTypeList* t = b != nullptr ? DmiNewFileTypeList(4, c.dsc, &st) : nullptr;
  if (t == nullptr) {
    (void)DmiFreeString(a, c.dsc);
    (void)DmiFreeString(b, c.dsc);
    return st;
  }
  for (uint32_t i = 0; i < 4; ++i) t->list[i] = kFileTypes[i];
  *dmiSpecLevel = a;
  *description = b;
  *fileTypes = t;
  return 0;
}

uint32_t DmiGetConfig(DmiHandle handle, DmiString** language) {
  if (language == nullptr) return kStatusBadArgument;
  *language = nullptr;
  Call c;
  uint32_t st = begin(handle, &c);
  if (st != 0) return st;
  *language = NewText(c.reg.language, false, c.dsc, &st);
  return *language != nullptr ? 0 : st;
}

uint32_t DmiSetConfig(DmiHandle handle, DmiString* language) {
  Session* s = Session::Get();
  if (s == nullptr) return kStatusIllegalHandle;
  const std::string text = SentText(language);
  // A language string has three parts.
  if (!text.empty() && std::count(text.begin(), text.end(), '|') != 2) return kStatusBadArgument;
  return s->SetLanguage(handle, text);
}

uint32_t DmiListComponents(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                           DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                           DmiComponentList** reply) {
  if (reply == nullptr || requestMode > kDmiRequestNext) return kStatusBadArgument;
  *reply = nullptr;
  Call c;
  uint32_t st = begin(handle, &c);
  if (st != 0) return st;
  std::vector<ComponentEntry> entries;
  Walk w;
  w.mode = requestMode;
  w.maxCount = maxCount;
  w.id = compId;
  w.exactCode = kListComponentEx;
  w.nextCode = kListNextComponentEx;
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = block(c, code);
    b.Put(kOffRequests, after).Put(kOffTextBits, textBits(getPragma, getDescription));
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
  st = walk(c, w);
  if (st != 0 && st != kStatusDefaultLanguage) return st;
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
  return finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeComponentList);
}

uint32_t DmiListGroups(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                       DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                       DmiId groupId, DmiGroupList** reply) {
  if (reply == nullptr || requestMode > kDmiRequestNext) return kStatusBadArgument;
  *reply = nullptr;
  Call c;
  uint32_t st = begin(handle, &c);
  if (st != 0) return st;
  std::vector<GroupEntry> entries;
  Walk w;
  w.mode = requestMode;
  w.maxCount = maxCount;
  w.id = groupId;
  w.exactCode = kListGroupEx;
  w.nextCode = kListNextGroupEx;
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = block(c, code);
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
        !optionalText(rd, at + 8, &e.className)) {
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
  st = walk(c, w);
  if (st != 0 && st != kStatusDefaultLanguage) return st;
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
  return finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeGroupList);
}

uint32_t DmiListAttributes(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                           DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                           DmiId groupId, DmiId attribId, DmiAttributeList** reply) {
  if (reply == nullptr || requestMode > kDmiRequestNext) return kStatusBadArgument;
  *reply = nullptr;
  Call c;
  uint32_t st = begin(handle, &c);
  if (st != 0) return st;
  std::vector<AttributeEntry> entries;
  Walk w;
  w.mode = requestMode;
  w.maxCount = maxCount;
  w.id = attribId;
  w.exactCode = kListAttributeEx;
  w.nextCode = kListNextAttributeEx;
  w.make = [&](uint32_t code, uint32_t after) {
    CommandBlock b = block(c, code);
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
  st = walk(c, w);
  if (st != 0 && st != kStatusDefaultLanguage) return st;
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
  return finish(as == 0 ? st : as, list, reply, c.dsc, DmiFreeAttributeList);
}

uint32_t DmiGetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                         DmiAttributeValues* keyList, DmiDataUnion** value) {
  if (value == nullptr) return kStatusBadArgument;
  *value = nullptr;
  std::vector<WireKey> keys;
  if (!KeysToWire(keyList, &keys)) return kStatusBadArgument;
  Call c;
  uint32_t st = begin(handle, &c);
  if (st != 0) return st;
  Reply r;
  st = sendGrowing(c,
                   [&] {
                     CommandBlock b = block(c, kGetAttribute);
                     b.Put(kOffRequests, compId).Put(kOffRequestCount, 1);
                     b.Put(kOffRequests + 4, groupId).Put(kOffRequests + 16, attribId);
                     if (!keys.empty()) {
                       b.Put(kOffRequests + 8, static_cast<uint32_t>(keys.size()));
                       b.Put(kOffRequests + 12, b.AddKeys(keys));
                     }
                     return b;
                   },
                   &r);
  if (st != 0 && st != kStatusDefaultLanguage) return st;
  const ConfirmReader rd(r.confirm.data(), r.confirm.size());
  std::optional<uint32_t> type = rd.U32(8), off = rd.U32(12);
  std::optional<WireValue> v = type && off ? rd.Value(*type, *off) : std::nullopt;
  if (r.count == 0 || !v) return kStatusCorrupt;
  uint32_t as = 0;
  DmiDataUnion* u = DmiNewDataUnion(c.dsc, &as);
  if (u == nullptr) return as;
  if (!FillDataUnion(*v, false, c.dsc, u, &as)) {
    (void)DmiFreeDataUnion(u, c.dsc);
    return as;
  }
  *value = u;
  return st;
}

uint32_t DmiSetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                         DmiAttributeValues* keyList, DmiSetMode setMode, DmiDataUnion* value) {
  if (value == nullptr || setMode > kDmiRelease) return kStatusBadArgument;
  std::vector<WireKey> keys;
  WireValue wire;
  if (!KeysToWire(keyList, &keys) || !ToWire(*value, &wire)) return kStatusBadArgument;
  Call c;
  uint32_t st = begin(handle, &c);
  if (st != 0) return st;
  // A set carries no type: a value of another type would be stored as
  // the attribute's own.
  uint32_t type = 0, access = 0;
  st = attributeInfo(c, compId, groupId, attribId, &type, &access);
  if (st != 0) return st;
  if (type != value->type) return kStatusBadArgument;
  CommandBlock b = block(c, kSetAttribute + setMode);
  b.Put(kOffRequests, compId).Put(kOffRequestCount, 1);
  b.Put(kOffRequests + 4, groupId).Put(kOffRequests + 16, attribId);
  if (!keys.empty()) {
    b.Put(kOffRequests + 8, static_cast<uint32_t>(keys.size()));
    b.Put(kOffRequests + 12, b.AddKeys(keys));
  }
  b.Put(kOffRequests + 20, b.Add(wire.bytes));
  Reply r;
  return c.session->Send(b, 0, &r);
}

namespace {

// One row of 220: the row's keys and values, read in as many pieces as
// the buffer takes.
struct RowAnswer {
  std::vector<WireKey> keys;
  std::vector<WireKey> values;       // with a value
  std::vector<uint32_t> withoutValue;  // write-only or unsupported
};

uint32_t readRow(const Call& c, const DmiRowRequest& req, const std::vector<WireKey>& keys,
                 RowAnswer* out) {
  uint32_t code = kGetFirstRow;
  if (!keys.empty() && req.requestMode == kDmiRequestUnique) code = kGetRow;
  if (!keys.empty() && req.requestMode == kDmiRequestNext) code = kGetNextRow;
  uint32_t after = 0;
  uint32_t result = 0;
  bool first = true;
  for (;;) {
    Reply r;
    const uint32_t st = sendGrowing(c,
                                    [&] {
                                      CommandBlock b = block(c, code);
                                      b.Put(kOffRequests, req.compId).Put(kOffRequests + 4, req.groupId);
                                      if (!keys.empty()) {
                                        b.Put(kOffRequests + 8, static_cast<uint32_t>(keys.size()));
                                        b.Put(kOffRequests + 12, b.AddKeys(keys));
                                      }
                                      b.Put(kOffRowAfter, after);
                                      return b;
                                    },
                                    &r);
    if (st != 0 && st != kStatusMoreData && st != kStatusDefaultLanguage) return st;
    if (st == kStatusDefaultLanguage) result = st;
    const ConfirmReader rd(r.confirm.data(), r.confirm.size());
    std::optional<uint32_t> nKeys = rd.U32(4), keyAt = rd.U32(8), nValues = rd.U32(12);
    if (!nKeys || !keyAt || !nValues) return kStatusCorrupt;
    if (first) {
      for (uint32_t k = 0; k < *nKeys; ++k) {
        const uint64_t item = uint64_t{*keyAt} + uint64_t{kKeyItem} * k;
        std::optional<uint32_t> attr = rd.U32(item), type = rd.U32(item + 4), off = rd.U32(item + 8);
        std::optional<WireValue> v = type && off ? rd.Value(*type, *off) : std::nullopt;
        if (!attr || !v) return kStatusCorrupt;
        out->keys.push_back(WireKey{*attr, std::move(*v)});
      }
    }
    first = false;
    for (uint32_t i = 0; i < *nValues; ++i) {
      const uint64_t item = kRowHead + uint64_t{kRowValue} * i;
      std::optional<uint32_t> attr = rd.U32(item + 4), type = rd.U32(item + 8), off = rd.U32(item + 12);
      if (!attr || !type || !off) return kStatusCorrupt;
      if (*off == 0) {
        out->withoutValue.push_back(*attr);
        continue;
      }
      std::optional<WireValue> v = rd.Value(*type, *off);
      if (!v) return kStatusCorrupt;
      out->values.push_back(WireKey{*attr, std::move(*v)});
    }
    if (st != kStatusMoreData) return result;
    // Go on after the last attribute the piece held.
    if (r.block.size() < kOffRowAfter + 4) return kStatusCorrupt;
    const uint32_t next = bytes::Get32(r.block.data() + kOffRowAfter);
    if (next == after && after != 0) return kStatusCorrupt;
    if (*nValues == 0) return kStatusCorrupt;
    after = next;
  }
}

// The group's class string (0x204 exact).
uint32_t groupClass(const Call& c, DmiId comp, DmiId group, std::optional<std::string>* out) {
  Reply r;
  const uint32_t st = sendGrowing(c,
                                  [&] {
                                    CommandBlock b = block(c, kListGroup);
                                    b.Put(kOffRequests, comp).Put(kOffRequests + 4, group);
                                    return b;
                                  },
                                  &r);
  if (st != 0 && st != kStatusDefaultLanguage && st != kStatusMoreData) return st;
  const ConfirmReader rd(r.confirm.data(), r.confirm.size());
  if (r.count == 0 || !optionalText(rd, 8, out)) return kStatusCorrupt;
  return 0;
}

// The values of `row` the request names (all, without ids), or the
// status of a named id the row cannot give.
uint32_t selectValues(const Call& c, const DmiRowRequest& req, const RowAnswer& row,
                      std::vector<WireKey>* out) {
  if (req.ids == nullptr) {
    *out = row.values;
    return 0;
  }
  if (req.ids->size != 0 && req.ids->list == nullptr) return kStatusBadArgument;
  for (uint32_t i = 0; i < req.ids->size; ++i) {
    const uint32_t id = req.ids->list[i];
    bool found = false;
    for (const WireKey& v : row.values) {
      if (v.attribute == id) {
        out->push_back(v);
        found = true;
        break;
      }
    }
    if (found) continue;
    if (std::find(row.withoutValue.begin(), row.withoutValue.end(), id) == row.withoutValue.end()) {
      return kStatusAttributeNotFound;
    }
    uint32_t type = 0, access = 0;
    const uint32_t st = attributeInfo(c, req.compId, req.groupId, id, &type, &access);
    if (st != 0) return st;
    return access == kDmiAccessWriteOnly ? kStatusIllegalToGet : kStatusNotSupported;
  }
  return 0;
}

}  // namespace

uint32_t DmiGetMultiple(DmiHandle handle, DmiMultiRowRequest* request, DmiMultiRowData** rowData) {
  if (rowData == nullptr || request == nullptr || (request->size != 0 && request->list == nullptr)) {
    return kStatusBadArgument;
  }
  *rowData = nullptr;
  std::vector<std::vector<WireKey>> keys(request->size);
  for (uint32_t i = 0; i < request->size; ++i) {
    if (request->list[i].requestMode > kDmiRequestNext ||
        !KeysToWire(request->list[i].keyList, &keys[i])) {
      return kStatusBadArgument;
    }
  }
  Call c;
  uint32_t st = begin(handle, &c);
  if (st != 0) return st;
  struct Row {
    std::optional<std::string> className;
    std::vector<WireKey> keys, values;
  };
  std::vector<Row> rows(request->size);
  uint32_t result = 0;
  for (uint32_t i = 0; i < request->size; ++i) {
    const DmiRowRequest& req = request->list[i];
    st = groupClass(c, req.compId, req.groupId, &rows[i].className);
    if (st != 0) return st;
    RowAnswer answer;
    st = readRow(c, req, keys[i], &answer);
    if (st != 0 && st != kStatusDefaultLanguage) return st;
    if (st != 0) result = st;
    rows[i].keys = std::move(answer.keys);
    st = selectValues(c, req, answer, &rows[i].values);
    if (st != 0) return st;
  }
  uint32_t as = 0;
  DmiMultiRowData* list = DmiNewMultiRowData(request->size, c.dsc, &as);
  if (list == nullptr) return as;
  for (uint32_t i = 0; i < request->size && as == 0; ++i) {
    DmiRowData& d = list->list[i];
    d.compId = request->list[i].compId;
    d.groupId = request->list[i].groupId;
    if (!NewOptionalText(rows[i].className, false, c.dsc, &d.className, &as)) break;
    if (!rows[i].keys.empty()) {
      d.keyList = NewAttributeValues(rows[i].keys, false, c.dsc, &as);
      if (d.keyList == nullptr) break;
    }
    d.values = NewAttributeValues(rows[i].values, false, c.dsc, &as);
  }
  return finish(as == 0 ? result : as, list, rowData, c.dsc, DmiFreeMultiRowData);
}

}  // namespace lunmark
