/*
 * Answers DMI 2.0 management calls from an in-memory model of components, groups, attributes and
 * table rows that tests fill and inspect through the slapi functions. All mutable data sits in one
 * process-wide State guarded by a single mutex. Most exports begin with enter(ordinal), which
 * counts the call, may block at a latch and may return a scripted fault status; a handle check
 * comes next. Replies are allocated through the slot 0 memory descriptor and freed whole if any
 * allocation fails. The exports are published both through an ordinal table and through the MIP
 * entry table of the "local" transport, and Reset restores the default state between tests.
 */
#include "tests/support/local_api/scripted_local_api.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/mip_entry_table.h"
#include "platform/os/module.h"

namespace slapi {
namespace {

constexpr char kDefaultLanguage[] = "en|US|iso8859-1";
constexpr char kSpecLevel[] = "V2.0s";
constexpr char kDescription[] = "Scripted local DMI 2.0 API";
// DmiRegister gives DMI handle n the management handle kFirstMgmtHandle + n, so handle 1 maps to
// 0x5001.
constexpr uint32_t kFirstMgmtHandle = 0x5000;
// MipGetInfo lowers any requested interface version above 2.2 to 2.2.
constexpr uint16_t kMaxMajor = 2;
constexpr uint16_t kMaxMinor = 2;

constexpr uint32_t kNotScripted = 514;  // DMIERR_ILLEGAL_COMMAND
constexpr uint32_t kAttributeNotFound = 256;
constexpr uint32_t kComponentNotFound = 258;
constexpr uint32_t kGroupNotFound = 260;

// A scripted fault: `count` calls of its ordinal fail with `status` once `skip` calls have passed.
struct Fault {
  uint32_t status;
  uint32_t count;
  uint32_t skip = 0;  // calls that pass before the first fault
};

// Every field is read and written under `mu`; `cv` wakes both the call waiting for `released` and
// the test waiting for `latched`.
struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Component> components;
  std::string language = kDefaultLanguage;
  std::map<uint32_t, Fault> faults;
  std::map<uint32_t, uint32_t> calls;
  std::map<DmiHandle, uint32_t> handles;  // DMI 2.0 handle -> management handle
  // Reset leaves this counter alone, so handle numbers keep rising across tests and are never
  // reused.
  DmiHandle lastHandle = 0;
  // Stays 0 when no latch is set; enter compares it with the ordinal of every call it sees.
  uint32_t latchOrdinal = 0;
  bool latched = false;
  bool released = false;
  bool forwarder = false;
  std::map<std::string, DmiIndicationCallbacks> senders;
  // (component, group, attribute) -> what DmiGetAttribute answers instead.
  std::map<std::tuple<DmiId, DmiId, DmiId>, Value> served;
};

State& state() {
  // Allocated once and never deleted, so it remains valid even for calls made during static
  // destruction.
  static State* s = new State();
  return *s;
}

// Counts the call, waits at the latch when it is set for `ordinal`, and
// gives the scripted fault's status, if any.
std::optional<uint32_t> enter(uint32_t ordinal) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  ++s.calls[ordinal];
  if (s.latchOrdinal == ordinal) {
    s.latched = true;
    s.cv.notify_all();
    s.cv.wait_for(lock, std::chrono::milliseconds(kLatchTimeoutMs), [&] { return s.released; });
  }
  auto it = s.faults.find(ordinal);
  if (it == s.faults.end()) return std::nullopt;
  // With skip 2 the first two calls pass, and only the third returns the fault status.
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  uint32_t status = it->second.status;
  // A fault is removed once its count reaches zero; until then, each call takes one from it.
  if (--it->second.count == 0) s.faults.erase(it);
  return status;
}

// True only for handles that DmiRegister gave out and DmiUnregister has not yet removed.
bool live(DmiHandle handle) {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().handles.count(handle) != 0;
}

// The descriptor results are allocated through: slot 0, else null (the
// process default).
DmiMemDsc* resultDsc() { return DmiGetMemDsc(0, nullptr); }

