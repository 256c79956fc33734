/*
 * Answers whether a group just created in a component conflicts with a same-class group, without
 * walking the component's groups once per check. start() reads the selected variant's group chain
 * once and records each group id and, under each class key, the distinct attribute lists.
 * Conflicts() rebuilds that state whenever the file generation, component or selected variant
 * changes. It then compares the new group only with the lists of its class and adds the group, so
 * later checks also compare against it.
 */
#include "servicelayer/db/group_def_check.h"

#include <algorithm>

#include "base/bytes.h"
#include "servicelayer/db/database.h"
#include "servicelayer/db/db_bounds.h"
#include "servicelayer/db/db_records.h"
#include "servicelayer/db/object_lookup.h"
#include "servicelayer/db/object_store.h"

namespace {

using Signature = std::vector<std::array<uint32_t, 3>>;

// The class of a group as a key, false when it has none or it cannot be read.
bool classKey(DbRef group, std::string* out) {
  DbRef ref;
  if (!DbGetFieldRef(group, kDbGroupClass, &ref) || !DbRefIsSet(ref)) return false;
  const uint8_t* s = DbGetString(ref);
  if (s == nullptr) return false;
  // The key keeps the count header along with the bytes, so classes of different lengths never
  // share a key.
  out->assign(reinterpret_cast<const char*>(s), kDbStringHeader + bytes::Get32(s));
  return true;
}

// The attribute list of a group; false when a record cannot be read or the
// ids do not ascend (then only the walk answers as DbCompareGroupDefs does).
bool readSignature(DbRef group, Signature* out) {
  out->clear();
  DbRef first;
  if (!DbGetFieldRef(group, kDbGroupFirstAttr, &first)) return false;
  bool ok = true;
  bool walked = DbWalkChain(first, kDbAttrSize, kDbAttrNext, [&](DbRef a) {
    uint32_t id = 0, access = 0, type = 0;
    // Strictly ascending ids are required so that sameLists can find each id by binary search.
    if (!DbGetField32(a, kDbRecId, &id) || !DbGetField32(a, kDbAttrAccess, &access) ||
        !DbGetField32(a, kDbAttrType, &type) || (!out->empty() && out->back()[0] >= id)) {
      ok = false;
      return false;
    }
    out->push_back({id, access & ~kDbAccessStorageBit, type});
    return true;
  });
  return walked && ok;
}

// DbCompareAttributeLists of the group with list `a` against the one with `b`.
bool sameLists(const Signature& a, const Signature& b) {
  if (a.size() != b.size()) return false;
  for (const auto& x : a) {
    auto it = std::lower_bound(b.begin(), b.end(), x[0],
                               [](const std::array<uint32_t, 3>& e, uint32_t id) { return e[0] < id; });
    if (it == b.end() || (*it)[0] != x[0]) return false;
    const auto& y = *it;
    // An unsupported access matches any access, so matching is not transitive and one list cannot
    // stand for its class; that is why every distinct list is kept and compared.
    bool access = x[1] == y[1] || x[1] == kDbAccessUnsupported || y[1] == kDbAccessUnsupported;
    if (!access || x[2] != y[2]) return false;
  }
  return true;
}

void addDistinct(std::vector<Signature>* list, Signature sig) {
  // Exact duplicates would give the same sameLists answer, so each list is stored once.
  if (std::find(list->begin(), list->end(), sig) == list->end()) list->push_back(std::move(sig));
}

}  // namespace

void DbGroupDefChecker::Clear() {
  ready_ = false;
  usable_ = false;
  byClass_.clear();
  ids_.clear();
}

bool DbGroupDefChecker::start(uint32_t componentId, DbRef variant, DbRef group) {
  Clear();
  // Set before the walk so that even a failed read records which file, component and variant it
  // was made for.
  ready_ = true;
  generation_ = DbFileGeneration();
  component_ = componentId;
  variant_ = variant;
  DbRef first;
  if (!DbGetFieldRef(variant, kDbCompFirstGroup, &first)) return false;
  bool ok = true;
  bool walked = DbWalkChain(first, kDbGroupSize, kDbGroupNext, [&](DbRef g) {
    // The group being checked is skipped, as DbCompareGroupDefs skips it.
    if (g == group) return true;
    uint32_t id = 0;
    Signature sig;
    // Ids are recorded before the class test, so classless groups still count; a repeated id makes
    // the shortcut unusable.
    if (!DbGetField32(g, kDbRecId, &id) || !ids_.insert(id).second) {
      ok = false;
      return false;
    }
    std::string cls;
    // A group without a readable class can match nothing, so only its id is kept.
    if (!classKey(g, &cls)) return true;
    if (!readSignature(g, &sig)) {
      ok = false;
      return false;
    }
    addDistinct(&byClass_[cls], std::move(sig));
    return true;
  });
  usable_ = walked && ok;
  return usable_;
}

bool DbGroupDefChecker::Conflicts(uint32_t componentId, DbRef group) {
  DbRef variant = DbSelectComponentRef(componentId);
  if (!ready_ || generation_ != DbFileGeneration() || component_ != componentId || variant_ != variant)
    start(componentId, variant, group);
  uint32_t id = 0;
  std::string cls;
  // Without an id or a class DbCompareGroupDefs finds nothing to compare.
  if (usable_ && (!DbGetField32(group, kDbRecId, &id) || id == 0)) return false;
  if (usable_ && ids_.count(id) == 0 && !classKey(group, &cls)) {
    ids_.insert(id);
    return false;
  }
  Signature sig;
  // An id seen before, an unusable state or an unreadable list goes to the full walk, and clearing
  // ready_ makes the next call read the chain again.
  if (!usable_ || ids_.count(id) != 0 || !readSignature(group, &sig)) {
    ready_ = false;
    return DbCompareGroupDefs(componentId, componentId, group) == 0;
  }
  auto it = byClass_.find(cls);
  // The group conflicts as soon as one distinct list of its class differs; a class with no lists
  // yet conflicts with nothing.
  if (it != byClass_.end()) {
    for (const Signature& other : it->second)
      if (!sameLists(other, sig)) return true;
  }
  // The new group is recorded so that groups created after it are compared with it too.
  ids_.insert(id);
  addDistinct(&byClass_[cls], std::move(sig));
  return false;
}
