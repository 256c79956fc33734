/*
 * Runs an in-memory DMI service provider held by a CMemorySp object, whose constructor publishes
 * it through a global pointer that every entry point reads, so a provider must exist before any
 * call. Each client call takes the object's mutex, logs its name through Enter (which can also
 * force a failure), and then reads or changes the components, registrations and listening state
 * kept in the object. Components and groups come from MIF data run through the MIF compiler under
 * the global lock. Calls() gathers the entry points into one DmiClientCalls table.
 * MemorySpFillEntryTable hands the same functions out as a transport module's entry table, so both
 * paths reach the one provider.
 */
#include "tests/mapper/dmi/memory_sp.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/file.h"
#include "servicelayer/mif/mif_compile.h"
#include "servicelayer/mif/mif_context.h"
#include "servicelayer/mif/mif_error.h"
#include "servicelayer/mif/mif_group.h"
#include "servicelayer/mif/mif_model.h"
#include "servicelayer/mif/mif_parser.h"
#include "servicelayer/mif/mif_token_table.h"
#include "servicelayer/platform/os_locks.h"

namespace memsp {

namespace {

// Set by the constructor and cleared by the destructor only while it still points at that object;
// the entry points dereference it without a check, while MemorySpFillEntryTable refuses with 1
// when it is null.
CMemorySp* g_sp = nullptr;

// The 8-bit form of a counted text of the compiled source.
std::string Text8(const uint8_t* counted) {
  if (counted == nullptr) return {};
  const uint8_t* b = MifCountedBytes(counted);
  const uint32_t n = MifCountedLength(counted);
  std::string out;
  // A width of 2 means UCS-2 with the low byte first: bytes 0x41 0x00 give 'A', while 0x3A 0x04
  // gives 0x043A, which is above 0xFF and becomes '?'. An odd last byte is dropped because the
  // loop needs a full pair.
  if (TokTableCharWidth() == 2) {
    for (uint32_t i = 0; i + 1 < n; i += 2) {
      const uint32_t c = b[i] | (b[i + 1] << 8);
      out.push_back(c > 0xFF ? '?' : static_cast<char>(c));
    }
  } else {
    out.assign(reinterpret_cast<const char*>(b), n);
  }
  return out;
}

}  // namespace

// Copies exactly size bytes, so embedded NULs stay; only one NUL at the very end, when the size
// counts it, is dropped. A null string or a null body gives an empty text.
std::string Body(const DmiString* s) {
  if (s == nullptr || s->body == nullptr) return {};
  std::string out(s->body, s->size);
  if (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

namespace {

// Compiles the MIF file at `path`; the component it describes, or false.
bool CompileFile(const std::string& path, const std::string& scratch, Component* out) {
  // The compiler is driven through free functions with no context, so the whole compile runs under
  // the global lock, and the reset before and after leaves no compiler state from one file to the
  // next.
  OsGlobalLockGuard lock;
  MifCompilerReset();
  // The error and token files have fixed names in the scratch folder, so every compile on that
  // folder reuses them.
  const std::string errors = scratch + "/sp.err";
  if (MifErrFileOpen(errors.c_str()) != 0) return false;
  MifCompileIo io;
  const int16_t severity = MifCompile(path.c_str(), (scratch + "/sp.tok").c_str(), &io);
  bool ok = io == MifCompileIo::kOk && severity <= kMifCompileFailed;
  if (ok) {
    // Name and pragma as the service provider stores and lists them: the
    // bytes of the source text, UCS-2 from a unicode one.
    const auto stored = [](const uint8_t* counted) {
      return counted == nullptr ? std::string()
                                : std::string(reinterpret_cast<const char*>(MifCountedBytes(counted)),
                                              MifCountedLength(counted));
    };
    // Recorded so that ListedStr can turn the stored raw bytes back into a unicode string when the
    // component is listed.
    out->wide = TokTableCharWidth() == 2;
    out->name = stored(MifComponentGetName());
    const uint8_t* pragma = MifComponentGetPragma();
    out->hasPragma = pragma != nullptr;
    out->pragma = stored(pragma);
    for (const MifGroup* g = MifGroupFirst(); g != nullptr; g = g->next) {
      // A group with id 0 is not kept.
      if (g->id == 0) continue;
      Group group;
      group.id = g->id;
      group.className = Text8(g->klass);
      // Text8 would pair the bytes as UCS-2 here and mangle an 8-bit class, so the raw bytes
      // replace its result; for an 8-bit source Text8 already gave the raw bytes.
      if (TokTableCharWidth() == 2) {  // the class is 8-bit in either source
        const uint8_t* b = MifCountedBytes(g->klass);
        group.className.assign(reinterpret_cast<const char*>(b), MifCountedLength(g->klass));
      }
      group.name = Text8(g->name);
      group.keys.assign(g->keys, g->keys + g->keyCount);
      for (const MifAttr* a = g->firstAttr; a != nullptr; a = a->nextInGroup) {
        // The value starts empty and the size at zero; both are filled below only for the types
        // that have them.
        Attribute attribute{a->id, a->type, a->access, {}, 0};
        if ((a->type == kDmiTypeOctetString || a->type == kDmiTypeDisplayString) &&
            a->size >= kMifCountedHeader) {
          // A size equal to the header gives a maximum of 0; a smaller size leaves 0 instead of
          // wrapping the unsigned subtraction.
          attribute.maxSize = a->size - kMifCountedHeader;
        }
        // An octet string keeps the bytes of its source text, UCS-2 from
        // a unicode file, as the database stores them.
        if (a->type == kDmiTypeOctetString && a->value != nullptr && a->pathValue == 0) {
          attribute.value.assign(reinterpret_cast<const char*>(MifCountedBytes(a->value)),
                                 MifCountedLength(a->value));
        }
        group.attributes.push_back(std::move(attribute));
      }
      out->groups.push_back(std::move(group));
    }
  }
  // Reached on success and on failure, so the error file is always closed once it was opened; on
  // failure `out` may hold the fields filled so far.
  MifErrFileClose();
  MifCompilerReset();
  return ok;
}

// Compiles file data of type 3 or 7 (the text) or 2 (a path).
bool CompileData(CMemorySp* sp, const DmiFileDataList* files, Component* out) {
  // Exactly one file entry with data is accepted; anything else fails before anything is recorded.
  if (files == nullptr || files->size != 1 || files->list[0].fileData == nullptr) return false;
  const DmiFileDataInfo& f = files->list[0];
  std::string bytes(f.fileData->body != nullptr ? f.fileData->body : "", f.fileData->size);
  // Every accepted payload is logged before compiling, so a test can see what was installed even
  // when the compile then fails.
  sp->installed.push_back(bytes);
  // For type 2 the bytes are a path, possibly ending in a NUL that has to go before it is opened;
  // any other type is written to sp.mif, which each call overwrites.
  if (f.fileType == 2) {
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return CompileFile(bytes, sp->scratch, out);
  }
  const std::string path = sp->scratch + "/sp.mif";
  return platform::WriteWholeFile(path, bytes.data(), bytes.size()) &&
         CompileFile(path, sp->scratch, out);
}

// Records the call; true when it is to fail.
bool Enter(CMemorySp* sp, const char* name) {
  sp->calls.push_back(name);
  ++sp->callCount;
  // The call is logged even when it fails. failAt counts all entry points from 1: with failAt 3
  // only the third logged call fails, because callCount keeps rising past it. While away, every
  // call fails.
  return sp->away || (sp->failAt != 0 && sp->callCount == sp->failAt);
}

// An access entry with attribute id 0 covers its whole group.
bool Covers(const Registration& r, uint32_t group, uint32_t attribute) {
  for (const DmiAccessData& a : r.access) {
    if (a.groupId == group && (a.attributeId == 0 || a.attributeId == attribute)) return true;
  }
  return false;
}

// The creation status is not checked.
DmiString* Str(const std::string& text) {
  uint32_t st = 0;
  return DmiNewString(text.c_str(), nullptr, &st);
}

// A listed name or pragma: UCS-2 bytes as a unicode string.
DmiString* ListedStr(const std::string& bytes, bool wide) {
  if (!wide) return Str(bytes);
  std::u16string text;
  // Bytes are paired low byte first into UTF-16 units; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  uint32_t st = 0;
  return DmiNewUnicodeString(text.c_str(), nullptr, &st);
}

DmiComponentList* ComponentList(const std::vector<const Component*>& list, bool pragma) {
  uint32_t st = 0;
  DmiComponentList* out = DmiNewComponentList(static_cast<uint32_t>(list.size()), nullptr, &st);
  for (size_t i = 0; i < list.size(); ++i) {
    out->list[i].id = list[i]->id;
    out->list[i].name = ListedStr(list[i]->name, list[i]->wide);
    if (pragma && list[i]->hasPragma) out->list[i].pragma = ListedStr(list[i]->pragma, list[i]->wide);
  }
  return out;
}

// The components from `id` on by the request mode, up to `max` (0: all).
std::vector<const Component*> Select(CMemorySp* sp, uint32_t mode, uint32_t max, uint32_t id,
                                     const std::function<bool(const Component&)>& match) {
  // Mode 0 keeps only the component `id`, mode 2 keeps ids above `id`, and any other mode starts
  // with no id filter. `match` filters further, and `max` stops the walk once that many are found.
  std::vector<const Component*> out;
  for (const auto& [cid, c] : sp->components) {
    if (mode == 0 && cid != id) continue;
    if (mode == 2 && cid <= id) continue;
    if (!match(c)) continue;
    out.push_back(&c);
    if (max != 0 && out.size() == max) break;
  }
  return out;
}

}  // namespace

uint32_t Register(DmiHandle* handle) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  // Also fails when the default node's "rpc/transport" key was marked failing. A successful
  // registration always hands out handle 7.
  if (Enter(sp, "DmiRegister") || sp->failingRpc.count(sp->defaultRpc) != 0) return 0x801;
  sp->registered = true;
  *handle = 7;
  return 0;
}

namespace {

uint32_t Unregister(DmiHandle) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  (void)Enter(sp, "DmiUnregister");
  sp->registered = false;
  return 0;
}

uint32_t SetDefaultNode(DmiNodeAddress* node, DmiNodeAddress**) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  // The failure status is kSpAway while away, otherwise kInjectedFailure; the other entry points
  // below follow the same rule.
  if (Enter(sp, "DmiSetDefaultNode")) return sp->away ? kSpAway : kInjectedFailure;
  // Forms the key that Register looks up in failingRpc: rpc "onc" with transport "tcp" gives
  // "onc/tcp".
  sp->defaultRpc = Body(node->rpc) + "/" + Body(node->transport);
  return 0;
}

uint32_t SetIndicationCallbacks(DmiIndicationCallbacks* table, DmiIndicationCallbacks*) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiSetIndicationCallbacks")) return sp->away ? kSpAway : kInjectedFailure;
  // The callback table is copied, so the caller's table need not outlive the call.
  sp->indications = *table;
  return 0;
}