// Picks from `items` (sorted by id) what a list in `mode` asks for.
template <typename T>
std::vector<T> pick(const std::vector<T>& items, uint32_t mode, uint32_t maxCount, DmiId id) {
  std::vector<T> out;
  auto it = items.begin();
  // A unique request returns at most the one item with exactly that id and ignores maxCount.
  if (mode == kDmiRequestUnique) {
    it = std::find_if(items.begin(), items.end(), [&](const T& t) { return t.id == id; });
    if (it != items.end()) out.push_back(*it);
    return out;
  }
  // Next starts at the first id above the given one; any other mode starts at the beginning. With
  // ids {1, 5}, Next after 1 gives {5} and Next after 5 gives an empty list.
  if (mode == kDmiRequestNext) {
    it = std::find_if(items.begin(), items.end(), [&](const T& t) { return t.id > id; });
  }
  // A maxCount of 0 means no limit.
  for (; it != items.end() && (maxCount == 0 || out.size() < maxCount); ++it) out.push_back(*it);
  return out;
}

// Returns a copy made under the lock, so callers can walk it unlocked while AddComponent re-sorts
// the shared list.
std::optional<Component> findComponent(DmiId compId) {
  std::lock_guard<std::mutex> lock(state().mu);
  for (const Component& c : state().components) {
    if (c.id == compId) return c;
  }
  return std::nullopt;
}

// The pointer is into the caller's copy of the component and lives only as long as that copy.
const Group* findGroup(const Component& c, DmiId groupId) {
  for (const Group& g : c.groups) {
    if (g.id == groupId) return &g;
  }
  return nullptr;
}

const Attribute* findAttribute(const Group& g, DmiId attribId) {
  for (const Attribute& a : g.attributes) {
    if (a.id == attribId) return &a;
  }
  return nullptr;
}

DmiString* newString(const std::string& text, DmiMemDsc* dsc, uint32_t* status) {
  return DmiNewString(text.c_str(), dsc, status);
}

// Fills `out` with `v`. 0 or the allocation status.
uint32_t fillData(DmiDataUnion* out, const Value& v, DmiMemDsc* dsc) {
  // Only the allocating cases can change status from 0.
  uint32_t status = 0;
  out->type = v.type;
  switch (v.type) {
    case kDmiTypeCounter64:
      out->value.counter64 = static_cast<uint64_t>(v.number);
      break;
    case kDmiTypeInteger64:
      out->value.integer64 = v.number;
      break;
    case kDmiTypeDisplayString:
      out->value.str = newString(v.text, dsc, &status);
      break;
    case kDmiTypeOctetString:
      out->value.octetstring =
          DmiNewOctetString(static_cast<uint32_t>(v.text.size()), v.text.data(), dsc, &status);
      break;
    // At most sizeof(DmiTimestamp) bytes of the text are copied into the timestamp, with no
    // conversion.
    case kDmiTypeDate:
      out->value.date = DmiNewTimestamp(dsc, &status);
      if (out->value.date != nullptr) {
        std::memcpy(out->value.date, v.text.data(), std::min(v.text.size(), sizeof(DmiTimestamp)));
      }
      break;
    // Every other type, kDmiTypeInteger among them, is stored as a 32-bit integer cut from
    // `number`.
    default:
      out->value.integer = static_cast<int32_t>(v.number);
      break;
  }
  return status;
}

// Used to match the key values a caller gives against row cells. Both 64-bit types compare through
// the integer64 member.
bool sameValue(const DmiDataUnion& d, const Value& v) {
  if (d.type != v.type) return false;
  switch (v.type) {
    case kDmiTypeCounter64:
    case kDmiTypeInteger64:
      return d.value.integer64 == v.number;
    case kDmiTypeDisplayString:
      // A display string compares up to its first NUL or its size, whichever comes first.
      return d.value.str != nullptr && d.value.str->body != nullptr &&
             v.text ==
                 std::string(d.value.str->body, strnlen(d.value.str->body, d.value.str->size));
    case kDmiTypeOctetString:
      return d.value.octetstring != nullptr &&
             v.text == std::string(d.value.octetstring->body, d.value.octetstring->size);
    default:
      return d.value.integer == static_cast<int32_t>(v.number);
  }
}

