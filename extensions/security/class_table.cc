// The class table and UpdateClassTableAfterCommand.
#include "extensions/security/class_table.h"

#include <list>
#include <mutex>
#include <new>
#include <optional>

#include "datatypes/dmi_memory.h"
#include "datatypes/dmi_records.h"
#include "dmi/secure_provider.h"
#include "extensions/security/attribute_cache.h"
#include "extensions/security/exports.h"
#include "extensions/security/local_api_binding.h"
#include "extensions/security/provider_state.h"
#include "extensions/security/strings.h"

namespace varnel {
namespace {

// Returned when the table lacks the component.
inline constexpr uint32_t kComponentNotFound = 258;
// Returned when the component's class list, or the direct group query, lacks the group.
inline constexpr uint32_t kGroupNotFound = 260;

// One per component: nullopt means the list is read again on next use, while an empty vector is a
// component with no classes.
struct ClassEntry {
  DmiId compId;
  std::optional<std::vector<GroupClass>> classes;  // empty: read again when needed
};

std::mutex g_lock;
// Both the build and added components push to the front, so Find meets the most recent entries
// first.
VARNEL_STATE_OBJECT std::list<ClassEntry> g_table;  // newest first

// The default-language status counts as success.
bool Succeeded(uint32_t status) { return status == 0 || status == DMIERR_DEFAULT_LANGUAGE_RETURNED; }

// DmiListClassNames of `compId` through the own handle.
uint32_t ReadClassNames(DmiId compId, std::vector<GroupClass>* classes) {
  DmiClassNameList* reply = nullptr;
  const uint32_t status = LocalCall<208, DmiListClassNamesFn>(State().ownHandle, 0u, compId, &reply);
  // Cleared first, so a failed read leaves `classes` empty.
  classes->clear();
  if (Succeeded(status) && reply != nullptr && reply->list != nullptr) {
    for (uint32_t i = 0; i < reply->size; ++i) {
      classes->push_back(GroupClass{reply->list[i].id, Text(reply->list[i].className)});
    }
  }
  // The reply is freed whether the call succeeded or not.
  DmiFreeClassNameList(reply, ResultDsc());
  return Succeeded(status) ? 0 : status;
}

// Under g_lock.
std::list<ClassEntry>::iterator Find(DmiId compId) {
  for (auto it = g_table.begin(); it != g_table.end(); ++it) {
    if (it->compId == compId) return it;
  }
  return g_table.end();
}

// The entry's list, read again when it was dropped. Called and returns
// with `hold` locked; the lock is left around the read.
uint32_t EntryClasses(DmiId compId, std::unique_lock<std::mutex>& hold,
                      std::vector<GroupClass>* classes) {
  auto it = Find(compId);
  if (it == g_table.end()) return kComponentNotFound;
  if (!it->classes) {
    // The lock is dropped around the local call, so the table may change meanwhile; the entry is
    // looked up again afterwards because the old iterator may have been erased.
    hold.unlock();
    std::vector<GroupClass> read;
    const uint32_t status = ReadClassNames(compId, &read);
    hold.lock();
    // On failure the list stays nullopt and is read again next time.
    if (status != 0) return status;
    it = Find(compId);
    if (it == g_table.end()) return kComponentNotFound;
    // If another thread filled the list meanwhile, its copy is kept and this read is discarded.
    if (!it->classes) it->classes = std::move(read);
  }
  *classes = *it->classes;
  return 0;
}

}  // namespace

// Result lists returned by the local API are freed through this descriptor.
DmiMemDsc* ResultDsc() { return DmiGetMemDsc(0, nullptr); }

bool BuildClassTable() {
  DmiComponentList* components = nullptr;
  uint32_t status = LocalCall<205, DmiListComponentsFn>(State().ownHandle, uint32_t{kDmiRequestFirst},
                                                        0u, DmiBoolean{0}, DmiBoolean{0}, 0u,
                                                        &components);
  // On failure the reply is still freed and the current table is kept.
  if (!Succeeded(status)) {
    DmiFreeComponentList(components, ResultDsc());
    return false;
  }
  // Reset so that an empty component list counts as a successful build.
  status = 0;
  std::list<ClassEntry> built;
  if (components != nullptr && components->list != nullptr) {
    for (uint32_t i = 0; i < components->size; ++i) {
      const DmiId compId = components->list[i].id;
      std::vector<GroupClass> classes;
      status = ReadClassNames(compId, &classes);
      // The first component that fails stops the build, and the old table remains in place.
      if (status != 0) break;
      // Pushing to the front reverses the listed order to match the newest-first table.
      built.push_front(ClassEntry{compId, std::move(classes)});
    }
  }
  DmiFreeComponentList(components, ResultDsc());
  if (status != 0) return false;
  // The table is built without the lock; only the swap is done under it.
  std::lock_guard<std::mutex> hold(g_lock);
  g_table.swap(built);
  return true;
}

void FreeClassTable() {
  // Declared before the guard, so it is destroyed after the guard unlocks and the old entries are
  // freed outside the lock.
  std::list<ClassEntry> old;
  std::lock_guard<std::mutex> hold(g_lock);
  old.swap(g_table);
}

uint32_t GetGroupClassName(DmiId compId, DmiId groupId, std::string* className) {
  std::unique_lock<std::mutex> hold(g_lock);
  // With an empty table, never built or already freed, each call asks the local API for just this
  // group.
  if (g_table.empty()) {
    hold.unlock();
    DmiGroupList* groups = nullptr;
    const uint32_t status = LocalCall<209, DmiListGroupsFn>(
        State().ownHandle, uint32_t{kDmiRequestUnique}, 1u, DmiBoolean{0}, DmiBoolean{0}, compId,
        groupId, &groups);
    uint32_t result = Succeeded(status) ? 0 : status;
    if (result == 0) {
      // A successful reply that holds no group is reported as 260.
      if (groups == nullptr || groups->size == 0 || groups->list == nullptr) {
        result = kGroupNotFound;
      } else {
        *className = Text(groups->list[0].className);
      }
    }
    DmiFreeGroupList(groups, ResultDsc());
    return result;
  }
  std::vector<GroupClass> classes;
  const uint32_t status = EntryClasses(compId, hold, &classes);
  if (status != 0) return status;
  for (const GroupClass& g : classes) {
    if (g.groupId == groupId) {
      *className = g.className;
      return 0;
    }
  }
  return kGroupNotFound;
}

uint32_t GetComponentClassNames(DmiId compId, std::vector<GroupClass>* classes) {
  std::unique_lock<std::mutex> hold(g_lock);
  // With an empty table, the component is read directly each time and nothing is stored.
  if (g_table.empty()) {
    hold.unlock();
    return ReadClassNames(compId, classes);
  }
  return EntryClasses(compId, hold, classes);
}

}  // namespace varnel