uint32_t Listen() {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiIndicationListen")) return sp->away ? kSpAway : kInjectedFailure;
  sp->listening = true;
  return 0;
}

uint32_t StopListening() {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  (void)Enter(sp, "DmiStopIndicationListening");
  sp->listening = false;
  return 0;
}

uint32_t ListComponents(DmiHandle, uint32_t mode, uint32_t max, DmiBoolean pragma, DmiBoolean,
                        DmiId id, DmiComponentList** reply) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiListComponents")) return sp->away ? kSpAway : kInjectedFailure;
  auto list = Select(sp, mode, max, id, [](const Component&) { return true; });
  // An empty selection is reported as kComponentNotFound rather than as an empty list.
  if (list.empty()) return kComponentNotFound;
  *reply = ComponentList(list, pragma != 0);
  return 0;
}

uint32_t ListComponentsByClass(DmiHandle, uint32_t mode, uint32_t max, DmiBoolean pragma, DmiBoolean,
                               DmiId id, DmiString* cls, DmiAttributeValues*, DmiComponentList** reply) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiListComponentsByClass")) return sp->away ? kSpAway : kInjectedFailure;
  const std::string wanted = Body(cls);
  auto list = Select(sp, mode, max, id, [&](const Component& c) {
    for (const Group& g : c.groups) {
      // Matches by substring on any group's class: a wanted "B" matches the class "A|B|001". An
      // empty wanted text matches no component.
      if (!wanted.empty() && g.className.find(wanted) != std::string::npos) return true;
    }
    return false;
  });
  if (list.empty()) return kComponentNotFound;
  *reply = ComponentList(list, pragma != 0);
  return 0;
}