// The index of the row of `g` whose keys `keyList` gives, or -1.
int findRow(const Group& g, const DmiAttributeValues* keyList) {
  // Without key values no row matches, so -1.
  if (keyList == nullptr) return -1;
  for (size_t r = 0; r < g.rows.size(); ++r) {
    bool match = true;
    // A row matches only when every key of the group appears in keyList with an equal value. Ids
    // in keyList that are not keys are ignored, and if an id repeats, its last entry counts. With
    // the table in the tests, {1: 20} matches row 1.
    for (DmiId key : g.keys) {
      const DmiAttributeData* given = nullptr;
      for (uint32_t i = 0; i < keyList->size; ++i) {
        if (keyList->list[i].id == key) given = &keyList->list[i];
      }
      auto cell = g.rows[r].find(key);
      if (given == nullptr || cell == g.rows[r].end() || !sameValue(given->data, cell->second)) {
        match = false;
        break;
      }
    }
    if (match) return static_cast<int>(r);
  }
  return -1;
}

// The values of `ids` (all attributes when null) of row `row` of `g`, or
// of the scalar group when `row` is -1.
DmiAttributeValues* newValues(const Group& g, int row, const std::vector<DmiId>& ids,
                              DmiMemDsc* dsc, uint32_t* status) {
  // Ids the scalar group or the row lacks keep a default-built Value. After a failed fill the
  // whole list is freed, and the caller gets null along with the status.
  DmiAttributeValues* values =
      DmiNewAttributeValues(static_cast<uint32_t>(ids.size()), dsc, status);
  for (size_t i = 0; values != nullptr && i < ids.size(); ++i) {
    values->list[i].id = ids[i];
    Value v;
    if (row < 0) {
      if (const Attribute* a = findAttribute(g, ids[i])) v = a->value;
    } else if (auto cell = g.rows[row].find(ids[i]); cell != g.rows[row].end()) {
      v = cell->second;
    }
    *status = fillData(&values->list[i].data, v, dsc);
    if (*status != 0) {
      DmiFreeAttributeValues(values, dsc);
      return nullptr;
    }
  }
  return values;
}

// Stops at the first failed allocation; outputs already filled stay set.
uint32_t answerGetVersion(DmiString** specLevel, DmiString** description,
                          DmiFileTypeList** fileTypes) {
  DmiMemDsc* dsc = resultDsc();
  uint32_t status = 0;
  *specLevel = newString(kSpecLevel, dsc, &status);
  if (status == 0) *description = newString(kDescription, dsc, &status);
  if (status == 0) *fileTypes = DmiNewFileTypeList(0, dsc, &status);
  return status;
}

// One row of a DmiGetMultiple answer.
uint32_t answerRow(const DmiRowRequest& req, DmiRowData* out, DmiMemDsc* dsc) {
  std::optional<Component> c = findComponent(req.compId);
  if (!c) return kComponentNotFound;
  const Group* g = findGroup(*c, req.groupId);
  if (g == nullptr) return kGroupNotFound;
  // Here -1 means a scalar group and -2 means no row. For a keyed group, First takes row 0, Unique
  // takes the matched row and Next the row after it. On the three-row table, Next after key 20
  // gives row 2, while Next after 30 gives 3, which is out of range, so not found. A scalar group
  // has no next row.
  int row = -1;
  if (!g->keys.empty()) {
    if (req.requestMode == kDmiRequestFirst) {
      row = g->rows.empty() ? -2 : 0;
    } else {
      row = findRow(*g, req.keyList);
      if (row >= 0 && req.requestMode == kDmiRequestNext) ++row;
      if (row < 0 || row >= static_cast<int>(g->rows.size())) row = -2;
    }
  } else if (req.requestMode == kDmiRequestNext) {
    row = -2;
  }
  if (row == -2) return DMIERR_ROW_NOT_FOUND;
  std::vector<DmiId> ids;
  // With no ids requested, the reply carries every attribute of the group in model order.
  if (req.ids != nullptr) {
    ids.assign(req.ids->list, req.ids->list + req.ids->size);
  } else {
    for (const Attribute& a : g->attributes) ids.push_back(a.id);
  }
  uint32_t status = 0;
  out->compId = req.compId;
  out->groupId = req.groupId;
  out->className = newString(g->className, dsc, &status);
  // Key values are returned only for table rows; for a scalar group keyList is left as it came in.
  if (status == 0 && row >= 0) out->keyList = newValues(*g, row, g->keys, dsc, &status);
  if (status == 0) out->values = newValues(*g, row, ids, dsc, &status);
  return status;
}

}  // namespace

void Reset() {
  // Restores the defaults; lastHandle is the one field it keeps.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.components.clear();
  s.language = kDefaultLanguage;
  s.faults.clear();
  s.calls.clear();
  s.handles.clear();
  s.latchOrdinal = 0;
  s.latched = false;
  s.released = false;
  s.forwarder = false;
  s.senders.clear();
  s.served.clear();
}