VARNEL_EXPORT uint32_t UpdateClassTableAfterCommand(uint32_t compId, uint32_t op) {
  using varnel::g_lock;
  using varnel::g_table;
  // The attribute cache is dropped before g_lock is taken, so the two locks are never held
  // together.
  if (op == kClassTableComponentDeleted || op == kClassTableGroupsChanged) {
    varnel::ForgetAttributeCache(compId);
  }
  std::lock_guard<std::mutex> hold(g_lock);
  switch (op) {
    case kClassTableComponentAdded:
      try {
        // A new component starts with a nullopt list, so its classes are read on first lookup.
        g_table.push_front(varnel::ClassEntry{compId, std::nullopt});
      } catch (const std::bad_alloc&) {
        // A failed allocation leaves the table unchanged.
        return DMIERR_OUT_OF_MEMORY;
      }
      break;
    case kClassTableComponentDeleted:
      // An unknown component id is ignored.
      if (auto it = varnel::Find(compId); it != g_table.end()) g_table.erase(it);
      break;
    case kClassTableGroupsChanged:
      // Resetting to nullopt makes the next lookup read the groups again.
      if (auto it = varnel::Find(compId); it != g_table.end()) it->classes.reset();
      break;
    // Any other op changes nothing and returns 0.
    default:
      break;
  }
  return 0;
}