uint32_t ListClassNames(DmiHandle, uint32_t, DmiId id, DmiClassNameList** reply) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiListClassNames")) return sp->away ? kSpAway : kInjectedFailure;
  // Find does not lock; mu is already held here.
  Component* c = sp->Find(id);
  if (c == nullptr) return kComponentNotFound;
  uint32_t st = 0;
  // One entry per group, in the order the groups are stored.
  DmiClassNameList* out = DmiNewClassNameList(static_cast<uint32_t>(c->groups.size()), nullptr, &st);
  for (size_t i = 0; i < c->groups.size(); ++i) {
    out->list[i].id = c->groups[i].id;
    out->list[i].className = Str(c->groups[i].className);
  }
  *reply = out;
  return 0;
}

uint32_t ListGroups(DmiHandle, uint32_t, uint32_t, DmiBoolean, DmiBoolean, DmiId id, DmiId group,
                    DmiGroupList** reply) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiListGroups")) return sp->away ? kSpAway : kInjectedFailure;
  Component* c = sp->Find(id);
  Group* g = c != nullptr ? c->FindGroup(group) : nullptr;
  // Only the requested group is ever listed, whatever the mode and maximum; a missing component or
  // group both give 0x103.
  if (g == nullptr) return 0x103;
  uint32_t st = 0;
  DmiGroupList* out = DmiNewGroupList(1, nullptr, &st);
  out->list[0].id = g->id;
  out->list[0].className = Str(g->className);
  out->list[0].name = Str(g->name);
  // Without keys the key list stays as the allocation left it.
  if (!g->keys.empty()) {
    out->list[0].keyList = DmiNewAttributeIds(static_cast<uint32_t>(g->keys.size()), nullptr, &st);
    for (size_t i = 0; i < g->keys.size(); ++i) out->list[0].keyList->list[i] = g->keys[i];
  }
  *reply = out;
  return 0;
}