// For a scalar group this value replaces the model's in DmiGetAttribute answers; in a keyed group
// a row's own cell still takes precedence. DmiGetStoredAttribute never sees it.
void ServeAttribute(DmiId compId, DmiId groupId, DmiId attribId, const Value& value) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().served[{compId, groupId, attribId}] = value;
}

void AddComponent(const Component& component) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto& list = state().components;
  // Components are re-sorted by id on each add, which pick's Next mode needs. Groups and
  // attributes keep the order they were given in.
  list.push_back(component);
  std::sort(list.begin(), list.end(),
            [](const Component& a, const Component& b) { return a.id < b.id; });
}

std::string Language() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().language;
}

void FailNext(uint32_t ordinal, uint32_t status, uint32_t count) {
  std::lock_guard<std::mutex> lock(state().mu);
  // Replaces any fault already scripted for that ordinal.
  state().faults[ordinal] = Fault{status, count};
}

void FailAfter(uint32_t ordinal, uint32_t skip, uint32_t status) {
  std::lock_guard<std::mutex> lock(state().mu);
  // One fault, given after `skip` calls of the ordinal have passed.
  state().faults[ordinal] = Fault{status, 1, skip};
}

void LatchOn(uint32_t ordinal) {
  std::lock_guard<std::mutex> lock(state().mu);
  state().latchOrdinal = ordinal;
  // Clearing both flags means a release left from an earlier latch cannot let the next call
  // straight through.
  state().latched = false;
  state().released = false;
}

bool WaitLatched() {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  // Returns false if no call reaches the latch within kLatchTimeoutMs.
  return s.cv.wait_for(lock, std::chrono::milliseconds(kLatchTimeoutMs), [&] { return s.latched; });
}

void ReleaseLatch() {
  std::lock_guard<std::mutex> lock(state().mu);
  // `released` stays true until LatchOn or Reset, so later calls of the same ordinal mark the
  // latch and pass without waiting.
  state().released = true;
  state().cv.notify_all();
}

uint32_t CallCount(uint32_t ordinal) {
  std::lock_guard<std::mutex> lock(state().mu);
  // An ordinal never called reads as 0; operator[] adds an entry for it.
  return state().calls[ordinal];
}

DmiIndicationCallbacks* Senders(const std::string& rpcName) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto it = state().senders.find(rpcName);
  // The pointer is into the map and stays valid until that entry is erased by
  // StopForwardingIndication, ShutDownIndicationForwarder or Reset.
  return it != state().senders.end() ? &it->second : nullptr;
}

bool ForwarderStarted() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().forwarder;
}

}  // namespace slapi

using slapi::enter;
using slapi::state;

// --- the contract's exports -------------------------------------------------

extern "C" {

SLAPI_EXPORT uint32_t DmiRegister(DmiHandle* handle) {
  // There is no handle check here, as the caller has none yet; a scripted fault comes before any
  // handle is issued.
  if (auto fault = enter(200)) return *fault;
  std::lock_guard<std::mutex> lock(state().mu);
  DmiHandle id = ++state().lastHandle;
  state().handles[id] = slapi::kFirstMgmtHandle + id;
  *handle = id;
  return 0;
}

SLAPI_EXPORT uint32_t DmiUnregister(DmiHandle handle) {
  if (auto fault = enter(201)) return *fault;
  std::lock_guard<std::mutex> lock(state().mu);
  // Unregistering a handle twice gives DMIERR_ILLEGAL_HANDLE the second time.
  return state().handles.erase(handle) != 0 ? 0 : DMIERR_ILLEGAL_HANDLE;
}

// Goes through no enter call, so it is never counted, faulted or latched. An unknown handle yields
// 0 as the management handle.
SLAPI_EXPORT uint32_t DmiGetMgmtHandle(DmiHandle handle, uint32_t* mgmtHandle) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto it = state().handles.find(handle);
  *mgmtHandle = it != state().handles.end() ? it->second : 0;
  return it != state().handles.end() ? 0 : DMIERR_ILLEGAL_HANDLE;
}