uint32_t ListAttributes(DmiHandle, uint32_t, uint32_t, DmiBoolean, DmiBoolean, DmiId id, DmiId group,
                        DmiId attribute, DmiAttributeList** reply) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiListAttributes")) return sp->away ? kSpAway : kInjectedFailure;
  Component* c = sp->Find(id);
  Group* g = c != nullptr ? c->FindGroup(group) : nullptr;
  // Linear search for the one requested attribute; 0x100 when the component, group or attribute is
  // missing.
  for (size_t i = 0; g != nullptr && i < g->attributes.size(); ++i) {
    if (g->attributes[i].id != attribute) continue;
    uint32_t st = 0;
    DmiAttributeList* out = DmiNewAttributeList(1, nullptr, &st);
    out->list[0].id = attribute;
    out->list[0].type = g->attributes[i].type;
    out->list[0].access = g->attributes[i].access;
    out->list[0].maxSize = g->attributes[i].maxSize;
    *reply = out;
    return 0;
  }
  return 0x100;
}

uint32_t AddComponent(DmiHandle, DmiFileDataList* files, DmiId* id, DmiStringList**) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiAddComponent")) return sp->away ? kSpAway : kInjectedFailure;
  Component c;
  if (!CompileData(sp, files, &c)) return kAddFailed;
  // The id is taken only after a successful compile, so a failed add uses up no id.
  c.id = sp->nextComponent++;
  *id = c.id;
  sp->components[c.id] = std::move(c);
  return 0;
}

uint32_t AddGroup(DmiHandle, DmiFileDataList* files, DmiId id, DmiId* groupId, DmiStringList**) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiAddGroup")) return sp->away ? kSpAway : kInjectedFailure;
  Component* target = sp->Find(id);
  Component c;
  if (target == nullptr) return kComponentNotFound;
  // The group file must compile to exactly one group with a nonzero id, since compiling drops
  // groups with id 0.
  if (!CompileData(sp, files, &c) || c.groups.size() != 1) return kAddFailed;
  uint32_t next = 1;
  // The new id is one above the highest present and at least 1: groups 1, 2 and 5 give 6. The id
  // from the compiled file is replaced.
  for (const Group& g : target->groups) next = std::max(next, g.id + 1);
  c.groups[0].id = next;
  *groupId = next;
  target->groups.push_back(std::move(c.groups[0]));
  return 0;
}

uint32_t DeleteComponent(DmiHandle, DmiId id) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiDeleteComponent")) return sp->away ? kSpAway : kInjectedFailure;
  return sp->components.erase(id) != 0 ? 0 : kComponentNotFound;
}

// A table row is named by exactly one key value, read as a counter; the group is returned and the
// key is written to `key`, or null comes back with `key` untouched.
Group* TableOf(CMemorySp* sp, const DmiRowData* row, uint32_t* key) {
  Component* c = row != nullptr ? sp->Find(row->compId) : nullptr;
  Group* g = c != nullptr ? c->FindGroup(row->groupId) : nullptr;
  if (g == nullptr || row->keyList == nullptr || row->keyList->size != 1) return nullptr;
  *key = row->keyList->list[0].data.value.counter;
  return g;
}

uint32_t AddRow(DmiHandle, DmiRowData* row) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiAddRow")) return sp->away ? kSpAway : kInjectedFailure;
  uint32_t key = 0;
  Group* g = TableOf(sp, row, &key);
  if (g == nullptr || row->values == nullptr || row->values->size != 2) return kRowNotFound;
  // The row needs exactly two values, and the second, a string, becomes the row's text. A key
  // already present leaves the existing row as it was and returns 0x21B.
  if (!g->rows.emplace(key, Body(row->values->list[1].data.value.str)).second) return 0x21B;
  return 0;
}

uint32_t DeleteRow(DmiHandle, DmiRowData* row) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiDeleteRow")) return sp->away ? kSpAway : kInjectedFailure;
  uint32_t key = 0;
  Group* g = TableOf(sp, row, &key);
  return g != nullptr && g->rows.erase(key) != 0 ? 0 : kRowNotFound;
}

uint32_t GetAttribute(DmiHandle, DmiId id, DmiId group, DmiId attribute, DmiAttributeValues* keys,
                      DmiDataUnion** value) {
  CMemorySp* sp = g_sp;
  // A unique_lock, because the lock must be released before calling into the instrumentation.
  std::unique_lock<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiGetAttribute")) return sp->away ? kSpAway : kInjectedFailure;
  Component* c = sp->Find(id);
  Group* g = c != nullptr ? c->FindGroup(group) : nullptr;
  if (g == nullptr) return 0x103;
  uint32_t st = 0;
  // A group with rows, or group 4 or 5 even when empty, is read as a table: the single key picks
  // the row, and its text is returned whatever attribute was asked for.
  if (!g->rows.empty() || group == 4 || group == 5) {
    if (keys == nullptr || keys->size != 1) return kRowNotFound;
    auto it = g->rows.find(keys->list[0].data.value.counter);
    if (it == g->rows.end()) return kRowNotFound;
    DmiDataUnion* out = DmiNewDataUnion(nullptr, &st);
    out->type = kDmiTypeDisplayString;
    out->value.str = Str(it->second);
    *value = out;
    return 0;
  }
  for (const Attribute& a : g->attributes) {
    // Only a literal octet string with a nonempty compiled value is answered here; anything else
    // falls through to the instrumentation.
    if (a.id == attribute && a.type == kDmiTypeOctetString && !a.value.empty()) {
      DmiDataUnion* out = DmiNewDataUnion(nullptr, &st);
      out->type = kDmiTypeOctetString;
      out->value.octetstring = DmiNewOctetString(static_cast<uint32_t>(a.value.size()), a.value.data(),
                                                 nullptr, &st);
      *value = out;
      return 0;
    }
  }
  // An instrumented value: the registered instrumentation answers.
  for (auto& [h, r] : sp->registrations) {
    if (r.info.compId != id || !Covers(r, group, attribute)) continue;
    CiGetAttributeFn get = r.info.getAttribute;
    // std::mutex is not recursive, so an instrumentation that calls back into the provider would
    // deadlock if mu were still held. The function returns right after this call, so the map is
    // not touched again without the lock.
    lock.unlock();
    DmiAttributeData* data = nullptr;
    // The instrumentation's status is passed back as it is; the value is set only on success with
    // data, and the data is freed in every case.
    const uint32_t status = get(id, group, attribute, nullptr, keys, &data);
    if (status == 0 && data != nullptr) {
      DmiDataUnion* out = DmiNewDataUnion(nullptr, &st);
      (void)DmiCopyDataUnion(out, &data->data, nullptr);
      *value = out;
    }
    (void)DmiFreeAttributeData(data, nullptr);
    return status;
  }
  return 0x100;
}