// The fault check comes first, so a scripted status is returned even for a dead handle and the
// call is counted either way. It needs a parameter named `handle` in scope.
#define SLAPI_CHECK(ordinal)                      \
  if (auto fault = enter(ordinal)) return *fault; \
  if (!slapi::live(handle)) return DMIERR_ILLEGAL_HANDLE

SLAPI_EXPORT uint32_t DmiGetVersion(DmiHandle handle, DmiString** dmiSpecLevel,
                                    DmiString** description, DmiFileTypeList** fileTypes) {
  SLAPI_CHECK(202);
  return slapi::answerGetVersion(dmiSpecLevel, description, fileTypes);
}

SLAPI_EXPORT uint32_t DmiGetConfig(DmiHandle handle, DmiString** language) {
  SLAPI_CHECK(203);
  uint32_t status = 0;
  *language = slapi::newString(slapi::Language(), slapi::resultDsc(), &status);
  return status;
}

SLAPI_EXPORT uint32_t DmiSetConfig(DmiHandle handle, DmiString* language) {
  SLAPI_CHECK(204);
  if (language != nullptr && language->body != nullptr) {
    std::lock_guard<std::mutex> lock(state().mu);
    // The stored text ends at the first NUL or after size bytes.
    state().language = std::string(language->body, strnlen(language->body, language->size));
  }
  return 0;
}

SLAPI_EXPORT uint32_t DmiListComponents(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                                        DmiBoolean getPragma, DmiBoolean getDescription,
                                        DmiId compId, DmiComponentList** reply) {
  SLAPI_CHECK(205);
  // Copied under the lock so that picking and allocating run unlocked.
  std::vector<slapi::Component> all;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    all = state().components;
  }
  std::vector<slapi::Component> picked = slapi::pick(all, requestMode, maxCount, compId);
  // An empty pick, such as Next after the last id 5, reports the component as not found.
  if (picked.empty()) return slapi::kComponentNotFound;
  DmiMemDsc* dsc = slapi::resultDsc();
  uint32_t status = 0;
  DmiComponentList* list = DmiNewComponentList(static_cast<uint32_t>(picked.size()), dsc, &status);
  for (size_t i = 0; list != nullptr && status == 0 && i < picked.size(); ++i) {
    list->list[i].id = picked[i].id;
    list->list[i].name = slapi::newString(picked[i].name, dsc, &status);
    // Descriptions are sent only when asked for; getPragma is not used.
    if (status == 0 && getDescription) {
      list->list[i].description = slapi::newString(picked[i].description, dsc, &status);
    }
  }
  // If any allocation fails, the whole list is freed and reply is left as it was.
  if (status != 0) {
    DmiFreeComponentList(list, dsc);
    return status;
  }
  *reply = list;
  return 0;
}

SLAPI_EXPORT uint32_t DmiListClassNames(DmiHandle handle, uint32_t maxCount, DmiId compId,
                                        DmiClassNameList** reply) {
  SLAPI_CHECK(208);
  std::optional<slapi::Component> c = slapi::findComponent(compId);
  if (!c) return slapi::kComponentNotFound;
  // Every group is listed, up to maxCount, in model order. A component with no groups gets an
  // empty list and 0 rather than an error.
  std::vector<slapi::Group> groups = slapi::pick(c->groups, kDmiRequestFirst, maxCount, 0);
  DmiMemDsc* dsc = slapi::resultDsc();
  uint32_t status = 0;
  DmiClassNameList* list = DmiNewClassNameList(static_cast<uint32_t>(groups.size()), dsc, &status);
  for (size_t i = 0; list != nullptr && status == 0 && i < groups.size(); ++i) {
    list->list[i].id = groups[i].id;
    list->list[i].className = slapi::newString(groups[i].className, dsc, &status);
  }
  if (status != 0) {
    DmiFreeClassNameList(list, dsc);
    return status;
  }
  *reply = list;
  return 0;
}

SLAPI_EXPORT uint32_t DmiListGroups(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                                    DmiBoolean getPragma, DmiBoolean getDescription, DmiId compId,
                                    DmiId groupId, DmiGroupList** reply) {
  SLAPI_CHECK(209);
  std::optional<slapi::Component> c = slapi::findComponent(compId);
  if (!c) return slapi::kComponentNotFound;
  std::vector<slapi::Group> groups = slapi::pick(c->groups, requestMode, maxCount, groupId);
  if (groups.empty()) return slapi::kGroupNotFound;
  DmiMemDsc* dsc = slapi::resultDsc();
  uint32_t status = 0;
  DmiGroupList* list = DmiNewGroupList(static_cast<uint32_t>(groups.size()), dsc, &status);
  for (size_t i = 0; list != nullptr && status == 0 && i < groups.size(); ++i) {
    DmiGroupInfo& info = list->list[i];
    info.id = groups[i].id;
    info.name = slapi::newString(groups[i].name, dsc, &status);
    if (status == 0) info.className = slapi::newString(groups[i].className, dsc, &status);
    // Only keyed groups get a key list, filled with their key attribute ids in order.
    if (status == 0 && !groups[i].keys.empty()) {
      info.keyList = DmiNewAttributeIds(static_cast<uint32_t>(groups[i].keys.size()), dsc, &status);
      if (info.keyList != nullptr) {
        std::copy(groups[i].keys.begin(), groups[i].keys.end(), info.keyList->list);
      }
    }
  }
  if (status != 0) {
    DmiFreeGroupList(list, dsc);
    return status;
  }
  *reply = list;
  return 0;
}

SLAPI_EXPORT uint32_t DmiListAttributes(DmiHandle handle, uint32_t requestMode, uint32_t maxCount,
                                        DmiBoolean getPragma, DmiBoolean getDescription,
                                        DmiId compId, DmiId groupId, DmiId attribId,
                                        DmiAttributeList** reply) {
  SLAPI_CHECK(210);
  std::optional<slapi::Component> c = slapi::findComponent(compId);
  if (!c) return slapi::kComponentNotFound;
  const slapi::Group* g = slapi::findGroup(*c, groupId);
  if (g == nullptr) return slapi::kGroupNotFound;
  std::vector<slapi::Attribute> attrs = slapi::pick(g->attributes, requestMode, maxCount, attribId);
  if (attrs.empty()) return slapi::kAttributeNotFound;
  DmiMemDsc* dsc = slapi::resultDsc();
  uint32_t status = 0;
  DmiAttributeList* list = DmiNewAttributeList(static_cast<uint32_t>(attrs.size()), dsc, &status);
  for (size_t i = 0; list != nullptr && status == 0 && i < attrs.size(); ++i) {
    DmiAttributeInfo& info = list->list[i];
    info.id = attrs[i].id;
    info.name = slapi::newString(attrs[i].name, dsc, &status);
    // The reported type is the type of the attribute's model value.
    info.access = attrs[i].access;
    info.type = attrs[i].value.type;
  }
  if (status != 0) {
    DmiFreeAttributeList(list, dsc);
    return status;
  }
  *reply = list;
  return 0;
}

namespace slapi {
namespace {

// A get, as an instrumentation would answer it unless `stored`.
uint32_t getValue(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                  DmiAttributeValues* keyList, DmiDataUnion** value, bool stored) {
  // DmiGetAttribute and DmiGetStoredAttribute both count under 219 and share its faults and latch.
  // The value is taken from the model attribute, then from a served override when not stored, then
  // from the row's cell in a keyed group.
  SLAPI_CHECK(219);
  std::optional<slapi::Component> c = slapi::findComponent(compId);
  if (!c) return slapi::kComponentNotFound;
  const slapi::Group* g = slapi::findGroup(*c, groupId);
  if (g == nullptr) return slapi::kGroupNotFound;
  const slapi::Attribute* a = slapi::findAttribute(*g, attribId);
  if (a == nullptr) return slapi::kAttributeNotFound;
  slapi::Value v = a->value;
  if (!stored) {
    std::lock_guard<std::mutex> lock(state().mu);
    auto served = state().served.find({compId, groupId, attribId});
    if (served != state().served.end()) v = served->second;
  }
  if (!g->keys.empty()) {
    // A keyed group with no key values answers from its first row, or not found if it has no rows.
    // On the test table, attribute 2 with keys {1: 20} finds row 1 and gives 40.
    int row = keyList == nullptr && !g->rows.empty() ? 0 : slapi::findRow(*g, keyList);
    if (row < 0) return DMIERR_ROW_NOT_FOUND;
    auto cell = g->rows[row].find(attribId);
    if (cell != g->rows[row].end()) v = cell->second;
  }
  DmiMemDsc* dsc = slapi::resultDsc();
  uint32_t status = 0;
  DmiDataUnion* data = DmiNewDataUnion(dsc, &status);
  if (data == nullptr) return status;
  status = slapi::fillData(data, v, dsc);
  if (status != 0) {
    DmiFreeDataUnion(data, dsc);
    return status;
  }
  *value = data;
  return 0;
}

}  // namespace
}  // namespace slapi