uint32_t GetMultiple(DmiHandle, DmiMultiRowRequest* request, DmiMultiRowData** rows) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiGetMultiple")) return sp->away ? kSpAway : kInjectedFailure;
  // Only a request for a single row is served.
  if (request == nullptr || request->size != 1) return kRowNotFound;
  const DmiRowRequest& r = request->list[0];
  Component* c = sp->Find(r.compId);
  Group* g = c != nullptr ? c->FindGroup(r.groupId) : nullptr;
  if (g == nullptr || g->rows.empty()) return kRowNotFound;
  uint32_t st = 0;
  DmiMultiRowData* out = DmiNewMultiRowData(1, nullptr, &st);
  DmiRowData& row = out->list[0];
  row.compId = r.compId;
  row.groupId = r.groupId;
  row.className = Str(g->className);
  // The attributes asked for, of the first row: 1 its key, 2 the name.
  const bool withName = r.ids != nullptr && std::find(r.ids->list, r.ids->list + r.ids->size, 2u) !=
                                                r.ids->list + r.ids->size;
  // The name is added only when attribute 2 is among the requested ids; the key is always
  // returned.
  row.values = DmiNewAttributeValues(withName ? 2 : 1, nullptr, &st);
  row.values->list[0].id = 1;
  row.values->list[0].data.type = kDmiTypeCounter;
  // Answers with the row at the start of `rows`.
  row.values->list[0].data.value.counter = g->rows.begin()->first;
  if (withName) {
    row.values->list[1].id = 2;
    row.values->list[1].data.type = kDmiTypeDisplayString;
    row.values->list[1].data.value.str = Str(g->rows.begin()->second);
  }
  *rows = out;
  return 0;
}

uint32_t RegisterCi(DmiRegisterInfo* info, DmiHandle* handle, DmiString** level) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  // failRegisterCi forces the failure as well, reported as kInjectedFailure unless away.
  if (Enter(sp, "DmiRegisterCi") || sp->failRegisterCi) return sp->away ? kSpAway : kInjectedFailure;
  Registration r;
  r.info = *info;
  if (info->accessData != nullptr) {
    r.access.assign(info->accessData->list, info->accessData->list + info->accessData->size);
  }
  // The access entries now live in the registration, so the stored info no longer refers to the
  // caller's list.
  r.info.accessData = nullptr;
  *handle = sp->nextCiHandle++;
  sp->registrations[*handle] = std::move(r);
  *level = Str("Dmi 2.0");
  return 0;
}

uint32_t UnregisterCi(DmiHandle handle) {
  CMemorySp* sp = g_sp;
  std::lock_guard<std::mutex> lock(sp->mu);
  if (Enter(sp, "DmiUnregisterCi") || sp->failUnregisterCi) return sp->away ? kSpAway : kInjectedFailure;
  // An unknown handle gives 0x20B.
  return sp->registrations.erase(handle) != 0 ? 0 : 0x20B;
}

}  // namespace

// The first group with that id, or null.
Group* Component::FindGroup(uint32_t gid) {
  for (Group& g : groups) {
    if (g.id == gid) return &g;
  }
  return nullptr;
}

// A newer provider replaces the published one; the destructor clears the pointer only if it still
// names this object, so destroying an older provider leaves a newer one in place.
CMemorySp::CMemorySp(std::string folder) : scratch(std::move(folder)) { g_sp = this; }
CMemorySp::~CMemorySp() {
  if (g_sp == this) g_sp = nullptr;
}

const DmiClientCalls& CMemorySp::Calls() {
  // Built once, on first use; since every function works through the published provider, one table
  // serves all providers.
  static const DmiClientCalls calls = [] {
    DmiClientCalls c;
    c.Register = Register;
    c.Unregister = Unregister;
    c.ListComponents = ListComponents;
    c.ListComponentsByClass = ListComponentsByClass;
    c.ListClassNames = ListClassNames;
    c.ListGroups = ListGroups;
    c.ListAttributes = ListAttributes;
    c.AddComponent = AddComponent;
    c.AddGroup = AddGroup;
    c.DeleteComponent = DeleteComponent;
    c.AddRow = AddRow;
    c.DeleteRow = DeleteRow;
    c.GetAttribute = GetAttribute;
    c.GetMultiple = GetMultiple;
    c.SetDefaultNode = SetDefaultNode;
    c.SetIndicationCallbacks = SetIndicationCallbacks;
    c.IndicationListen = Listen;
    c.StopIndicationListening = StopListening;
    c.RegisterCi = RegisterCi;
    c.UnregisterCi = UnregisterCi;
    return c;
  }();
  return calls;
}

uint32_t CMemorySp::Add(Component c) {
  std::lock_guard<std::mutex> lock(mu);
  // Id 0 takes the next free id. An explicit id moves the counter past it, so with the counter at
  // 1, adding id 10 makes the next automatic id 11. A component with the same id is replaced.
  if (c.id == 0) c.id = nextComponent++;
  nextComponent = std::max(nextComponent, c.id + 1);
  const uint32_t id = c.id;
  components[id] = std::move(c);
  return id;
}