SLAPI_EXPORT uint32_t DmiGetAttribute(DmiHandle handle, DmiId compId, DmiId groupId, DmiId attribId,
                                      DmiAttributeValues* keyList, DmiDataUnion** value) {
  return slapi::getValue(handle, compId, groupId, attribId, keyList, value, false);
}

SLAPI_EXPORT uint32_t DmiGetStoredAttribute(DmiHandle handle, DmiId compId, DmiId groupId,
                                            DmiId attribId, DmiAttributeValues* keyList,
                                            DmiDataUnion** value) {
  return slapi::getValue(handle, compId, groupId, attribId, keyList, value, true);
}

SLAPI_EXPORT uint32_t DmiGetMultiple(DmiHandle handle, DmiMultiRowRequest* request,
                                     DmiMultiRowData** rowData) {
  SLAPI_CHECK(220);
  // A null request is reported as a missing row; a request of size 0 gives an empty reply.
  if (request == nullptr) return DMIERR_ROW_NOT_FOUND;
  DmiMemDsc* dsc = slapi::resultDsc();
  uint32_t status = 0;
  DmiMultiRowData* rows = DmiNewMultiRowData(request->size, dsc, &status);
  // Stops at the first row that fails, and its status is returned once the whole reply has been
  // freed.
  for (uint32_t i = 0; rows != nullptr && status == 0 && i < request->size; ++i) {
    status = slapi::answerRow(request->list[i], &rows->list[i], dsc);
  }
  if (status != 0) {
    DmiFreeMultiRowData(rows, dsc);
    return status;
  }
  *rowData = rows;
  return 0;
}

// The management functions the model does not answer.
#define SLAPI_NOT_SCRIPTED_(ordinal, name, params, args) \
  SLAPI_EXPORT uint32_t name DMI_WITH_HANDLE(params) {   \
    SLAPI_CHECK(ordinal);                                \
    return slapi::kNotScripted;                          \
  }
// These still run the fault and handle checks first, so a scripted status or DMIERR_ILLEGAL_HANDLE
// comes ahead of kNotScripted.
SLAPI_NOT_SCRIPTED_(206, DmiListComponentsByClass,
                    (uint32_t, uint32_t, DmiBoolean, DmiBoolean, DmiId, DmiString*,
                     DmiAttributeValues*, DmiComponentList**),
                    ())
SLAPI_NOT_SCRIPTED_(207, DmiListLanguages, (uint32_t, DmiId, DmiStringList**), ())
SLAPI_NOT_SCRIPTED_(211, DmiAddComponent, (DmiFileDataList*, DmiId*, DmiStringList**), ())
SLAPI_NOT_SCRIPTED_(212, DmiAddLanguage, (DmiFileDataList*, DmiId, DmiStringList**), ())
SLAPI_NOT_SCRIPTED_(213, DmiAddGroup, (DmiFileDataList*, DmiId, DmiId*, DmiStringList**), ())
SLAPI_NOT_SCRIPTED_(214, DmiDeleteComponent, (DmiId), ())
SLAPI_NOT_SCRIPTED_(215, DmiDeleteLanguage, (DmiString*, DmiId), ())
SLAPI_NOT_SCRIPTED_(216, DmiDeleteGroup, (DmiId, DmiId), ())
SLAPI_NOT_SCRIPTED_(217, DmiAddRow, (DmiRowData*), ())
SLAPI_NOT_SCRIPTED_(218, DmiDeleteRow, (DmiRowData*), ())
SLAPI_NOT_SCRIPTED_(221, DmiSetAttribute,
                    (DmiId, DmiId, DmiId, DmiAttributeValues*, DmiSetMode, DmiDataUnion*), ())
SLAPI_NOT_SCRIPTED_(222, DmiSetMultiple, (DmiSetMode, DmiMultiRowData*), ())

SLAPI_EXPORT uint32_t SlExchangeThreadMemDsc(DmiMemDsc** dsc) {
  // Swaps the caller's descriptor into slot 0 and hands back the one it replaces. Since resultDsc
  // reads slot 0, later replies are allocated through the caller's descriptor.
  uint32_t status = 0;
  DmiMemDsc* old = DmiGetMemDsc(0, &status);
  if (status == 0) status = DmiSetMemDsc(*dsc, 0);
  if (status == 0) *dsc = old;
  return status;
}

// The forwarder exports take no enter call, so they are not counted and cannot be faulted or
// latched.
SLAPI_EXPORT uint32_t StartUpIndicationForwarder() {
  std::lock_guard<std::mutex> lock(state().mu);
  state().forwarder = true;
  return 0;
}

SLAPI_EXPORT void ShutDownIndicationForwarder() {
  std::lock_guard<std::mutex> lock(state().mu);
  state().forwarder = false;
  state().senders.clear();
}

SLAPI_EXPORT uint32_t StartForwardingIndication(DmiIndicationCallbacks* senders,
                                                const char* rpcName, const char* transportName) {
  // transportName is not used. Starting again under the same rpc name replaces the stored senders.
  if (senders == nullptr || rpcName == nullptr) return slapi::kNotScripted;
  std::lock_guard<std::mutex> lock(state().mu);
  state().senders[rpcName] = *senders;
  return 0;
}

SLAPI_EXPORT uint32_t StopForwardingIndication(const char* rpcName) {
  std::lock_guard<std::mutex> lock(state().mu);
  // A null or unknown name still returns 0.
  if (rpcName != nullptr) state().senders.erase(rpcName);
  return 0;
}

}  // extern "C"

// --- the "local" client transport -------------------------------------------

namespace {

// The node address is ignored; registering over the "local" transport is a plain DmiRegister.
uint32_t localRegister(DmiHandle* transportHandle, DmiNodeAddress*) {
  return DmiRegister(transportHandle);
}

}  // namespace

extern "C" SLAPI_EXPORT uint32_t MipGetInfo(const char*, uint16_t* major, uint16_t* minor,
                                            MipEntryTable* table) {
  // A request above 2.2 is lowered to 2.2: 3.0 and 2.5 both become 2.2, while 2.1 stays as it is.
  if (*major > slapi::kMaxMajor || (*major == slapi::kMaxMajor && *minor > slapi::kMaxMinor)) {
    *major = slapi::kMaxMajor;
    *minor = slapi::kMaxMinor;
  }
  // Fills the register and unregister slots, then the slot of each management function found by
  // its ordinal. The module name argument is ignored.
  table->slot[kMipRemoteRegister] = MipSlotEntry(&localRegister);
  table->slot[kMipUnregister] = MipSlotEntry(&DmiUnregister);
#define SLAPI_FILL_(ordinal, name, params, args) \
  table->slot[MipSlotOfOrdinal(ordinal)] = MipSlotEntry(&name);
  DMI_MANAGEMENT_FUNCTIONS(SLAPI_FILL_)
#undef SLAPI_FILL_
  return 0;
}

// --- the ordinal table --------------------------------------------------------

namespace {

#define SLAPI_ORDINAL(n, fn) \
  platform::OrdinalEntry { n, #fn, reinterpret_cast<void*>(&fn) }
#define SLAPI_MANAGEMENT_ORDINAL_(ordinal, name, params, args) SLAPI_ORDINAL(ordinal, name),
// Ends with an all-null entry; the count in kTable leaves it out by subtracting one.
const platform::OrdinalEntry kEntries[] = {
    SLAPI_ORDINAL(200, DmiRegister),
    SLAPI_ORDINAL(201, DmiUnregister),
    DMI_MANAGEMENT_FUNCTIONS(SLAPI_MANAGEMENT_ORDINAL_) SLAPI_ORDINAL(290, SlExchangeThreadMemDsc),
    SLAPI_ORDINAL(500, StartUpIndicationForwarder),
    SLAPI_ORDINAL(501, ShutDownIndicationForwarder),
    SLAPI_ORDINAL(502, StartForwardingIndication),
    SLAPI_ORDINAL(503, StopForwardingIndication),
    platform::OrdinalEntry{0, nullptr, nullptr},
};
const platform::OrdinalTable kTable = {platform::kOrdinalTableVersion,
                                       sizeof(kEntries) / sizeof(kEntries[0]) - 1, kEntries};

}  // namespace

// The exported entry point through which callers that bind by ordinal find the exports above.
DMI_EXPORT const platform::OrdinalTable* DmiOrdinalTable() { return &kTable; }