// Does not lock; callers hold mu.
Component* CMemorySp::Find(uint32_t id) {
  auto it = components.find(id);
  return it == components.end() ? nullptr : &it->second;
}

// Counts exact matches in the call log, failed calls included.
int CMemorySp::Count(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  int n = 0;
  for (const std::string& c : calls) n += c == name ? 1 : 0;
  return n;
}

CMemorySp* Sp() { return g_sp; }

}  // namespace memsp

// ---- As a transport module --------------------------------------------------
// The test modules "Lunmark" and "Dunholt" fill their entry table through
// this function of the test program, so the calls reach the same provider
// through the client front end.

namespace {

// The node is stored under the lock in its own scope, which is released before Register takes mu
// again, since std::mutex is not recursive. Register then checks this node against failingRpc and
// logs "DmiRegister".
uint32_t RemoteRegister(DmiHandle* handle, DmiNodeAddress* node) {
  {
    memsp::CMemorySp* sp = memsp::Sp();
    std::lock_guard<std::mutex> lock(sp->mu);
    sp->defaultRpc = memsp::Body(node->rpc) + "/" + memsp::Body(node->transport);
  }
  return memsp::Register(handle);
}

// Neither logged nor failed: it bypasses Enter.
uint32_t ModuleListen(DmiString*, DmiStringList*, DmiIndicationCallbacks* forwarders) {
  memsp::CMemorySp* sp = memsp::Sp();
  std::lock_guard<std::mutex> lock(sp->mu);
  sp->indications = *forwarders;
  sp->listening = true;
  return 0;
}

uint32_t ModuleStopListening(DmiString*) {
  memsp::CMemorySp* sp = memsp::Sp();
  std::lock_guard<std::mutex> lock(sp->mu);
  sp->listening = false;
  return 0;
}

}  // namespace

// Without a provider this returns 1 and leaves the outputs untouched; otherwise it reports version
// 2.2 and fills the slots.
extern "C" __attribute__((visibility("default"))) uint32_t MemorySpFillEntryTable(
    uint16_t* major, uint16_t* minor, MipEntryTable* table) {
  if (memsp::Sp() == nullptr) return 1;
  const DmiClientCalls& c = memsp::CMemorySp::Calls();
  *major = 2;
  *minor = 2;
  table->slot[kMipIndicationListen] = MipSlotEntry(&ModuleListen);
  table->slot[kMipStopIndicationListening] = MipSlotEntry(&ModuleStopListening);
  // The remote register slot goes through RemoteRegister, so the node passed in becomes the
  // default before registering.
  table->slot[kMipRemoteRegister] = MipSlotEntry(&RemoteRegister);
  table->slot[kMipUnregister] = MipSlotEntry(c.Unregister);
  table->slot[MipSlotOfOrdinal(205)] = MipSlotEntry(c.ListComponents);
  table->slot[MipSlotOfOrdinal(206)] = MipSlotEntry(c.ListComponentsByClass);
  table->slot[MipSlotOfOrdinal(208)] = MipSlotEntry(c.ListClassNames);
  table->slot[MipSlotOfOrdinal(209)] = MipSlotEntry(c.ListGroups);
  table->slot[MipSlotOfOrdinal(210)] = MipSlotEntry(c.ListAttributes);
  table->slot[MipSlotOfOrdinal(211)] = MipSlotEntry(c.AddComponent);
  table->slot[MipSlotOfOrdinal(213)] = MipSlotEntry(c.AddGroup);
  table->slot[MipSlotOfOrdinal(214)] = MipSlotEntry(c.DeleteComponent);
  table->slot[MipSlotOfOrdinal(217)] = MipSlotEntry(c.AddRow);
  table->slot[MipSlotOfOrdinal(218)] = MipSlotEntry(c.DeleteRow);
  table->slot[MipSlotOfOrdinal(219)] = MipSlotEntry(c.GetAttribute);
  table->slot[MipSlotOfOrdinal(220)] = MipSlotEntry(c.GetMultiple);
  table->slot[kMipRegisterCi] = MipSlotEntry(c.RegisterCi);
  table->slot[kMipUnregisterCi] = MipSlotEntry(c.UnregisterCi);
  return 0;
}
